// The kinds of picture: each runs the class on its test signal, measures,
// and fills a figure and its table. Nothing here computes what a class
// should do; every number comes out of the class.
#include "plot.h"

#include "audio.h"
#include "plot_figure.h"
#include "plot_kinds.h"
#include "plot_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

namespace plusfx::command {

namespace {

using namespace plot;
using Style = Series::Style;

// The class whose encoded output the vectorscope decodes; the classes the
// kinds of picture suit are in plot_kinds.h.
constexpr const char* midSideClass = "+matrix~";

// The longest part of an input file that is plotted, in seconds.
constexpr double maxFileSeconds = 600;

struct Context {
    const Plan& plan;
    const PlotRequest& request;
    Runner runner;
    double rate;
    std::vector<Signal> file;  // the input file's first channel group, when given

    int ins() const { return plan.info.signalInlets; }
    int outs() const { return plan.info.signalOutlets; }
    std::int64_t seconds(double s) const {
        return static_cast<std::int64_t>(std::llround(s * rate));
    }
};

std::string format(const char* pattern, double v) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, v);
    return text;
}

double floorTo(double v, double step) { return std::floor(v / step) * step; }

// A note for a panel whose signals hold samples that are not finite numbers
// (the drawing puts them at the panel's edge), or nothing.
void noteNonFinite(Panel& p, const std::vector<Signal>& signals, const std::string& what) {
    std::int64_t count = 0;
    for (const auto& s : signals)
        count += std::count_if(s.begin(), s.end(), [](double v) { return !std::isfinite(v); });
    if (count > 0)
        p.notes.push_back(std::to_string(count) + " samples of the " + what +
                          " are not finite numbers");
}
double ceilTo(double v, double step) { return std::ceil(v / step) * step; }

// ---------------------------------------------------------------------------
// curve: output level against a steady input level, one run per level, for
// both detectors. The tone is a square wave, whose peak and RMS are the same,
// so both detectors see the level on the axis.

constexpr double curveSettle = 1.0, curveMeasure = 0.1;  // seconds

Figure curve(Context& c) {
    const double threshold = setting(c.plan, "ft2");
    const double knee = setting(c.plan, "softKnee");
    Figure f;
    f.table.header = {"input_dbfs", "output_peak_detector_dbfs", "output_rms_detector_dbfs"};
    Series peak{"peak detector", Style::Line, Colour::Output, {}, {}};
    Series rms{"RMS detector", Style::Dashed, Colour::Second, {}, {}};
    const std::int64_t settle = c.seconds(curveSettle), measure = c.seconds(curveMeasure);
    double low = -90, high = 0;
    for (int step = 0; step <= 180; ++step) {
        const double level = -90 + 0.5 * step;
        const Signal tone =
            square(std::pow(10, level / 20), c.request.frequency, c.rate, settle + measure);
        std::vector<double> row{level};
        for (int mode : {0, 1}) {
            const auto out = c.runner.run({tone}, {message("rmsDetect", mode)});
            const double y = dB(plot::rms(out[0].data() + settle, measure));
            row.push_back(y);
            (mode ? rms : peak).x.push_back(level);
            (mode ? rms : peak).y.push_back(y);
            if (std::isfinite(y)) low = std::min(low, y), high = std::max(high, y);
        }
        f.table.rows.push_back(row);
    }
    Panel p;
    p.heading =
        "Static curve: steady " + format("%g", c.request.frequency) + " Hz square wave, settled";
    p.x = {"input level (dBFS)", -90, 0, false, 10};
    p.y = {"output level (dBFS)", std::max(-200.0, floorTo(low, 10)), ceilTo(high + 1, 10), false,
           0};
    p.series = {{"unity", Style::Dashed, Colour::Reference, {-90, 0}, {-90, 0}}, peak, rms};
    p.legend = Panel::Corner::BottomRight;
    p.marks.push_back({true, threshold, "threshold " + format("%g", threshold) + " dB"});
    if (knee > 0) {
        p.marks.push_back({true, threshold - 6 * knee, "knee"});
        p.marks.push_back({true, threshold + 6 * knee, "knee"});
    }
    f.panels = {p};
    return f;
}

