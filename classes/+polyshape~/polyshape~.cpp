// +polyshape~: a harmonic waveshaper. Each output sample is a weighted sum of
// the cosine-multiple polynomials T1, T2, T3, T4, T5 and T7 of the input
// sample (T_n(cos t) = cos nt, so a full-scale sinusoid yields its n-th
// harmonic through T_n), divided by the sum of the weights.
//
// Inlet: 0 signal, and numbers, which set the level of T1 as "p1" does.
// Outlet: 0 signal. The processing carries nothing from one sample to the next.

#include "polyshape~.h"
#include "skeleton.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

using namespace plusfx;

t_class* polyshape_class = nullptr;

// The level fields in the order of the polynomials T1, T2, T3, T4, T5, T7.
constexpr std::array<double t_polyshape::*, 6> levelFields{
    &t_polyshape::levelOne,  &t_polyshape::levelTwo,  &t_polyshape::levelThree,
    &t_polyshape::levelFour, &t_polyshape::levelFive, &t_polyshape::levelSeven,
};

void polyshape_clear(t_polyshape* x) {
    store(x->levelOne, 1.0);
    store(x->levelTwo, 0.0);
    store(x->levelThree, 0.0);
    store(x->levelFour, 0.0);
    store(x->levelFive, 0.0);
    store(x->levelSeven, 0.0);
}

void* polyshape_new() {
    auto* x = static_cast<t_polyshape*>(object_alloc(polyshape_class));
    if (!x) return nullptr;
    z_dsp_setup(&x->header, 1);
    outlet_new(x, "signal");
    polyshape_clear(x);
    x->weights64.levels.fill(std::numeric_limits<double>::quiet_NaN());
    x->weightsOlder.levels.fill(std::numeric_limits<double>::quiet_NaN());
    return x;
}

// The setters of the six levels, each in dB, -60 to 0, stored as linear levels.
void polyshape_one(t_polyshape* x, double dB) { store(x->levelOne, decibels_to_linear(dB)); }
void polyshape_two(t_polyshape* x, double dB) { store(x->levelTwo, decibels_to_linear(dB)); }
void polyshape_three(t_polyshape* x, double dB) { store(x->levelThree, decibels_to_linear(dB)); }
void polyshape_four(t_polyshape* x, double dB) { store(x->levelFour, decibels_to_linear(dB)); }
void polyshape_five(t_polyshape* x, double dB) { store(x->levelFive, decibels_to_linear(dB)); }
void polyshape_seven(t_polyshape* x, double dB) { store(x->levelSeven, decibels_to_linear(dB)); }

// The parameter messages, in order of registration: a level out of range,
// or not a number, is reported and ignored.
constexpr Range levelRange{-60.0, 0.0, "value must be >= -60.0dB and <= 0.0dB."};

// How hosts show harmonic N's level: T2 to T7 start off, below -60 dB, the
// lowest level a message gives.
constexpr Face level(const char* symbol, const char* label, bool off) {
    return {.symbol = symbol,
            .label = label,
            .unit = Unit::dB,
            .initial = off ? -60.0 : 0.0,
            .startsBelow = off};
}

constexpr std::array<Parameter<t_polyshape>, 6> polyshape_parameters{{
    {"p1", levelRange, Rejected::ignored, polyshape_one, level("p1", "Harmonic 1 (T1)", false)},
    {"p2", levelRange, Rejected::ignored, polyshape_two, level("p2", "Harmonic 2 (T2)", true)},
    {"p3", levelRange, Rejected::ignored, polyshape_three, level("p3", "Harmonic 3 (T3)", true)},
    {"p4", levelRange, Rejected::ignored, polyshape_four, level("p4", "Harmonic 4 (T4)", true)},
    {"p5", levelRange, Rejected::ignored, polyshape_five, level("p5", "Harmonic 5 (T5)", true)},
    {"p7", levelRange, Rejected::ignored, polyshape_seven, level("p7", "Harmonic 7 (T7)", true)},
}};

[[maybe_unused]] constexpr About polyshape_about{
    .summary = "Harmonic waveshaper: a weighted mix of the Chebyshev polynomials T1 to T5 and T7.",
    .category = Category::waveshaper,
    .picture = "transfer",
};

// A number at the inlet acts exactly as "p1", sentence included.
void polyshape_float(t_polyshape* x, double v) { receive<polyshape_parameters, 0>(x, v); }

void polyshape_assist(t_polyshape*, void*, long kind, long index, char* s) {
    assist(kind, index, s, {{"(signal) Input"}}, {{"(signal) Output"}});
}

// The weight of a level, in the chain's sample precision. The 64-bit chain
// works in double; the older chain narrows the level and forms the exponent
// in single precision, takes the power in double and narrows it.
template <Chain C>
ChainSample<C> polyshape_weight(double level) {
    if constexpr (C == Chain::bits64) {
        return std::pow(10.0, level * 3.0 - 3.0);
    } else {
        const float exponent = static_cast<float>(level) * 3.0f - 3.0f;
        return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
    }
}

// The stored sample: the older chain scales in single precision; the 64-bit
// chain rounds the sum to single, scales in double and rounds again.
template <Chain C>
[[gnu::always_inline]] inline double polyshape_output(ChainSample<C> acc, ChainSample<C> g) {
    if constexpr (C == Chain::bits64)
        return static_cast<float>(static_cast<double>(static_cast<float>(acc)) * g);
    else
        return acc * g;
}

