#include "stats.h"

#include "actions.h"
#include "staged.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace pfx {

namespace {

double dB(double linear) { return 20 * std::log10(linear); }

std::string figure(double v) {
    if (std::isnan(v)) return "nan";
    if (std::abs(v) < 0.005) v = 0;  // no "-0.00"
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// JSON has no infinities: a level of silence is null.
std::string json(double v) {
    if (!std::isfinite(v)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            q += esc;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

}  // namespace

// The meter of one side of one group: loudness and peaks by libebur128, the
// RMS level by a running sum of squares.
struct FileStats::Meter {
    ebur128_state* state = nullptr;
    int channels;
    long double squares = 0;
    std::int64_t samples = 0;
    std::vector<double> frames;  // interleaved, for the library

    Meter(int channels, double rate) : channels(channels) {
        // Without the library's histogram mode the loudness is exact (the
        // histogram rounds it by up to 0.05 LU); the library then keeps a
        // few numbers per 100 ms of audio, some megabytes for an hour.
        state = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                             EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
        if (!state) throw Failure("cannot measure loudness at " + std::to_string(static_cast<long>(rate)) + " Hz");
    }
    ~Meter() { ebur128_destroy(&state); }
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    void add(const double* const* vectors, std::int64_t n) {
        frames.resize(static_cast<std::size_t>(n * channels));
        for (int c = 0; c < channels; ++c)
            for (std::int64_t i = 0; i < n; ++i) {
                const double v = vectors[c][i];
                frames[i * channels + c] = v;
                squares += static_cast<long double>(v) * v;
            }
        samples += n * channels;
        ebur128_add_frames_double(state, frames.data(), static_cast<std::size_t>(n));
    }

    Levels levels() const {
        Levels l;
        double peak = 0, truePeak = 0;
        for (int c = 0; c < channels; ++c) {
            double p = 0, t = 0;
            ebur128_sample_peak(state, static_cast<unsigned>(c), &p);
            ebur128_true_peak(state, static_cast<unsigned>(c), &t);
            peak = std::max(peak, p);
            truePeak = std::max(truePeak, t);
        }
        l.peak = dB(peak);
        l.truePeak = dB(truePeak);
        l.rms = samples > 0 ? dB(std::sqrt(static_cast<double>(squares / samples))) : -INFINITY;
        if (ebur128_loudness_global(state, &l.loudness) != EBUR128_SUCCESS) l.loudness = NAN;
        if (ebur128_loudness_range(state, &l.range) != EBUR128_SUCCESS) l.range = NAN;
        return l;
    }
};

struct FileStats::Group {
    Meter in, out;
    Group(int ins, int outs, double rate) : in(ins, rate), out(outs, rate) {}
};

FileStats::FileStats(int groups, int ins, int outs, double rate) : ins_(ins), outs_(outs) {
    for (int g = 0; g < groups; ++g)
        groups_.push_back(std::make_unique<Group>(ins, outs, rate));
}

FileStats::~FileStats() = default;

void FileStats::add(int group, const double* const* in, const double* const* out, std::int64_t n) {
    if (n <= 0) return;
    groups_[group]->in.add(in, n);
    groups_[group]->out.add(out, n);
}

Levels FileStats::input(int group) const { return groups_[group]->in.levels(); }
Levels FileStats::output(int group) const { return groups_[group]->out.levels(); }

StatsReport::StatsReport(bool print, std::optional<std::filesystem::path> json, std::size_t files)
    : print_(print), json_(std::move(json)), entries_(files) {}

void StatsReport::finish(std::size_t file, const std::optional<std::string>& input,
                         const std::string& output, double rate, const FileStats& stats) {
    Entry e{true, input, output, rate, stats.inputChannels(), stats.outputChannels(), {}, {}};
    for (int g = 0; g < stats.groups(); ++g) {
        e.in.push_back(stats.input(g));
        e.out.push_back(stats.output(g));
    }
    std::string text;
    if (print_) {
        text = "Statistics of " + input.value_or("the default signal") + " -> " + output + "\n";
        for (std::size_t g = 0; g < e.in.size(); ++g) {
            const Levels &a = e.in[g], &b = e.out[g];
            char head[128];
            std::snprintf(head, sizeof head, "  %-20s%8s  %8s  %8s\n", ("group " + std::to_string(g + 1)).c_str(),
                          "input", "output", "change");
            text += head;
            auto row = [&](const char* name, const char* unit, double x, double y) {
                char line[128];
                std::snprintf(line, sizeof line, "  %-15s%-5s%8s  %8s  %8s\n", name, unit, figure(x).c_str(),
                              figure(y).c_str(), figure(y - x).c_str());
                text += line;
            };
            row("peak", "dBFS", a.peak, b.peak);
            row("true peak", "dBTP", a.truePeak, b.truePeak);
            row("RMS", "dBFS", a.rms, b.rms);
            row("loudness", "LUFS", a.loudness, b.loudness);
            row("loudness range", "LU", a.range, b.range);
        }
    }
    std::lock_guard lock(mutex_);
    entries_[file] = std::move(e);
    if (print_) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

void StatsReport::write() const {
    if (!json_) return;
    std::lock_guard lock(mutex_);
    auto levels = [](const Levels& l) {
        return "{\"peak_dbfs\": " + json(l.peak) + ", \"true_peak_dbtp\": " + json(l.truePeak) +
               ", \"rms_dbfs\": " + json(l.rms) + ", \"integrated_lufs\": " + json(l.loudness) +
               ", \"loudness_range_lu\": " + json(l.range) + "}";
    };
    auto change = [](const Levels& a, const Levels& b) {
        return "{\"peak_db\": " + json(b.peak - a.peak) + ", \"true_peak_db\": " + json(b.truePeak - a.truePeak) +
               ", \"rms_db\": " + json(b.rms - a.rms) + ", \"loudness_lu\": " + json(b.loudness - a.loudness) +
               ", \"loudness_range_lu\": " + json(b.range - a.range) + "}";
    };
    std::string text = "{\n  \"files\": [";
    bool first = true;
    for (const Entry& e : entries_) {
        if (!e.done) continue;
        text += std::string(first ? "" : ",") + "\n    {\"input\": " + (e.input ? quoted(*e.input) : "null") +
                ", \"output\": " + quoted(e.output) + ", \"rate\": " + std::to_string(std::llround(e.rate)) +
                ", \"groups\": [";
        first = false;
        for (std::size_t g = 0; g < e.in.size(); ++g) {
            const int inFirst = static_cast<int>(g) * e.ins + 1, outFirst = static_cast<int>(g) * e.outs + 1;
            text += std::string(g ? "," : "") + "\n      {\"group\": " + std::to_string(g + 1) +
                    ", \"input_channels\": [" + std::to_string(inFirst) + ", " + std::to_string(inFirst + e.ins - 1) +
                    "], \"output_channels\": [" + std::to_string(outFirst) + ", " +
                    std::to_string(outFirst + e.outs - 1) + "],\n       \"input\": " + levels(e.in[g]) +
                    ",\n       \"output\": " + levels(e.out[g]) + ",\n       \"change\": " +
                    change(e.in[g], e.out[g]) + "}";
        }
        text += "]}";
    }
    text += "\n  ]\n}\n";
    Staged staged(*json_);
    {
        std::ofstream out(staged.temporary());
        out << text;
        out.flush();
        if (!out) throw Failure("cannot write " + json_->string());
    }
    staged.commit();
}

}  // namespace pfx