// ---------------------------------------------------------------------------
// step: the gain over time while a square wave steps up to full scale and
// back down, with the attack and release times marked.

Figure step(Context& c) {
    const double threshold = setting(c.plan, "ft2");
    const double attack = setting(c.plan, "attack");  // ms
    const double release = setting(c.plan, "release");
    const double low = std::max(-90.0, threshold - 20), high = 0;
    const double up = 0.2, down = up + std::max(0.3, 8 * attack / 1000);
    const double end = down + std::max(0.8, 2.5 * release / 1000);
    const std::int64_t frames = c.seconds(end), from = c.seconds(up), to = c.seconds(down);
    Signal in = square(1.0, c.request.frequency, c.rate, frames);
    for (std::int64_t i = 0; i < frames; ++i)
        in[i] *= std::pow(10, (i >= from && i < to ? high : low) / 20);
    const auto out = c.runner.run({in});
    const std::int64_t stride = std::max<std::int64_t>(1, frames / 3000);
    Figure f;
    f.table.header = {"time_ms", "input_dbfs", "gain_db"};
    Series gain{"gain", Style::Line, Colour::Output, {}, {}};
    double lowest = 0, highest = 0;
    for (std::int64_t i = 0; i < frames; i += stride) {
        const double t = 1000.0 * static_cast<double>(i) / c.rate;
        const double g = dB(std::abs(out[0][i] / in[i]));
        f.table.rows.push_back({t, dB(std::abs(in[i])), g});
        gain.x.push_back(t);
        gain.y.push_back(g);
        if (std::isfinite(g)) lowest = std::min(lowest, g), highest = std::max(highest, g);
    }
    Panel p;
    p.heading = "Step response: " + format("%g", c.request.frequency) + " Hz square wave from " +
                format("%g", low) + " to " + format("%g", high) + " dBFS and back";
    p.x = {"time (ms)", 0, 1000 * end, false, 0};
    p.y = {"gain (dB)", floorTo(lowest - 2, 2), ceilTo(highest + 2, 2), false, 0};
    p.series = {gain};
    p.legend = Panel::Corner::BottomRight;
    p.marks = {{true, 1000 * up, "step up"},
               {true, 1000 * up + attack, "attack " + format("%g", attack) + " ms"},
               {true, 1000 * down, "step down"},
               {true, 1000 * down + release, "release " + format("%g", release) + " ms"}};
    f.panels = {p};
    return f;
}

// ---------------------------------------------------------------------------
// transfer: output against input for a slow ramp from -1 to 1. A class that
// delays its output is lined up first: the delay is where the output of a
// step from -1 to 1 changes.

std::int64_t latency(Context& c) {
    constexpr std::int64_t at = 4096, longest = 2048;
    Signal in(at + longest + 4096, 1.0);
    std::fill_n(in.begin(), at, -1.0);
    const auto out = c.runner.run({in});
    const Signal& y = out[0];
    const double before = y[at - 1], after = y.back();
    if (!(std::abs(after - before) > 1e-9)) return 0;
    for (std::int64_t i = at; i < at + longest; ++i)
        if (std::abs(y[i] - before) > 0.5 * std::abs(after - before)) return i - at;
    return 0;
}

Figure transfer(Context& c) {
    // The recorded points run from -1 to 1 symmetrically, both ends included.
    constexpr std::int64_t lead = 8192, stride = 8, ramp = 4096 * stride + 1;
    const std::int64_t delay = latency(c);
    Signal in(lead + ramp + lead + delay, 1.0);
    std::fill_n(in.begin(), lead, -1.0);
    for (std::int64_t i = 0; i < ramp; ++i)
        in[lead + i] = -1.0 + 2.0 * static_cast<double>(i) / (ramp - 1);
    const auto out = c.runner.run({in});
    Figure f;
    f.table.header = {"input", "output"};
    Series s{"output", Style::Line, Colour::Output, {}, {}};
    double peak = 1;
    std::set<double> levels;
    for (std::int64_t i = 0; i < ramp; i += stride) {
        const double x = in[lead + i], y = out[0][lead + i + delay];
        f.table.rows.push_back({x, y});
        s.x.push_back(x);
        s.y.push_back(y);
        levels.insert(y);
        if (std::isfinite(y)) peak = std::max(peak, std::abs(y));
    }
    Panel p;
    p.heading = "Transfer: a slow ramp from -1 to 1";
    const double r = peak > 1.001 ? ceilTo(peak * 1.05, 0.5) : 1.05;
    p.x = {"input", -1.05, 1.05, false, 0.5};
    p.y = {"output", -r, r, false, 0.5};
    p.series = {{"identity", Style::Dashed, Colour::Reference, {-1, 1}, {-1, 1}}, s};
    p.notes.push_back(std::to_string(levels.size()) + " distinct output values");
    if (delay > 0)
        p.notes.push_back("output lined up by its delay of " + std::to_string(delay) + " samples");
    f.panels = {p};
    return f;
}