// The cached weights of chain C.
template <Chain C>
Weights<ChainSample<C>>& polyshape_cache(t_polyshape* x) {
    if constexpr (C == Chain::bits64)
        return x->weights64;
    else
        return x->weightsOlder;
}

// Reads the levels again and computes the weights of chain C for them, with
// their sum added in a fixed order, into its cache: out of line, so that a
// call whose levels have not changed keeps none of them.
template <Chain C>
[[gnu::noinline]] void polyshape_derive(t_polyshape* x, Weights<ChainSample<C>>& c) {
    using T = ChainSample<C>;
    for (std::size_t k = 0; k < levelFields.size(); ++k) {
        c.levels[k] = load(x->*levelFields[k]);
        c.w[k] = polyshape_weight<C>(c.levels[k]);
    }
    const T sum = ((((c.w[0] + c.w[1]) + c.w[2]) + c.w[3]) + c.w[4]) + c.w[5];
    c.g = (sum != T(0)) ? T(1) / sum : T(0);
}

// The weights of chain C for the levels at the start of this call: taken
// from the chain's cache when the levels have the bits of those it was
// computed from, else computed again. (A level is never a NaN; the cache's
// NaNs after creation match no level, and a zero of the other sign gives the
// same weights.)
template <Chain C>
PLUSFX_INLINE inline const Weights<ChainSample<C>>& polyshape_weights(t_polyshape* x) {
    Weights<ChainSample<C>>& c = polyshape_cache<C>(x);
    std::uint64_t changed = 0;
#pragma GCC unroll 6
    for (std::size_t k = 0; k < levelFields.size(); ++k)
        changed |= bit_copy<std::uint64_t>(load(x->*levelFields[k])) ^
                   bit_copy<std::uint64_t>(c.levels[k]);
    if (changed != 0) [[unlikely]]
        polyshape_derive<C>(x, c);
    return c;
}

// The weighted sum of the polynomials of one sample v, in precision T: the
// polynomials evaluated in nested form on v^2 and summed in a fixed order,
// each step rounded in T.
template <class T>
[[gnu::always_inline]] inline T polyshape_sum(T v, const std::array<T, 6>& w) {
    const T s = v * v;
    const T t2 = (s + s) - T(1);
    const T t3 = (s * T(4) - T(3)) * v;
    const T t4 = (s * T(8) - T(8)) * s + T(1);
    const T t5 = ((s * T(16) - T(20)) * s + T(5)) * v;
    const T t7 = (((s * T(64) - T(112)) * s + T(56)) * s - T(7)) * v;
    T acc = t2 * w[1] + v * w[0];
    acc = t3 * w[2] + acc;
    acc = t4 * w[3] + acc;
    acc = t5 * w[4] + acc;
    return t7 * w[5] + acc;
}

// Both chains, in the chain's sample precision. The 64-bit chain leaves each
// sum in the output vector and rounds and scales them in a second pass: the
// conversions to single precision are slow, and the two short loops overlap
// better than one long one. Each input sample is read before its output is
// written, so the vectors may be the same.
template <Chain C>
PLUSFX_INLINE inline void polyshape_process(t_polyshape* x, const double* in, double* out,
                                            std::int64_t n) {
    using T = ChainSample<C>;
    if (n <= 0) return;
    const Weights<T>& c = polyshape_weights<C>(x);
    const std::array<T, 6> w = c.w;
    const T g = c.g;
    for (std::int64_t i = 0; i < n; ++i) {
        const T acc = polyshape_sum(static_cast<T>(in[i]), w);
        if constexpr (C == Chain::bits64)
            out[i] = acc;
        else
            out[i] = polyshape_output<C>(acc, g);
    }
    if constexpr (C == Chain::bits64)
        for (std::int64_t i = 0; i < n; ++i) out[i] = polyshape_output<C>(out[i], g);
}

// The routines run in the widest vectors the processor has: the dsp methods
// install them compiled for those (widest_routine).
PLUSFX_INLINE inline void polyshape_perform64(t_polyshape* x, t_object*, double** ins, long,
                                              double** outs, long, long sampleframes, long, void*) {
    polyshape_process<Chain::bits64>(x, ins[0], outs[0], sampleframes);
}

PLUSFX_INLINE inline t_int* polyshape_perform(t_int* w) {
    const auto a = unpack<t_polyshape, 1, 1>(w);
    polyshape_process<Chain::older>(a.x, a.in[0], a.out[0], a.n);
    return a.next;
}

void polyshape_dsp(t_polyshape* x, t_signal** sp, short*) {
    polyshape_clear(x);
    install_older<1, 1>(widest_routine<polyshape_perform>(), x, sp);
}

void polyshape_dsp64(t_polyshape* x, t_object* dsp64, short*, double, long, long) {
    polyshape_clear(x);
    install_64(as_perform64(widest_routine<polyshape_perform64>()), x, dsp64);
}

}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    polyshape_class = register_class<polyshape_parameters>({
        .name = "+polyshape~",
        .create = as_method(polyshape_new),
        .destroy = as_method(z_dsp_free),
        .size = sizeof(t_polyshape),
        .dsp = as_method(polyshape_dsp),
        .dsp64 = as_method(polyshape_dsp64),
        .assist = as_method(polyshape_assist),
        .clear = as_method(polyshape_clear),
        .number = as_method(polyshape_float),
    });
}
