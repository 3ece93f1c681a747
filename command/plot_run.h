// What the measurements of `plusfx plot` stand on: one instance of the class
// run through the stand-in host over whole signals with the user's actions,
// the test signals, spectra through FFTW, and the settings as the actions
// give them.
#pragma once

#include "render.h"

#include <fftw3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plusfx::command::plot {

using drive::Signal;

// Runs one fresh instance as a render does: the plan's --before actions, the
// DSP build, then `setup` (the measurement's own messages, whose console
// lines are dropped), then the plan's timed actions at their offsets, over
// `in` (one signal per signal inlet) in the plan's block lengths. Returns one
// signal per signal outlet.
class Runner {
public:
    Runner(const Plan& plan, double rate) : plan_(plan), rate_(rate) {}
    std::vector<Signal> run(const std::vector<Signal>& in, const std::vector<Action>& setup = {});
    // The class's console lines of the first run: the same actions give the
    // same lines in every run, so they are shown once.
    const std::vector<std::string>& console() const { return console_; }
    double rate() const { return rate_; }

private:
    // A new instance of the plan's class.
    std::unique_ptr<standin::Instance> fresh() const;
    // Sends the plan's --before actions and builds the DSP chain: the build
    // as the timed actions then find it.
    drive::Build build(standin::Instance& instance) const;
    const Plan& plan_;
    double rate_;
    bool first_ = true;
    std::vector<std::string> console_;
};

// A message action made here, delivered right after the build.
Action message(const std::string& name, double value);

// Test signals.
Signal square(double amplitude, double frequency, double rate, std::int64_t frames);
Signal sine(double amplitude, double frequency, double rate, std::int64_t frames, double phase = 0);
Signal noise(double rms, std::int64_t frames, unsigned seed);
// An exponential sweep from f0 to f1 over `frames`.
Signal sweep(double amplitude, double f0, double f1, double rate, std::int64_t frames);

double rms(const double* x, std::int64_t n);
double dB(double linear);  // 20 log10, -inf for 0

// A real-input FFT of a fixed length (FFTW, planned once, estimated so that
// the same input always gives the same bits).
class Fft {
public:
    explicit Fft(int n);
    ~Fft();
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;
    int size() const { return n_; }
    // |X[k]|^2 for k = 0..n/2 of x[0..n-1] weighted by `window` (empty: none).
    std::vector<double> power(const double* x, const std::vector<double>& window);

private:
    int n_;
    double* in_;
    fftw_complex* out_;
    fftw_plan plan_;
};

std::vector<double> hann(int n);

// Averaged power spectrum (Hann windows, half overlapping) of x, scaled so
// that a sine of amplitude A reads A^2 at its bin: 10 log10 gives dBFS.
std::vector<double> welch(const Signal& x, int n);

// The value parameter message `name` holds when the first vector runs, from
// its row: the initial value, then the actions at offset 0 (by name, or into
// the inlet that sends it) as the row's range and policy take them, back to
// the initial value at a clear or a rebuild. For a class that returns every
// parameter to its initial value at a DSP build, as the two whose settings
// plot reads (+compand~, +matrix~) do: --before actions do not reach it.
double setting(const Plan& plan, const std::string& name);

// The class and what it was sent, for a title: "+compand~: ft1 0.25, ft2 -30".
std::string titleOf(const Plan& plan);

// "Left Input" for the assist label "(signal) Left Input".
std::string channelName(const std::string& assist, const std::string& otherwise);

}  // namespace plusfx::command::plot