// ---------------------------------------------------------------------------
// harmonics: the levels of harmonics 1-10 of a full-scale sine whose period
// divides the analysis length, so that every harmonic falls on one bin.

constexpr int harmonicsLength = 16384;

// The analysis bin of the harmonics tone: the tone is moved to the nearest
// frequency whose period divides the analysis; one whose first harmonic
// would not fall below half the rate, or that lies below the first bin,
// is refused.
int harmonicsBin(double frequency, double rate) {
    constexpr int n = harmonicsLength;
    const double lowest = rate / n;
    const long bin = std::lround(frequency * n / rate);
    if (bin < 1)
        throw Failure("--freq " + format("%g", frequency) +
                      " is below the lowest harmonics tone at " + format("%g", rate) + " Hz, " +
                      format("%.3g", lowest) + " Hz");
    if (bin >= n / 2)
        throw Failure("--freq " + format("%g", frequency) +
                      " leaves no harmonic below half the rate (" + format("%g", rate / 2) +
                      " Hz); give a tone below " + format("%g", (n / 2 - 1) * lowest) + " Hz");
    return static_cast<int>(bin);
}

Figure harmonics(Context& c) {
    constexpr int n = harmonicsLength;
    const int bin = harmonicsBin(c.request.frequency, c.rate);
    const double f0 = bin * c.rate / n;
    const std::int64_t lead = 16384;
    const auto out = c.runner.run({sine(1.0, f0, c.rate, lead + n)});
    Fft fft(n);
    const auto power = fft.power(out[0].data() + lead, {});
    Figure f;
    f.table.header = {"harmonic", "frequency_hz", "level_db"};
    Series bars{"", Style::Bars, Colour::Output, {}, {}};
    for (int h = 1; h <= 10 && h * bin < n / 2; ++h) {
        // A sine of amplitude A gives |X| = A n / 2 at its bin.
        const double level =
            10 * std::log10(power[static_cast<std::size_t>(h * bin)] * 4.0 / (double(n) * n));
        f.table.rows.push_back({double(h), h * f0, level});
        bars.x.push_back(h);
        bars.y.push_back(level);
    }
    Panel p;
    p.heading = "Harmonics of a full-scale sine at " + format("%.1f", f0) + " Hz";
    if (const std::size_t shown = f.table.rows.size(); shown < 10)
        p.notes.push_back("harmonics " + std::to_string(shown + 1) +
                          " to 10 lie above half the rate");
    p.x = {"harmonic", 0.4, 10.6, false, 1};
    p.y = {"level (dB re full scale)", -160, 10, false, 20};
    p.series = {bars};
    f.panels = {p};
    return f;
}

// ---------------------------------------------------------------------------
// spectrum: the averaged magnitude spectrum of the output against the input's.

constexpr double sweepFrom = 60;
double sweepTo(double rate) { return std::min(20000.0, 0.45 * rate); }

std::vector<Signal> testInputs(Context& c, const std::string& signal, std::int64_t frames) {
    std::vector<Signal> in;
    for (int k = 0; k < c.ins(); ++k) {
        if (signal == "noise")
            in.push_back(noise(0.25, frames, 7u + static_cast<unsigned>(k)));
        else if (signal == "sweep")
            in.push_back(sweep(0.5 / (1 + k), sweepFrom, sweepTo(c.rate), c.rate, frames));
        else
            in.push_back(sine(0.5, c.request.frequency * (1 + 0.5 * k), c.rate, frames));
    }
    return in;
}

