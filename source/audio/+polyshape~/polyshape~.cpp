// +polyshape~: a harmonic waveshaper. Each output sample is a weighted sum of
// the cosine-multiple polynomials T1, T2, T3, T4, T5 and T7 of the input
// sample (T_n(cos t) = cos nt, so a full-scale sinusoid yields its n-th
// harmonic through T_n), divided by the sum of the weights.
//
// Inlet: 0 signal, and numbers, which set the level of T1 as "p1" does.
// Outlet: 0 signal. The processing carries nothing from one sample to the next.

#include "skeleton.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace {

using namespace plusfx;

// The weights of one chain, in its precision T, and the normaliser 1 / (sum of
// the weights), or 0 for a zero sum; `levels` holds the six levels they were
// computed from, NaN before the first computation so that it matches none.
template <class T>
struct Weights {
    std::array<double, 6> levels;
    std::array<T, 6> w;
    T g;
};

// Each level is linear, 10^(dB/20) for a level message of -60..0 dB, so it is
// 0.001..1, or 0 for an order left at its default. The processing routine maps
// it once more, to the weight 10^(3 * level - 3).
struct t_polyshape {
    t_pxobject header;
    double levelOne;    // level of T1; 1.0
    double levelTwo;    // level of T2; 0.0
    double levelThree;  // level of T3; 0.0
    double levelFour;   // level of T4; 0.0
    double levelFive;   // level of T5; 0.0
    double levelSeven;  // level of T7; 0.0
    // Kept by the processing routines alone, after the levels: the weights of
    // each chain with the levels they were computed from, so that the powers
    // are taken again only when a level has changed.
    Weights<double> weights64;
    Weights<float> weightsOlder;
};
static_assert(offsetof(t_polyshape, header) == 0);
static_assert(offsetof(t_polyshape, levelOne) == sizeof(t_pxobject));
static_assert(offsetof(t_polyshape, levelSeven) == sizeof(t_pxobject) + 5 * sizeof(double));
static_assert(offsetof(t_polyshape, weights64) > offsetof(t_polyshape, levelSeven));
static_assert(std::is_standard_layout_v<t_polyshape>);

t_class* polyshape_class = nullptr;

// Every level message takes -60 to 0 dB.
constexpr Range levelRange{-60.0, 0.0, "value must be >= -60.0dB and <= 0.0dB."};

// The levels, in order of the polynomials and of registration: the message
// that sets each, its field and its default.
struct Level {
    const char* message;
    double t_polyshape::*field;
    double byDefault;
};

constexpr std::array<Level, 6> levels{{
    {"p1", &t_polyshape::levelOne, 1.0},
    {"p2", &t_polyshape::levelTwo, 0.0},
    {"p3", &t_polyshape::levelThree, 0.0},
    {"p4", &t_polyshape::levelFour, 0.0},
    {"p5", &t_polyshape::levelFive, 0.0},
    {"p7", &t_polyshape::levelSeven, 0.0},
}};

void polyshape_clear(t_polyshape* x) {
    for (const Level& l : levels) store(x->*l.field, l.byDefault);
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

// The setter of level K: a level in dB, -60 to 0; out of range, or not a
// number, it is reported and ignored.
template <std::size_t K>
void polyshape_level(t_polyshape* x, double d) {
    if (accept(d, levelRange)) store(x->*levels[K].field, std::pow(10.0, d * 0.05));
}

// The handlers by name: "float" acts exactly as "p1".
constexpr auto& polyshape_one = polyshape_level<0>;
constexpr auto& polyshape_two = polyshape_level<1>;
constexpr auto& polyshape_three = polyshape_level<2>;
constexpr auto& polyshape_four = polyshape_level<3>;
constexpr auto& polyshape_five = polyshape_level<4>;
constexpr auto& polyshape_seven = polyshape_level<5>;
constexpr auto& polyshape_float = polyshape_one;

void polyshape_assist(t_polyshape*, void*, long kind, long index, char* s) {
    assist(kind, index, s, {{"(signal) Input"}}, {{"(signal) Output"}});
}

// The weight of a level, in the chain's precision T. The 64-bit chain works
// in double; the older chain narrows the level and forms the exponent in
// single precision, takes the power in double and narrows it.
template <class T>
T polyshape_weight(double level) {
    if constexpr (std::is_same_v<T, double>) {
        return std::pow(10.0, level * 3.0 - 3.0);
    } else {
        const float exponent = static_cast<float>(level) * 3.0f - 3.0f;
        return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
    }
}

// The stored sample: the older chain scales in single precision; the 64-bit
// chain rounds the sum to single, scales in double and rounds again.
template <class T>
double polyshape_output(T acc, T g) {
    if constexpr (std::is_same_v<T, double>)
        return static_cast<float>(static_cast<double>(static_cast<float>(acc)) * g);
    else
        return acc * g;
}

// The cached weights of chain T.
template <class T>
Weights<T>& polyshape_cache(t_polyshape* x) {
    if constexpr (std::is_same_v<T, double>)
        return x->weights64;
    else
        return x->weightsOlder;
}

// The weights of chain T for the levels read at the start of this call: taken
// from the chain's cache when the levels are those it was computed from, else
// computed, with their sum added in a fixed order, and cached.
template <class T>
const Weights<T>& polyshape_weights(t_polyshape* x) {
    Weights<T>& c = polyshape_cache<T>(x);
    std::array<double, levels.size()> now;
    bool same = true;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        now[k] = load(x->*levels[k].field);
        same = same && now[k] == c.levels[k];
    }
    if (same) return c;
    for (std::size_t k = 0; k < levels.size(); ++k) c.w[k] = polyshape_weight<T>(now[k]);
    const T sum = ((((c.w[0] + c.w[1]) + c.w[2]) + c.w[3]) + c.w[4]) + c.w[5];
    c.g = (sum != T(0)) ? T(1) / sum : T(0);
    c.levels = now;
    return c;
}

