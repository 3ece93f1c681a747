#include "stats.h"

#include "actions.h"
#include "staged.h"

#include <dlfcn.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace plusfx::command {

namespace {

double dB(double linear) { return 20 * std::log10(linear); }

// A figure for the table: "-" where there is none (not measured, or a change
// between levels that are not both finite).
std::string figure(double v) {
    if (std::isnan(v)) return "-";
    if (std::abs(v) < 0.005) v = 0;  // no "-0.00"
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// JSON has no infinities: the level of silence is the string "-inf" (and an
// infinite one "inf"); null is a figure not measured.
std::string json(double v) {
    if (std::isnan(v)) return "null";
    if (std::isinf(v)) return v < 0 ? "\"-inf\"" : "\"inf\"";
    if (std::abs(v) < 0.00005) v = 0;  // no "-0.0000"
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

// The change from one level to another, where both are finite.
double change(double from, double to) {
    return std::isfinite(from) && std::isfinite(to) ? to - from : NAN;
}

// A JSON string: quotes, backslashes and control characters escaped, and
// each byte that is not part of valid UTF-8 (a file name may hold any)
// given as U+FFFD, so that the file stays valid JSON.
std::string quoted(const std::string& s) {
    std::string q = "\"";
    eachCharacter(
        s,
        [&](std::string_view c) {
            const auto u = static_cast<unsigned char>(c[0]);
            if (u == '"' || u == '\\') {
                q += '\\';
                q += c;
            } else if (u < 0x20 || u == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                q += escaped;
            } else {
                q += c;
            }
        },
        [&](unsigned char) { q += "\\ufffd"; });
    return q + "\"";
}

// libebur128, opened when a command first asks for the statistics, not at
// the start: every other start then loads one shared library fewer (about
// 0.15 ms of each start). Its functions by name, from the library the build
// was configured with.
struct Loudness {
    decltype(&ebur128_init) init;
    decltype(&ebur128_destroy) destroy;
    decltype(&ebur128_add_frames_double) addFrames;
    decltype(&ebur128_true_peak) truePeak;
    decltype(&ebur128_loudness_global) global;
    decltype(&ebur128_loudness_range) range;
};

const Loudness& loudnessLibrary() {
    static const Loudness functions = [] {
        const std::string library = PLUSFX_EBUR128_LIBRARY;
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw Failure("--stats needs " + library + ", which could not be loaded");
        const auto take = [&](auto& function, const char* name) {
            function =
                reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
            if (!function) throw Failure("--stats needs " + library + ", which has no " + name);
        };
        Loudness l{};
        take(l.init, "ebur128_init");
        take(l.destroy, "ebur128_destroy");
        take(l.addFrames, "ebur128_add_frames_double");
        take(l.truePeak, "ebur128_true_peak");
        take(l.global, "ebur128_loudness_global");
        take(l.range, "ebur128_loudness_range");
        return l;
    }();
    return functions;
}

}  // namespace

// The meter of one side of one group: the sample peak, the RMS level and the
// count of samples that are not finite numbers here; the loudness, its range
// and the true peak by libebur128, at the rates it measures, from the
// samples with every non-finite one as silence.
struct FileStats::Meter {
    ebur128_state* state = nullptr;
    int channels;
    bool loudness;  // the rate is one the loudness is measured at
    long double squares = 0;
    double peak = 0;
    std::int64_t finite = 0, nonFinite = 0;
    std::vector<double> frames;  // interleaved, for the library

    Meter(int channels, double rate) : channels(channels) {
        // Without the library's histogram mode the loudness is exact (the
        // histogram rounds it by up to 0.05 LU); the library then keeps a
        // few numbers per 100 ms of audio, some megabytes for an hour.
        state = loudnessLibrary().init(static_cast<unsigned>(channels),
                                       static_cast<unsigned long>(rate),
                                       EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
        loudness = state && rate >= lowestLoudnessRate;
    }
    ~Meter() {
        if (state) loudnessLibrary().destroy(&state);
    }
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    void add(const double* const* vectors, std::int64_t n) {
        frames.resize(static_cast<std::size_t>(n * channels));
        for (int c = 0; c < channels; ++c)
            for (std::int64_t i = 0; i < n; ++i) {
                double v = vectors[c][i];
                if (std::isfinite(v)) [[likely]] {
                    squares += static_cast<long double>(v) * v;
                    peak = std::max(peak, std::abs(v));
                    ++finite;
                } else {
                    ++nonFinite;
                    v = 0;
                }
                frames[i * channels + c] = v;
            }
        if (state) loudnessLibrary().addFrames(state, frames.data(), static_cast<std::size_t>(n));
    }

    Levels levels() const {
        Levels l;
        l.peak = dB(peak);
        l.rms = finite > 0 ? dB(std::sqrt(static_cast<double>(squares / finite))) : -INFINITY;
        l.nonFinite = nonFinite;
        l.truePeak = l.loudness = l.range = NAN;
        if (state) {
            double truePeak = 0;
            for (int c = 0; c < channels; ++c) {
                double t = 0;
                loudnessLibrary().truePeak(state, static_cast<unsigned>(c), &t);
                truePeak = std::max(truePeak, t);
            }
            l.truePeak = dB(truePeak);
        }
        if (loudness) {
            if (loudnessLibrary().global(state, &l.loudness) != EBUR128_SUCCESS) l.loudness = NAN;
            if (loudnessLibrary().range(state, &l.range) != EBUR128_SUCCESS) l.range = NAN;
        }
        return l;
    }
};

struct FileStats::Group {
    Meter in, out;
    Group(int ins, int outs, double rate) : in(ins, rate), out(outs, rate) {}
};

FileStats::FileStats(int groups, int ins, int outs, double rate)
    : ins_(ins), outs_(outs), rate_(rate) {
    for (int g = 0; g < groups; ++g) groups_.push_back(std::make_unique<Group>(ins, outs, rate));
}

FileStats::~FileStats() = default;

std::uint64_t FileStats::bytesFor(int groups, int ins, int outs, double rate, std::int64_t frames,
                                  std::int64_t block) {
    // Per channel, the library keeps the last three seconds of audio for the
    // loudness range and the true-peak meter's resampler (under nine bytes a
    // second of audio); per meter, under 360 bytes a second of audio for its
    // lists of blocks; here, the interleaved block.
    const double seconds =
        frames > 0 && frames < INT64_MAX ? static_cast<double>(frames) / rate : 0;
    const auto perChannel =
        static_cast<std::uint64_t>(rate * 33) + 4096 + static_cast<std::uint64_t>(block) * 8;
    const auto perMeter = static_cast<std::uint64_t>(seconds * 360) + 4096;
    return static_cast<std::uint64_t>(groups) *
           (static_cast<std::uint64_t>(ins + outs) * perChannel + 2 * perMeter);
}

void FileStats::add(int group, const double* const* in, const double* const* out, std::int64_t n) {
    if (n <= 0) return;
    groups_[group]->in.add(in, n);
    groups_[group]->out.add(out, n);
}

Levels FileStats::input(int group) const { return groups_[group]->in.levels(); }
Levels FileStats::output(int group) const { return groups_[group]->out.levels(); }

StatsReport::StatsReport(bool print, std::optional<std::filesystem::path> json, std::size_t files)
    : print_(print), entries_(files) {
    loudnessLibrary();  // a library that cannot be had refuses the command before any work
    if (json) json_ = std::make_unique<Staged>(*json);
}

namespace {

// What the figures of a file leave out, one sentence each.
std::vector<std::string> notesOf(double rate, const std::vector<Levels>& in,
                                 const std::vector<Levels>& out) {
    std::vector<std::string> notes;
    if (in.empty()) return notes;
    const std::string hz = std::to_string(std::llround(rate)) + " Hz";
    if (std::isnan(in[0].truePeak))
        notes.push_back("the true peak, the loudness and its range are not measured at " + hz);
    else if (std::isnan(in[0].loudness) && rate < lowestLoudnessRate)
        notes.push_back("the loudness and its range are not measured at " + hz + ", below " +
                        std::to_string(static_cast<long>(lowestLoudnessRate)) + " Hz");
    auto count = [&](const std::vector<Levels>& side, const char* name) {
        for (std::size_t g = 0; g < side.size(); ++g)
            if (const std::int64_t n = side[g].nonFinite)
                notes.push_back(std::to_string(n) + " sample" + (n == 1 ? "" : "s") + " of the " +
                                name + " of group " + std::to_string(g + 1) +
                                (n == 1 ? " is" : " are") +
                                " not a finite number; the figures measure the others");
    };
    count(in, "input");
    count(out, "output");
    return notes;
}

// The table of one file, as --stats prints it.
std::string tableOf(const std::string& input, const std::string& output,
                    const std::vector<Levels>& in, const std::vector<Levels>& out,
                    const std::vector<std::string>& notes) {
    std::string text = "Statistics of " + printable(input) + " -> " + printable(output) + "\n";
    for (std::size_t g = 0; g < in.size(); ++g) {
        const Levels &a = in[g], &b = out[g];
        char head[128];
        std::snprintf(head, sizeof head, "  %-20s%8s  %8s  %8s\n",
                      ("group " + std::to_string(g + 1)).c_str(), "input", "output", "change");
        text += head;
        auto row = [&](const char* name, const char* unit, double x, double y) {
            char line[128];
            std::snprintf(line, sizeof line, "  %-15s%-5s%8s  %8s  %8s\n", name, unit,
                          figure(x).c_str(), figure(y).c_str(), figure(change(x, y)).c_str());
            text += line;
        };
        row("peak", "dBFS", a.peak, b.peak);
        row("true peak", "dBTP", a.truePeak, b.truePeak);
        row("RMS", "dBFS", a.rms, b.rms);
        row("loudness", "LUFS", a.loudness, b.loudness);
        row("loudness range", "LU", a.range, b.range);
    }
    for (const auto& note : notes) text += "  note: " + note + "\n";
    return text;
}

}  // namespace

void StatsReport::finish(std::size_t file, const std::optional<std::string>& input,
                         const std::string& output, double rate, const FileStats& stats) {
    Entry e{true, input, output, rate, stats.inputChannels(), stats.outputChannels(), {}, {}, {}};
    for (int g = 0; g < stats.groups(); ++g) {
        e.in.push_back(stats.input(g));
        e.out.push_back(stats.output(g));
    }
    e.notes = notesOf(rate, e.in, e.out);
    const std::string text =
        print_ ? tableOf(input.value_or("the default signal"), output, e.in, e.out, e.notes) : "";
    std::lock_guard lock(mutex_);
    entries_[file] = std::move(e);
    if (print_) writeStandardOutput(text);
}

void StatsReport::write() {
    if (!json_) return;
    std::lock_guard lock(mutex_);
    if (std::none_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.done; }))
        return;
    auto levels = [](const Levels& l) {
        return "{\"peak_dbfs\": " + json(l.peak) + ", \"true_peak_dbtp\": " + json(l.truePeak) +
               ", \"rms_dbfs\": " + json(l.rms) + ", \"integrated_lufs\": " + json(l.loudness) +
               ", \"loudness_range_lu\": " + json(l.range) +
               ", \"nonfinite_samples\": " + std::to_string(l.nonFinite) + "}";
    };
    auto changes = [](const Levels& a, const Levels& b) {
        return "{\"peak_db\": " + json(change(a.peak, b.peak)) +
               ", \"true_peak_db\": " + json(change(a.truePeak, b.truePeak)) +
               ", \"rms_db\": " + json(change(a.rms, b.rms)) +
               ", \"loudness_lu\": " + json(change(a.loudness, b.loudness)) +
               ", \"loudness_range_lu\": " + json(change(a.range, b.range)) + "}";
    };
    std::string text = "{\n  \"files\": [";
    bool first = true;
    for (const Entry& e : entries_) {
        if (!e.done) continue;
        std::string notes;
        for (const auto& n : e.notes) notes += (notes.empty() ? "" : ", ") + quoted(n);
        text += std::string(first ? "" : ",") +
                "\n    {\"input\": " + (e.input ? quoted(*e.input) : "null") +
                ", \"output\": " + quoted(e.output) +
                ", \"rate\": " + std::to_string(std::llround(e.rate)) + ", \"notes\": [" + notes +
                "], \"groups\": [";
        first = false;
        for (std::size_t g = 0; g < e.in.size(); ++g) {
            const int inFirst = static_cast<int>(g) * e.ins + 1,
                      outFirst = static_cast<int>(g) * e.outs + 1;
            text += std::string(g ? "," : "") + "\n      {\"group\": " + std::to_string(g + 1) +
                    ", \"input_channels\": [" + std::to_string(inFirst) + ", " +
                    std::to_string(inFirst + e.ins - 1) + "], \"output_channels\": [" +
                    std::to_string(outFirst) + ", " + std::to_string(outFirst + e.outs - 1) +
                    "],\n       \"input\": " + levels(e.in[g]) +
                    ",\n       \"output\": " + levels(e.out[g]) +
                    ",\n       \"change\": " + changes(e.in[g], e.out[g]) + "}";
        }
        text += "]}";
    }
    text += "\n  ]\n}\n";
    json_->write(text);
    json_->commit();
}

}  // namespace plusfx::command