std::string inName(Context& c, int k) {
    if (c.ins() == 1) return "input";
    return channelName(c.plan.info.inletLabels[k], "input " + std::to_string(k + 1));
}
std::string outName(Context& c, int k) {
    if (c.outs() == 1) return "output";
    return channelName(c.plan.info.outletLabels[k], "output " + std::to_string(k + 1));
}

// The lines of a spectrum, one per input and then one per output, named
// and coloured, still empty.
std::vector<Series> spectrumLines(Context& c) {
    std::vector<Series> lines;
    const Colour colours[] = {Colour::Output, Colour::Second, Colour::Third, Colour::Fourth};
    for (int s = 0; s < c.ins() + c.outs(); ++s) {
        const bool input = s < c.ins();
        const int k = input ? s : s - c.ins();
        lines.push_back({input ? inName(c, k) : outName(c, k),
                         input ? Style::Dashed : Style::Line,
                         input ? (k == 0 ? Colour::Input : Colour::Reference) : colours[k % 4],
                         {},
                         {}});
    }
    return lines;
}

// The Welch spectra of every input and then every output channel after the
// lead-in, each with its column in the table. A sample that is no finite
// number would make every bin of its window one: the spectrum leaves such
// samples out (as silence), as the statistics do, and the figure says how many.
std::vector<std::vector<double>> channelSpectra(const Context& c, const std::vector<Signal>& in,
                                                const std::vector<Signal>& out, std::int64_t lead,
                                                int n, Table& table) {
    auto tail = [&](const Signal& s) {
        Signal finite(s.begin() + lead, s.end());
        std::replace_if(
            finite.begin(), finite.end(), [](double v) { return !std::isfinite(v); }, 0.0);
        return welch(finite, n);
    };
    std::vector<std::vector<double>> spectra;
    table.header = {"frequency_hz"};
    for (int k = 0; k < c.ins(); ++k)
        spectra.push_back(tail(in[k])),
            table.header.push_back("input_" + std::to_string(k + 1) + "_db");
    for (int k = 0; k < c.outs(); ++k)
        spectra.push_back(tail(out[k])),
            table.header.push_back("output_" + std::to_string(k + 1) + "_db");
    return spectra;
}

std::string spectrumHeading(const Context& c, const std::string& signal) {
    const std::string what = !c.file.empty()     ? c.request.input->filename().string()
                             : signal == "noise" ? std::string("white noise")
                                                 : format("a %g Hz sine", c.request.frequency);
    return "Spectrum of " + what + " through the class";
}

Figure spectrum(Context& c, const std::string& signal) {
    constexpr int n = 8192;
    std::int64_t lead = 0;
    std::vector<Signal> in = c.file;
    if (in.empty()) {
        lead = c.seconds(1.0);
        in = testInputs(c, signal, lead + std::max<std::int64_t>(c.seconds(2.5), 4 * n));
    }
    const auto out = c.runner.run(in);
    Figure f;
    const auto spectra = channelSpectra(c, in, out, lead, n, f.table);
    Panel p;
    p.series = spectrumLines(c);
    double top = -200, bottom = 0;
    const double lowest = std::max(20.0, c.rate / n);
    for (std::size_t b = 1; b < spectra[0].size(); ++b) {
        const double hz = static_cast<double>(b) * c.rate / n;
        std::vector<double> row{hz};
        for (std::size_t s = 0; s < spectra.size(); ++s) {
            const double level = 10 * std::log10(spectra[s][b]);
            row.push_back(level);
            if (hz < lowest) continue;
            p.series[s].x.push_back(hz);
            p.series[s].y.push_back(level);
            if (std::isfinite(level)) top = std::max(top, level), bottom = std::min(bottom, level);
        }
        f.table.rows.push_back(row);
    }
    // The inputs are drawn last, dashed over the outputs they would hide under.
    std::rotate(p.series.begin(), p.series.begin() + c.ins(), p.series.end());
    p.heading = spectrumHeading(c, signal);
    p.x = {"frequency (Hz)", lowest, c.rate / 2, true, 0};
    p.legend =
        signal == "noise" || !c.file.empty() ? Panel::Corner::BottomRight : Panel::Corner::TopRight;
    top = ceilTo(top + 10, 10);
    p.y = {"level (dB re full-scale sine)",
           std::clamp(floorTo(bottom - 10, 10), top - 160, top - 60), top, false, 20};
    noteNonFinite(p, in, "input");
    noteNonFinite(p, out, "output");
    f.panels = {p};
    return f;
}

