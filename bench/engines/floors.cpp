// Floors for the engine benchmarks: the cheapest loops that a perform routine
// could be, measured in the same program, on the same signal and the same
// block lengths, and called the same way (through a pointer, one block per
// call), so that a class's figure can be read against them.
//
//   Floor_Copy       out = in
//   Floor_Scale      out = in * gain
//   Floor_Atan       out = atan(in), the libm call, once per sample
//   Floor_OnePole    y = y * pole + in * (1 - pole), carried from sample to sample
//   Floor_Poly7      a degree-7 polynomial in nested form (the T7 Chebyshev polynomial)

#include "engine_bench.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

struct Floor {
    double state = 0.0;  // carried between blocks by the routines that have any
};

using Routine = void (*)(Floor&, const double*, double*, std::int64_t);

void copy(Floor&, const double* in, double* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i];
}

void scale(Floor&, const double* in, double* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i] * 0.7071067811865476;
}

void arctangent(Floor&, const double* in, double* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = std::atan(in[i]);
}

void onePole(Floor& f, const double* in, double* out, std::int64_t n) {
    constexpr double pole = 0.995;
    double y = f.state;
    for (std::int64_t i = 0; i < n; ++i) {
        y = y * pole + in[i] * (1.0 - pole);
        out[i] = y;
    }
    f.state = y;
}

void polynomial(Floor&, const double* in, double* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = in[i];
        const double s = x * x;
        out[i] = (((s * 64.0 - 112.0) * s + 56.0) * s - 7.0) * x;
    }
}

// Runs one floor over the same signal that the class benchmarks use, into a
// separate output vector. The routine is reached through a volatile pointer
// so that it cannot be specialised for the block length or the signal.
void run(benchmark::State& state, Routine routine) {
    const long n = state.range(0);
    std::vector<double> in(n), out(n);
    for (long i = 0; i < n; ++i) in[i] = 0.8 * std::sin(0.0627 * i);
    Routine volatile call = routine;
    Floor f;
    for (auto _ : state) {
        call(f, in.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out.data());
    state.counters["ns/sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

#define PLUSFX_FLOOR(name, routine)                                \
    void name(benchmark::State& state) { run(state, routine); }    \
    BENCHMARK(name)->Arg(64)->Arg(512)

PLUSFX_FLOOR(Floor_Copy, copy);
PLUSFX_FLOOR(Floor_Scale, scale);
PLUSFX_FLOOR(Floor_Atan, arctangent);
PLUSFX_FLOOR(Floor_OnePole, onePole);
PLUSFX_FLOOR(Floor_Poly7, polynomial);

}  // namespace