// Both chains, in precision T: per sample the polynomials are evaluated in
// nested form on x^2 and summed in a fixed order, each step rounded in T. The
// 64-bit chain leaves each sum in the output vector and rounds and scales them
// in a second pass: the conversions to single precision are slow, and the two
// short loops overlap better than one long one. Each input sample is read
// before its output is written, so the vectors may be the same.
template <class T>
void polyshape_process(t_polyshape* x, const double* in, double* out, std::int64_t n) {
    if (n <= 0) return;
    const Weights<T>& c = polyshape_weights<T>(x);
    const T w1 = c.w[0], w2 = c.w[1], w3 = c.w[2], w4 = c.w[3], w5 = c.w[4], w7 = c.w[5];
    const T g = c.g;
    for (std::int64_t i = 0; i < n; ++i) {
        const T v = static_cast<T>(in[i]);
        const T s = v * v;
        const T t2 = (s + s) - T(1);
        const T t3 = (s * T(4) - T(3)) * v;
        const T t4 = (s * T(8) - T(8)) * s + T(1);
        const T t5 = ((s * T(16) - T(20)) * s + T(5)) * v;
        const T t7 = (((s * T(64) - T(112)) * s + T(56)) * s - T(7)) * v;
        T acc = t2 * w2 + v * w1;
        acc = t3 * w3 + acc;
        acc = t4 * w4 + acc;
        acc = t5 * w5 + acc;
        acc = t7 * w7 + acc;
        if constexpr (std::is_same_v<T, double>)
            out[i] = acc;
        else
            out[i] = polyshape_output<T>(acc, g);
    }
    if constexpr (std::is_same_v<T, double>)
        for (std::int64_t i = 0; i < n; ++i) out[i] = polyshape_output<T>(out[i], g);
}

void polyshape_perform64(t_polyshape* x, t_object*, double** ins, long, double** outs, long,
                         long sampleframes, long, void*) {
    polyshape_process<double>(x, ins[0], outs[0], sampleframes);
}

t_int* polyshape_perform(t_int* w) {
    const auto a = unpack<t_polyshape, 1, 1>(w);
    polyshape_process<float>(a.x, a.in[0], a.out[0], a.n);
    return a.next;
}

void polyshape_dsp(t_polyshape* x, t_signal** sp, short*) {
    polyshape_clear(x);
    install_older<1, 1>(polyshape_perform, x, sp);
}

void polyshape_dsp64(t_polyshape* x, t_object* dsp64, short*, double, long, long) {
    polyshape_clear(x);
    install_64(as_perform64(polyshape_perform64), x, dsp64);
}

}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    polyshape_class = register_class({
        .name = "+polyshape~",
        .create = as_method(polyshape_new),
        .destroy = as_method(z_dsp_free),
        .size = sizeof(t_polyshape),
        .dsp = as_method(polyshape_dsp),
        .dsp64 = as_method(polyshape_dsp64),
        .assist = as_method(polyshape_assist),
        .clear = as_method(polyshape_clear),
        .number = as_method(polyshape_float),
        .parameters = {{levels[0].message, as_method(polyshape_one)},
                       {levels[1].message, as_method(polyshape_two)},
                       {levels[2].message, as_method(polyshape_three)},
                       {levels[3].message, as_method(polyshape_four)},
                       {levels[4].message, as_method(polyshape_five)},
                       {levels[5].message, as_method(polyshape_seven)}},
    });
}