// ---------------------------------------------------------------------------
// spectrogram: time against frequency, input above, output below, on a log
// frequency axis; channels add their power.

Image spectrogramOf(const std::vector<Signal>& x, double rate, int n, std::int64_t hop,
                    const std::vector<double>& rows) {
    Fft fft(n);
    const auto window = hann(n);
    const double scale = 16.0 / (double(n) * n);
    Image im;
    im.rows = rows;
    const std::int64_t frames = static_cast<std::int64_t>(x[0].size());
    Signal padded(static_cast<std::size_t>(n), 0.0);
    for (std::int64_t at = 0; at + n / 2 <= frames; at += hop) {
        std::vector<double> power(static_cast<std::size_t>(n / 2 + 1), 0.0);
        for (const auto& channel : x) {
            // Frames run past the end into silence.
            std::fill(padded.begin(), padded.end(), 0.0);
            std::copy_n(channel.begin() + at, std::min<std::int64_t>(n, frames - at),
                        padded.begin());
            const auto p = fft.power(padded.data(), window);
            for (std::size_t k = 0; k < p.size(); ++k) power[k] += p[k];
        }
        im.columns.push_back((static_cast<double>(at) + n / 2.0) / rate);
        // Each row takes the strongest bin between its neighbours' centres.
        for (std::size_t j = 0; j < rows.size(); ++j) {
            const double lo = j > 0 ? std::sqrt(rows[j - 1] * rows[j]) : rows[j];
            const double hi = j + 1 < rows.size() ? std::sqrt(rows[j] * rows[j + 1]) : rows[j];
            auto first = static_cast<std::size_t>(std::ceil(lo * n / rate));
            auto last = static_cast<std::size_t>(std::floor(hi * n / rate));
            if (first > last)
                first = last = static_cast<std::size_t>(std::lround(rows[j] * n / rate));
            last = std::min(last, power.size() - 1);
            double best = 0;
            for (std::size_t k = first; k <= last; ++k) best = std::max(best, power[k]);
            im.z.push_back(10 * std::log10(best * scale + 1e-30));
        }
    }
    return im;
}

// A spectrogram's input, the file or three seconds of the test signal, with
// silence after it for echoes to ring out in.
std::vector<Signal> spectrogramInput(Context& c, const std::string& signal) {
    std::vector<Signal> in = c.file.empty() ? testInputs(c, signal, c.seconds(3.0)) : c.file;
    const auto silence = static_cast<std::size_t>(c.seconds(c.file.empty() ? 1.5 : 1.0));
    for (auto& s : in) s.resize(s.size() + silence, 0.0);
    return in;
}

