// Benchmarks of perform routines: a real bundle loaded by the stand-in host,
// its routine run over the host's own vectors, reported in ns per sample.
#pragma once

#include "standin.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace engine_bench {

// Messages sent to a fresh instance after its DSP build.
using Setup = std::function<void(standin::Instance&)>;

inline std::unique_ptr<standin::Instance> instance(const std::string& className) {
    std::string error;
    if (!standin::loadClass(className, PLUSFX_BUNDLE_DIR, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    auto x = standin::Instance::create(className, &error);
    if (!x) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    return x;
}

// Fills the instance's input vectors with a steady test signal: a sine near
// 440 Hz at 44.1 kHz, at 0.8 of full scale, differing per inlet.
inline void fillInputs(standin::Instance& x, long n) {
    for (int k = 0; k < x.signalInlets(); ++k) {
        double* v = x.inputVector(k);
        for (long i = 0; i < n; ++i) v[i] = 0.8 * std::sin(0.0627 * (i + 17 * k) + k);
    }
}

// Runs the routine of one chain at one block length; the input vectors are
// refilled by the routine's own output only when the class works in place.
inline void run(benchmark::State& state, const std::string& className, standin::Chain chain,
                const Setup& setup) {
    const long n = state.range(0);
    auto x = instance(className);
    x->dsp(chain, 44100, n);
    if (setup) setup(*x);
    standin::takeConsole();
    fillInputs(*x, n);
    for (auto _ : state) {
        x->performInPlace(n);
        benchmark::ClobberMemory();
    }
    state.counters["ns/sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace engine_bench

// PLUSFX_ENGINE(Name, "+class~", chain, setup): benchmarks the routine at block
// lengths 64 and 512.
#define PLUSFX_ENGINE(name, cls, chain, setup)                                   \
    static void name(benchmark::State& state) {                                \
        engine_bench::run(state, cls, chain, setup);                           \
    }                                                                          \
    BENCHMARK(name)->Arg(64)->Arg(512)
