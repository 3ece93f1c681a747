#include "plot_run.h"

#include "class_rows.h"
#include "staged.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>

namespace plusfx::command::plot {

namespace {

constexpr double twoPi = 2 * std::numbers::pi;

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The name an action was given by: for --set, the one typed ("bitDepth" for
// --set bitDepth=3, whose origin reads --set 'bitDepth=3'), else the message's.
std::string typedName(const Action& a) {
    constexpr std::string_view set = "--set '";
    if (a.origin.rfind(set, 0) != 0) return a.name;
    const auto eq = a.origin.find('=', set.size());
    return eq == std::string::npos ? a.name : a.origin.substr(set.size(), eq - set.size());
}

// Built by appending: GCC 12 warns falsely about "literal" + string here.
std::string describe(const Action& a) {
    std::string text;
    if (a.offset > 0) text.append("at ").append(std::to_string(a.offset)).append(" ");
    switch (a.kind) {
        case Action::Kind::Message:
            text.append(typedName(a));
            for (double v : a.args) text.append(" ").append(number(v));
            break;
        case Action::Kind::Number:
            text.append("inlet ")
                .append(std::to_string(a.inlet))
                .append(" ")
                .append(number(a.args[0]));
            break;
        case Action::Kind::Rebuild:
            text.append("rebuild");
            if (a.chain)
                text.append(*a.chain == standin::Chain::Older ? " chain=older" : " chain=64");
            if (a.rate) text.append(" rate=").append(number(*a.rate));
            break;
    }
    return text;
}

}  // namespace

std::unique_ptr<standin::Instance> Runner::fresh() const {
    std::string error;
    auto instance = standin::Instance::create(plan_.info.name, &error);
    if (!instance) {
        standin::clearConsole();
        throw Failure(error);
    }
    return instance;
}

drive::Build Runner::build(standin::Instance& instance) const {
    drive::Build build{plan_.chain, rate_, drive::Cycle(plan_.blocks).longest()};
    for (const Action& a : plan_.before) drive::deliver(instance, a, build);
    instance.dsp(build.chain, build.rate, build.maxBlock);
    return build;
}

std::vector<Signal> Runner::run(const std::vector<Signal>& in, const std::vector<Action>& setup) {
    auto instance = fresh();
    auto keep = [&] {
        for (const auto& line : standin::takeConsole())
            if (first_) console_.push_back(line.text);
    };
    drive::Build build = this->build(*instance);
    keep();
    for (const Action& a : setup) drive::deliver(*instance, a, build);
    standin::clearConsole();

    // Before each vector: an interrupt stops the measuring there.
    drive::Timeline timed(plan_.timed);
    auto out =
        drive::run(*instance, build, in, drive::Cycle(plan_.blocks), timed, stopIfInterrupted);
    keep();
    first_ = false;
    return out;
}

Action message(const std::string& name, double value) {
    Action a;
    a.name = name;
    a.args = {value};
    return a;
}

Signal square(double amplitude, double frequency, double rate, std::int64_t frames) {
    const auto half = std::max<std::int64_t>(1, std::llround(rate / (2 * frequency)));
    Signal s(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) s[i] = (i / half) % 2 == 0 ? amplitude : -amplitude;
    return s;
}

Signal sine(double amplitude, double frequency, double rate, std::int64_t frames, double phase) {
    Signal s(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i)
        s[i] = amplitude * std::sin(twoPi * frequency * static_cast<double>(i) / rate + phase);
    return s;
}

Signal noise(double rms, std::int64_t frames, unsigned seed) {
    // Uniform white noise from the generator's raw output, the same on every
    // standard library.
    std::mt19937 generator(seed);
    const double scale = rms * std::sqrt(3.0);
    Signal s(static_cast<std::size_t>(frames));
    for (auto& v : s) v = scale * (2.0 * generator() / 4294967295.0 - 1.0);
    return s;
}

Signal sweep(double amplitude, double f0, double f1, double rate, std::int64_t frames) {
    const double seconds = static_cast<double>(frames) / rate, k = std::log(f1 / f0);
    Signal s(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        s[i] = amplitude * std::sin(twoPi * f0 * seconds / k * (std::exp(t * k / seconds) - 1));
    }
    // Faded in and out over 10 ms, so that its ends do not click.
    const auto fade = std::min<std::int64_t>(frames / 2, std::llround(0.01 * rate));
    for (std::int64_t i = 0; i < fade; ++i) {
        const double g = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) /
                                              static_cast<double>(fade));
        s[i] *= g;
        s[frames - 1 - i] *= g;
    }
    return s;
}