Figure spectrogram(Context& c, const std::string& signal) {
    constexpr int n = 4096, rowCount = 200;
    const std::vector<Signal> in = spectrogramInput(c, signal);
    const auto out = c.runner.run(in);
    const std::int64_t frames = static_cast<std::int64_t>(in[0].size());
    const std::int64_t hop = std::max<std::int64_t>(64, frames / 700);
    const double lo = std::max(40.0, 4 * c.rate / n), hi = 0.5 * c.rate;
    std::vector<double> rows;
    for (int j = 0; j < rowCount; ++j) rows.push_back(lo * std::pow(hi / lo, (j + 0.5) / rowCount));
    Image a = spectrogramOf(in, c.rate, n, hop, rows), b = spectrogramOf(out, c.rate, n, hop, rows);
    double top = -100;
    for (const Image* im : {&a, &b})
        for (double z : im->z)
            if (std::isfinite(z)) top = std::max(top, z);
    Figure f;
    f.table.header = {"time_s", "frequency_hz", "input_db", "output_db"};
    for (std::size_t i = 0; i < a.columns.size(); ++i)
        for (std::size_t j = 0; j < rows.size(); ++j)
            f.table.rows.push_back(
                {a.columns[i], rows[j], a.z[i * rows.size() + j], b.z[i * rows.size() + j]});
    const std::string what = !c.file.empty()    ? c.request.input->filename().string()
                             : signal == "sine" ? format("a %g Hz sine", c.request.frequency)
                             : signal == "noise"
                                 ? std::string("white noise")
                                 : format("a sine sweep from 60 Hz to %g Hz", sweepTo(c.rate));
    for (Image* im : {&a, &b}) {
        im->zMax = ceilTo(top, 10);
        im->zMin = im->zMax - 100;
        im->zLabel = "dB";
    }
    const double seconds = static_cast<double>(frames) / c.rate;
    Panel pa, pb;
    pa.heading = "Input: " + what;
    pb.heading = "Output";
    for (Panel* p : {&pa, &pb}) {
        p->x = {"time (s)", 0, seconds, false, 0};
        p->y = {"frequency (Hz)", lo, hi, true, 0};
    }
    pa.x.label = "";
    pa.images = {a};
    pb.images = {b};
    noteNonFinite(pa, in, "input");
    noteNonFinite(pb, out, "output");
    f.panels = {pa, pb};
    f.stacked = true;
    return f;
}

// ---------------------------------------------------------------------------
// vectorscope: the stereo image, mid up and side across, of the input and of
// the output.

// The vectorscope's test signal: two tones, one panned to the left, one in
// the centre, and a little noise of its own in each channel.
std::vector<Signal> stereoTones(Context& c) {
    const std::int64_t frames = c.seconds(0.5);
    const Signal a = sine(1.0, c.request.frequency, c.rate, frames);
    const Signal b = sine(1.0, 1.5 * c.request.frequency, c.rate, frames);
    const Signal n1 = noise(0.02, frames, 11), n2 = noise(0.02, frames, 12);
    std::vector<Signal> in = {Signal(frames), Signal(frames)};
    for (std::int64_t i = 0; i < frames; ++i) {
        in[0][i] = 0.5 * a[i] + 0.3 * b[i] + n1[i];
        in[1][i] = 0.1 * a[i] + 0.3 * b[i] + n2[i];
    }
    return in;
}

// +matrix~ encoding left/right gives mid and side at its outlets; for the
// picture they go through a second +matrix~, decoding at unity gains, so that
// the output is seen as the left and right it stands for.
bool encodesMidSide(Context& c) {
    return c.plan.info.name == midSideClass && setting(c.plan, "ft4") == 0;
}
std::vector<Signal> decoded(Context& c, const std::vector<Signal>& midSide) {
    Plan plain = c.plan;
    plain.before.clear();
    plain.timed.clear();
    return Runner(plain, c.rate).run(midSide, {message("ft4", 1)});
}

