// Benchmarks of perform routines: a real bundle loaded by the stand-in host,
// its routine run over the host's own vectors, reported in ns per sample.
#pragma once

#include "standin.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace engine_bench {

// Messages sent to a fresh instance after its DSP build.
using Setup = std::function<void(plusfx::standin::Instance&)>;

inline std::unique_ptr<plusfx::standin::Instance> instance(const std::string& className) {
    std::string error;
    if (!plusfx::standin::loadClass(className, PLUSFX_BUNDLE_DIR, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    auto x = plusfx::standin::Instance::create(className, &error);
    if (!x) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    return x;
}

// Samples of test signal per inlet, gone through block by block and again.
constexpr long signalFrames = 1 << 16;

// The test signal of inlet k, the same for every benchmark (the floors'
// too): noise, a sine near 440 Hz at 44.1 kHz and a slow tremolo, peaking
// near 0.8 of full scale, so that levels, signs and every branch on them
// change from block to block as in a render and no block repeats the last.
inline const std::vector<double>& testSignal(int k) {
    static std::vector<std::vector<double>> signals;
    while (static_cast<int>(signals.size()) <= k) {
        const int c = static_cast<int>(signals.size());
        std::vector<double> s(signalFrames);
        unsigned noise = 12345u + 977u * static_cast<unsigned>(c);
        for (long i = 0; i < signalFrames; ++i) {
            noise = noise * 1103515245u + 12345u;
            const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            const double tremolo = 0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * i / 44100.0 + c);
            s[i] = (0.5 * std::sin(0.0627 * (i + 17 * c) + c) + 0.3 * white) * tremolo;
        }
        signals.push_back(std::move(s));
    }
    return signals[k];
}

// Where the next block of n samples starts in the test signal after `at`.
inline long nextBlock(long at, long n) { return at + 2 * n <= signalFrames ? at + n : 0; }

// Runs the routine of one chain at one block length, each block's input the
// next stretch of the test signal, copied into the host's vectors (a copy
// the floors pay too).
inline void run(benchmark::State& state, const std::string& className, plusfx::standin::Chain chain,
                const Setup& setup) {
    const long n = state.range(0);
    auto x = instance(className);
    x->dsp(chain, 44100, n);
    if (setup) setup(*x);
    plusfx::standin::takeConsole();
    std::vector<const double*> signals;
    for (int k = 0; k < x->signalInlets(); ++k) signals.push_back(testSignal(k).data());
    long at = 0;
    for (auto _ : state) {
        for (int k = 0; k < x->signalInlets(); ++k)
            std::memcpy(x->inputVector(k), signals[k] + at, n * sizeof(double));
        x->performInPlace(n);
        at = nextBlock(at, n);
        benchmark::ClobberMemory();
    }
    state.counters["ns/sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace engine_bench

// PLUSFX_ENGINE(Name, "+class~", chain, setup): benchmarks the routine at block
// lengths 64 and 512.
#define PLUSFX_ENGINE(name, cls, chain, setup)                                                 \
    static void name(benchmark::State& state) { engine_bench::run(state, cls, chain, setup); } \
    BENCHMARK(name)->Arg(64)->Arg(512)