double rms(const double* x, std::int64_t n) {
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += x[i] * x[i];
    return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

double dB(double linear) { return 20 * std::log10(linear); }

Fft::Fft(int n)
    : n_(n),
      in_(fftw_alloc_real(static_cast<std::size_t>(n))),
      out_(fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1))),
      plan_(fftw_plan_dft_r2c_1d(n, in_, out_, FFTW_ESTIMATE)) {}

Fft::~Fft() {
    fftw_destroy_plan(plan_);
    fftw_free(out_);
    fftw_free(in_);
}

std::vector<double> Fft::power(const double* x, const std::vector<double>& window) {
    for (int i = 0; i < n_; ++i) in_[i] = window.empty() ? x[i] : x[i] * window[i];
    fftw_execute(plan_);
    std::vector<double> p(static_cast<std::size_t>(n_ / 2 + 1));
    for (std::size_t k = 0; k < p.size(); ++k)
        p[k] = out_[k][0] * out_[k][0] + out_[k][1] * out_[k][1];
    return p;
}

std::vector<double> hann(int n) {
    std::vector<double> w(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(twoPi * i / n);
    return w;
}

std::vector<double> welch(const Signal& x, int n) {
    Fft fft(n);
    const auto window = hann(n);
    std::vector<double> sum(static_cast<std::size_t>(n / 2 + 1), 0.0);
    int frames = 0;
    for (std::size_t at = 0; at + static_cast<std::size_t>(n) <= x.size(); at += n / 2, ++frames) {
        const auto p = fft.power(x.data() + at, window);
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += p[k];
    }
    // A sine of amplitude A gives |X| = A n / 4 under a Hann window.
    const double scale = 16.0 / (static_cast<double>(n) * n * std::max(1, frames));
    for (auto& v : sum) v *= scale;
    return sum;
}

// What a value does to the row's stored value, as the row's policy lets it
// through: out of range, an ignored or kept row keeps what it held, a
// clamped one takes the nearer bound; whole-number kinds drop the fraction.
static double taken(const class_rows::Row& row, double held, double v) {
    if (v < row.lower || v > row.upper) {
        if (row.rejected != class_rows::Rejected::clamped) return held;
        v = std::clamp(v, row.lower, row.upper);
    }
    return row.kind == class_rows::Kind::number ? v : std::trunc(v);
}

double setting(const Plan& plan, const std::string& name) {
    const class_rows::Row* row = nullptr;
    for (const auto& r : class_rows::rowsOf(plan.info.name))
        if (name == r.message) row = &r;
    if (!row) throw Failure(plan.info.name + " has no parameter '" + name + "'");
    const auto& inlets = plan.info.inletMessages;
    const auto inlet = std::find(inlets.begin(), inlets.end(), name) - inlets.begin();
    double value = row->initial;
    for (const Action& a : plan.timed) {
        if (a.offset > 0) break;
        const bool named = a.kind == Action::Kind::Message && a.name == name && a.args.size() == 1;
        const bool numbered = a.kind == Action::Kind::Number && a.inlet == inlet;
        const bool reset = a.kind == Action::Kind::Rebuild ||
                           (a.kind == Action::Kind::Message && a.name == "clear" && a.args.empty());
        if (named || numbered) value = taken(*row, value, a.args[0]);
        if (reset) value = row->initial;
    }
    return value;
}

std::string titleOf(const Plan& plan) {
    std::string list;
    for (const Action& a : plan.before)
        list += (list.empty() ? "" : ", ") + ("before " + describe(a));
    for (const Action& a : plan.timed) list += (list.empty() ? "" : ", ") + describe(a);
    // A title fits on one line of the picture.
    constexpr std::size_t longest = 150;
    if (list.size() > longest) list = list.substr(0, longest - 4) + " ...";
    return plan.info.name + ": " + (list.empty() ? "default settings" : list);
}

std::string channelName(const std::string& assist, const std::string& otherwise) {
    const std::string prefix = "(signal) ";
    if (assist.rfind(prefix, 0) == 0 && assist.size() > prefix.size())
        return assist.substr(prefix.size());
    return otherwise;
}

}  // namespace plusfx::command::plot