Figure vectorscope(Context& c) {
    const std::vector<Signal> in = c.file.empty() ? stereoTones(c) : c.file;
    const std::int64_t from = c.file.empty() ? c.seconds(0.4) : 0;  // the tones settled
    const bool decode = encodesMidSide(c);
    const auto out = decode ? decoded(c, c.runner.run(in)) : c.runner.run(in);
    const std::int64_t frames = static_cast<std::int64_t>(in[0].size());
    const std::int64_t stride = std::max<std::int64_t>(1, (frames - from) / 6000);
    Figure f;
    f.table.header = {"left_in", "right_in", "left_out", "right_out"};
    Series si{"", Style::Dots, Colour::Input, {}, {}}, so{"", Style::Dots, Colour::Output, {}, {}};
    double reach = 1, corrIn[3] = {}, corrOut[3] = {};
    auto add = [&](Series& s, double l, double r, double* corr) {
        s.x.push_back((r - l) / std::sqrt(2.0));
        s.y.push_back((l + r) / std::sqrt(2.0));
        corr[0] += l * r, corr[1] += l * l, corr[2] += r * r;
        if (std::isfinite(l) && std::isfinite(r))
            reach = std::max({reach, std::abs(s.x.back()), std::abs(s.y.back())});
    };
    // One sample from each stretch of `stride`, at a place that moves on by
    // the golden ratio of a stretch each time: a tone whose period divides
    // the stride would show the same few phases at a fixed place.
    for (std::int64_t k = 0, start = from; start < frames; ++k, start += stride) {
        const double place = std::fmod(static_cast<double>(k) * 0.6180339887498949, 1.0);
        const std::int64_t i = std::min(
            frames - 1, start + static_cast<std::int64_t>(place * static_cast<double>(stride)));
        f.table.rows.push_back({in[0][i], in[1][i], out[0][i], out[1][i]});
        add(si, in[0][i], in[1][i], corrIn);
        add(so, out[0][i], out[1][i], corrOut);
    }
    const double r = reach > 1 ? ceilTo(reach * 1.05, 0.5) : 1.0;
    auto panel = [&](const std::string& heading, Series s, const double* corr) {
        Panel p;
        p.heading = heading;
        p.x = {"side (R-L)/sqrt 2", -r, r, false, 0};
        p.y = {"mid (L+R)/sqrt 2", -r, r, false, 0};
        p.square = true;
        p.series = {s};
        const double denominator = std::sqrt(corr[1] * corr[2]);
        p.notes.push_back("correlation " + (denominator > 0 ? format("%.2f", corr[0] / denominator)
                                                            : std::string("-")));
        return p;
    };
    f.panels = {panel("Input: " + (c.file.empty() ? "a tone left, a tone centre"
                                                  : c.request.input->filename().string()),
                      si, corrIn),
                panel(decode ? "Output, decoded to L and R" : "Output: outlets 0 and 1 as L and R",
                      so, corrOut)};
    noteNonFinite(f.panels[0], in, "input");
    noteNonFinite(f.panels[1], out, "output");
    return f;
}

// ---------------------------------------------------------------------------

std::vector<Signal> readInput(const std::filesystem::path& path, const standin::ClassInfo& info,
                              double* rate) {
    auto source = Source::file(path);
    if (source->channels % info.signalInlets != 0)
        throw Failure(readName(path) + " has " + std::to_string(source->channels) + " channel" +
                      (source->channels == 1 ? "" : "s") + ", not a multiple of the " +
                      std::to_string(info.signalInlets) + " signal inlets of " + info.name);
    *rate = source->rate;
    if (source->rate < plotLowestRate || source->rate > plotHighestRate)
        throw Failure(readName(path) + " is at " + format("%g", source->rate) +
                      " Hz; plot measures at rates from " + format("%g", plotLowestRate) + " to " +
                      format("%g", plotHighestRate) + " Hz");
    const auto limit = static_cast<std::int64_t>(maxFileSeconds * source->rate);
    constexpr std::int64_t chunk = 65536;
    std::vector<std::vector<double>> block(static_cast<std::size_t>(source->channels),
                                           std::vector<double>(chunk));
    std::vector<double*> channels;
    for (auto& c : block) channels.push_back(c.data());
    std::vector<Signal> group(static_cast<std::size_t>(info.signalInlets));
    for (std::int64_t total = 0, got;
         total < limit && (got = source->read(channels.data(), chunk)) > 0; total += got)
        for (int k = 0; k < info.signalInlets; ++k)
            group[k].insert(group[k].end(), block[k].begin(),
                            block[k].begin() + std::min(got, limit - total));
    if (group[0].empty()) throw Failure(path.string() + " holds no audio");
    if (static_cast<std::int64_t>(group[0].size()) == limit && source->read(channels.data(), 1) > 0)
        std::fprintf(
            stderr, "plusfx: note: the first %g minutes (%lld samples) of %s are plotted\n",
            maxFileSeconds / 60, static_cast<long long>(limit), printable(path.string()).c_str());
    if (source->channels > info.signalInlets)
        std::fprintf(stderr, "plusfx: note: the first %d of the %d channels of %s are plotted\n",
                     info.signalInlets, source->channels, printable(path.string()).c_str());
    return group;
}

}  // namespace

