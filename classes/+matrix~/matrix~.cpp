// +matrix~: a stereo matrix between left/right and mid/side, in either
// direction, with a gain on the mid and on the side component.
//
// Inlets: 0 left (or mid) signal, 1 right (or side) signal, 2 "ft2" mid gain,
// 3 "ft3" side gain, 4 "ft4" direction. Outlets: 0 left (or mid), 1 right (or
// side). The processing carries nothing from one sample to the next.

#include "matrix~.h"
#include "skeleton.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

using namespace plusfx;

t_class* matrix_class = nullptr;

void matrix_clear(t_matrix* x) {
    store(x->midGain, 1.0);
    store(x->sideGain, 1.0);
    store(x->direction, 0);
}

void* matrix_new() {
    auto* x = static_cast<t_matrix*>(object_alloc(matrix_class));
    if (!x) return nullptr;
    floatin(x, 4);
    floatin(x, 3);
    floatin(x, 2);
    z_dsp_setup(&x->header, 2);
    outlet_new(x, "signal");
    outlet_new(x, "signal");
    matrix_clear(x);
    return x;
}

// The gain levels in dB, -12 to 12, stored as linear factors.
void matrix_midGain(t_matrix* x, double dB) { store(x->midGain, decibels_to_linear(dB)); }

void matrix_sideGain(t_matrix* x, double dB) { store(x->sideGain, decibels_to_linear(dB)); }

// 0 selects LR>MS, 1 MS>LR, a fraction is dropped; a value that is not a
// number selects LR>MS.
void matrix_direction(t_matrix* x, Offered v) {
    store(x->direction, v ? truncate<std::int32_t>(*v) : 0);
}

// The parameter messages, in order of registration: the gains in dB ignore a
// value out of range, the direction is clamped to 0 or 1 without a sentence.
constexpr Range gainRange{-12.0, 12.0, "value must be >= -12.0dB and <= 12.0dB."};

// The two directions, as hosts and documents name them to musicians.
constexpr Named directions[] = {{0, "L/R→M/S (left/right to mid/side)"},
                                {1, "M/S→L/R (mid/side to left/right)"}};

constexpr std::array<Parameter<t_matrix>, 3> matrix_parameters{{
    {"ft2",
     gainRange,
     Rejected::ignored,
     matrix_midGain,
     {.symbol = "midGain", .label = "Mid gain", .unit = Unit::dB}},
    {"ft3",
     gainRange,
     Rejected::ignored,
     matrix_sideGain,
     {.symbol = "sideGain", .label = "Side gain", .unit = Unit::dB}},
    {"ft4",
     {0.0, 1.0, nullptr},
     Rejected::clamped,
     matrix_direction,
     {.symbol = "direction", .label = "Direction", .kind = Kind::choice, .named = directions}},
}};

[[maybe_unused]] constexpr About matrix_about{
    .summary = "Mid/side matrix, left/right to mid/side or back, with mid and side gains.",
    .category = Category::spatial,
    .channels = 2,
    .picture = "vectorscope",
};

// A number in either signal inlet changes nothing.
void matrix_float(t_matrix* x, double) { proxy_getinlet(&x->header.z_ob); }

void matrix_assist(t_matrix*, void*, long kind, long index, char* s) {
    assist(kind, index, s,
           {{"(signal) Left Input", "(signal) Right Input", "(float) Mid Gain (-12 - 12)",
             "(float) Side Gain (-12 - 12)", "(float) LR>MS, MS>LR (0 or 1)"}},
           {{"(signal) Left Output", "(signal) Right Output"}});
}

// The gains are read once per run of parameterRun samples: eight doubles fill
// whole vector registers, and two loads per eight samples cost next to nothing.
constexpr std::int64_t runLength = parameterRun;

// Whether two vectors of n samples are the same memory or do not overlap: the
// host passes nothing else, and only then may a run read all its inputs before
// it writes its outputs.
bool apart(const double* p, const double* q, std::int64_t n) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto b = reinterpret_cast<std::uintptr_t>(q);
    const auto bytes = static_cast<std::uintptr_t>(n) * sizeof(double);
    return a == b || a + bytes <= b || b + bytes <= a;
}

