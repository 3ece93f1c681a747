#include "engine_bench.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

using plusfx::standin::Chain;

namespace {
// The object as created: a 300 ms delay, the heads standing still.
const engine_bench::Setup plain = nullptr;
// The heads moving a fifth up with feedback and a wide loop: both windows
// weigh in and the phase wraps regularly.
const engine_bench::Setup shifted = [](plusfx::standin::Instance& x) {
    x.message("pitchFactor", 19);
    x.message("feedback", 120);
    x.message("loopDepth", 60);
};

// What a render pays: ten seconds of a varied signal (two partials and
// noise) in vectors of 512, with a parameter change every half second, so
// that the heads sweep the whole ring and the window table is read all over.
void TapewarpLong(benchmark::State& state, Chain chain) {
    constexpr long rate = 44100, length = 10 * rate, n = 512;
    std::vector<double> signal(length);
    unsigned noise = 1;
    for (long i = 0; i < length; ++i) {
        noise = noise * 1103515245u + 12345u;
        signal[i] = 0.5 * std::sin(0.031 * i) + 0.3 * std::sin(0.0071 * i + 1) +
                    0.1 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
    }
    const std::pair<const char*, double> changes[] = {
        {"pitchFactor", 19}, {"octave", 1},      {"time", 800},       {"loopDepth", 80},
        {"feedback", 90},    {"pitchFactor", 7}, {"octave", -1.5},    {"time", 120},
        {"loopDepth", 30},   {"octave", 0.25},   {"pitchFactor", 34}, {"time", 2500},
    };
    auto x = engine_bench::instance("+tapewarp~");
    x->dsp(chain, rate, n);
    plusfx::standin::takeConsole();
    for (auto _ : state) {
        std::size_t change = 0;
        for (long at = 0; at + n <= length; at += n) {
            if (at % (rate / 2) < n) {
                const auto& [message, value] = changes[change++ % std::size(changes)];
                x->message(message, value);
            }
            std::memcpy(x->inputVector(0), signal.data() + at, n * sizeof(double));
            x->performInPlace(n);
        }
        benchmark::ClobberMemory();
    }
    state.counters["ns/sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * (length / n) * n,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
}  // namespace

PLUSFX_ENGINE(Tapewarp64, "+tapewarp~", Chain::Bits64, plain);
PLUSFX_ENGINE(Tapewarp64_Shifted, "+tapewarp~", Chain::Bits64, shifted);
PLUSFX_ENGINE(TapewarpOlder, "+tapewarp~", Chain::Older, plain);
PLUSFX_ENGINE(TapewarpOlder_Shifted, "+tapewarp~", Chain::Older, shifted);
BENCHMARK_CAPTURE(TapewarpLong, 64, Chain::Bits64)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TapewarpLong, Older, Chain::Older)->Unit(benchmark::kMillisecond);