std::string defaultKind(const standin::ClassInfo& info) { return plot_kinds::ownKind(info.name); }

// The kind of picture asked for, or the class's own; refused where it does
// not suit the class.
const plot_kinds::Kind& chosenKind(const Plan& plan, const PlotRequest& request) {
    const std::string name = request.kind.empty() ? defaultKind(plan.info) : request.kind;
    const plot_kinds::Kind* kind = plot_kinds::find(name);
    if (!kind) throw Failure("'" + name + "' is not a kind of picture");
    const auto& i = plan.info;
    if (const auto why = plot_kinds::refusal(*kind, i.name, i.signalInlets, i.signalOutlets))
        throw Failure("the " + name + " picture " + *why);
    return *kind;
}

// The test signal the kind measures: --signal's, else the kind's first;
// refused where the kind takes no such signal, or an input file instead.
std::string chosenSignal(const plot_kinds::Kind& kind, const PlotRequest& request) {
    const std::string name = kind.name;
    std::string signal = request.signal;
    std::string choices;
    bool known = false;
    for (const char* s : kind.signals) {
        if (!s) continue;
        choices += (choices.empty() ? "" : ", ") + std::string(s);
        known = known || signal == s;
    }
    if (!signal.empty() && !known)
        throw Failure(
            "the " + name + " picture " +
            (choices.empty() ? "has its own test signal" : "takes the signal " + choices));
    if (signal.empty() && kind.signals[0]) signal = kind.signals[0];
    if (request.input && !kind.file)
        throw Failure("the " + name +
                      " picture measures its own test signal; an input file is for spectrum, "
                      "spectrogram and vectorscope");
    if (request.input && !request.signal.empty())
        throw Failure("give an input file or --signal, not both");
    return signal;
}

void plotClass(const Plan& plan, const PlotRequest& request) {
    const plot_kinds::Kind& kind = chosenKind(plan, request);
    const std::string name = kind.name;
    const std::string signal = chosenSignal(kind, request);
    // Check every output before the measuring starts.
    if (request.picture.extension() != ".png" && request.picture.extension() != ".svg" &&
        request.picture.extension() != ".pdf")
        throw Failure("the picture " + request.picture.string() +
                      " needs the extension .png, .svg or .pdf");

    if (plan.defaultRate < plotLowestRate || plan.defaultRate > plotHighestRate)
        throw Failure("plot measures at rates from " + format("%g", plotLowestRate) + " to " +
                      format("%g", plotHighestRate) + " Hz");
    double rate = plan.defaultRate;
    std::vector<Signal> file;
    if (request.input) file = readInput(*request.input, plan.info, &rate);
    if (!(request.frequency > 0 && request.frequency < rate / 2))
        throw Failure("--freq " + format("%g", request.frequency) +
                      " is not between 0 and half the rate (" + format("%g", rate / 2) + " Hz)");
    // The picture and its table are one result: both appear, or neither.
    // Both are staged before the measuring, so that a place that cannot be
    // written is refused before the work.
    Staged picture(request.picture);
    std::optional<Staged> data;
    std::vector<Staged*> files{&picture};
    if (request.data) files.push_back(&data.emplace(*request.data));
    Context c{plan, request, Runner(plan, rate), rate, std::move(file)};
    Figure figure = name == "curve"         ? curve(c)
                    : name == "step"        ? step(c)
                    : name == "transfer"    ? transfer(c)
                    : name == "harmonics"   ? harmonics(c)
                    : name == "spectrum"    ? spectrum(c, signal)
                    : name == "spectrogram" ? spectrogram(c, signal)
                                            : vectorscope(c);
    for (const auto& line : c.runner.console())
        std::fprintf(stderr, "%s\n", printable(line).c_str());
    figure.title = titleOf(plan);
    if (data) writeTable(figure.table, *data);
    draw(figure, picture, request.width, request.height);
    commitAll(files);
}

}  // namespace plusfx::command

extern "C" [[gnu::visibility("default")]] void plusfx_plot_class(
    const plusfx::command::Plan& plan, const plusfx::command::PlotRequest& request) {
    plusfx::command::plotClass(plan, request);
}