// Count consecutive samples at the gains given: all inputs of the run are read
// into locals before any output is written, so the compiler keeps the
// arithmetic in whole vectors; outlet 0 is written before outlet 1. Each
// sample's result comes from the same operations in the same order as it
// would alone, the inputs narrowed to the chain's sample precision.
template <Chain C, std::int64_t count>
[[gnu::always_inline]] inline void matrix_run(bool decode, const double* left, const double* right,
                                              double* outLeft, double* outRight, double midGain,
                                              double sideGain) {
    using Narrow = ChainSample<C>;
    std::array<Narrow, count> a, b;
    for (std::int64_t k = 0; k < count; ++k) {
        a[k] = static_cast<Narrow>(left[k]);
        b[k] = static_cast<Narrow>(right[k]);
    }
    if (!decode) {
        for (std::int64_t k = 0; k < count; ++k)
            outLeft[k] = (static_cast<double>(a[k] + b[k]) * midGain) * 0.5;
        for (std::int64_t k = 0; k < count; ++k)
            outRight[k] = (static_cast<double>(a[k] - b[k]) * sideGain) * 0.5;
    } else {
        for (std::int64_t k = 0; k < count; ++k) {
            const double mid = static_cast<double>(a[k]) * midGain;
            outLeft[k] = mid + static_cast<double>(b[k]) * sideGain;
        }
        for (std::int64_t k = 0; k < count; ++k) {
            const double mid = static_cast<double>(a[k]) * midGain;
            outRight[k] = mid - static_cast<double>(b[k]) * sideGain;
        }
    }
}

// Both chains: the direction is read once per block, the gains once per run
// (once per sample in the last samples of a block and whenever the vectors
// overlap in part), and both inputs at an index are read before its outputs
// are written. The loops run in the widest vectors the processor has.
template <Chain C>
void matrix_process(t_matrix* x, const double* left, const double* right, double* outLeft,
                    double* outRight, std::int64_t n) {
    if (n <= 0) return;
    const bool decode = load(x->direction) != 0;
    const bool whole = apart(outLeft, left, n) && apart(outLeft, right, n) &&
                       apart(outRight, left, n) && apart(outRight, right, n) &&
                       apart(outLeft, outRight, n);
    widest([=]() PLUSFX_INLINE {
        std::int64_t i = 0;
        if (whole)
            for (; i + runLength <= n; i += runLength)
                matrix_run<C, runLength>(decode, left + i, right + i, outLeft + i, outRight + i,
                                         load(x->midGain), load(x->sideGain));
        for (; i < n; ++i)
            matrix_run<C, 1>(decode, left + i, right + i, outLeft + i, outRight + i,
                             load(x->midGain), load(x->sideGain));
    });
}

void matrix_perform64(t_matrix* x, t_object*, double** ins, long, double** outs, long,
                      long sampleframes, long, void*) {
    matrix_process<Chain::bits64>(x, ins[0], ins[1], outs[0], outs[1], sampleframes);
}

t_int* matrix_perform(t_int* w) {
    const auto a = unpack<t_matrix, 2, 2>(w);
    matrix_process<Chain::older>(a.x, a.in[0], a.in[1], a.out[0], a.out[1], a.n);
    return a.next;
}

void matrix_dsp(t_matrix* x, t_signal** sp, short*) {
    matrix_clear(x);
    install_older<2, 2>(matrix_perform, x, sp);
}

void matrix_dsp64(t_matrix* x, t_object* dsp64, short*, double, long, long) {
    matrix_clear(x);
    install_64(as_perform64(matrix_perform64), x, dsp64);
}

}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    matrix_class = register_class<matrix_parameters>({
        .name = "+matrix~",
        .create = as_method(matrix_new),
        .destroy = as_method(z_dsp_free),
        .size = sizeof(t_matrix),
        .dsp = as_method(matrix_dsp),
        .dsp64 = as_method(matrix_dsp64),
        .assist = as_method(matrix_assist),
        .clear = as_method(matrix_clear),
        .number = as_method(matrix_float),
    });
}
