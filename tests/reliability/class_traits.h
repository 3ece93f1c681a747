// What the reliability suite knows of each class: its parameter messages with
// the ranges they accept (the class's own rows), and how far its output may
// reach. The fuzz targets, the concurrency and non-finite tests and the soak
// program all judge a class by these traits, so each bound on the output is
// stated once, here, with its reasoning.
#pragma once

#include "class_rows.h"
#include "standin.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace reliability {

using plusfx::standin::Chain;

// A parameter message (numbers into float inlets arrive as their "ftN"
// message) and the values it accepts, both ends included.
using Parameter = plusfx::class_rows::Row;

// Closed interval that an output sample must lie in.
struct Range {
    double lo, hi;
    bool holds(double y) const { return y >= lo && y <= hi; }  // false for NaN
};

// How an output sample's reach depends on the input.
enum class Reach {
    // Output sample i is bounded in terms of the inputs at i alone (the gain
    // or the polynomial may carry state, the magnitude comes from sample i).
    PerSample,
    // Output is bounded whatever the input.
    Always,
};

struct Traits {
    const char* name;
    std::span<const Parameter> parameters;
    Reach reach;
    // The range of an output sample whose inputs have magnitude at most m (for
    // PerSample; ignored for Always), or nothing when the class makes no claim
    // for inputs that large.
    std::optional<Range> (*range)(Chain chain, double m);
};

// Inputs beyond this magnitude may overflow a class's intermediate sums to
// infinity; no claim is made for their output samples.
constexpr double hugeInput = 1e300;

namespace detail {

// The linear factor of the largest level a class's message takes, in dB.
inline double largestGain(const char* className, const char* message) {
    return std::pow(10.0, plusfx::class_rows::rowOf(className, message).upper / 20);
}

// Mid/side matrix: each output is a sum of two inputs times gains of at most
// the largest mid or side gain (10^(12/20) = 3.9811), halved when encoding:
// |y| <= 2 * 3.9811 * m.
// The older chain narrows the inputs to single precision, so beyond the
// single range it makes no claim; below it a subnormal input may round up to
// the next single (1e-45 to 1.4e-45), and the single products round to
// whole steps of the smallest single, which the bound takes in.
inline std::optional<Range> matrix(Chain chain, double m) {
    if (!(m <= 1e30)) return std::nullopt;
    if (chain == Chain::Older) m = std::fmax(m, static_cast<float>(m)) + 2 * 0x1p-149;
    const double gain = std::max(largestGain("+matrix~", "ft2"), largestGain("+matrix~", "ft3"));
    const double r = 2 * gain * m * (1 + 1e-6);
    return Range{-r, r};
}

// T7 at y >= 1, the largest of T1..T7 there (T_n(y) = cosh(n acosh y) grows
// with n).
inline double t7(double y) {
    const double s = y * y;
    return (((64 * s - 112) * s + 56) * s - 7) * y;
}

// Harmonic waveshaper: the output is the weighted mean of T1..T5, T7 of the
// input (non-negative weights, divided by their sum), so it lies within the
// largest |T_n(x)|: 1 for |x| <= 1, T7(|x|) beyond. Single-precision
// evaluation of the nested polynomials adds at most some 1e-5; beyond 100 the
// single-precision sum may overflow, and no claim is made.
inline std::optional<Range> polyshape(Chain, double m) {
    if (!(m <= 100)) return std::nullopt;
    const double r = (m <= 1 ? 1.0 : t7(m)) * (1 + 1e-3);
    return Range{-r, r};
}

// Compressor/expander: y = makeup * g * x. The makeup factor is at most that
// of the largest makeup gain (10^(60/20) = 1000); g is a mean of gain-table entries, which are at
// most 1 plus the knee's rise above 0 dB (0.75 * |1 - ratio| * knee <= 6.75 dB, a factor 2.18). 10
// leaves room and still catches a gain gone infinite or not a number.
inline std::optional<Range> compand(Chain, double m) {
    if (!(m <= hugeInput)) return std::nullopt;
    const double r = largestGain("+compand~", "makeupGain") * 10 * m;
    return Range{-r, r};
}

// Pitch-shifting delay: every ring entry is atan(e) + 1e-6, within
// pi/2 + 1e-6. A head interpolates four entries with Catmull-Rom weights
// whose absolute sum is at most 1.25 (at t = 0.5), and the output is half
// the sum of the two heads weighted by window entries + 1, whose sum is 2
// within two table steps (2^-17).
inline std::optional<Range> tapewarp(Chain, double) {
    const double r =
        0.5 * (2 + 0x1p-16) * 1.25 * (std::numbers::pi / 2 + 9.999999974752427e-7) * (1 + 1e-9);
    return Range{-r, r};
}

// Bit-depth reducer: every output is q * K for a 32-bit integer q, K the
// double nearest 2^-31: -1 - 2^-31 up to 1.0 after rounding.
inline std::optional<Range> decimate(Chain, double) { return Range{-1.0000000004656613, 1.0}; }

}  // namespace detail

inline const std::vector<Traits>& allTraits() {
    static const std::vector<Traits> all{
        {"+tapewarp~", plusfx::class_rows::tapewarp, Reach::Always, detail::tapewarp},
        {"+compand~", plusfx::class_rows::compand, Reach::PerSample, detail::compand},
        {"+polyshape~", plusfx::class_rows::polyshape, Reach::PerSample, detail::polyshape},
        {"+decimate~", plusfx::class_rows::decimate, Reach::Always, detail::decimate},
        {"+matrix~", plusfx::class_rows::matrix, Reach::PerSample, detail::matrix},
    };
    return all;
}

namespace detail {
// A class without a bound of its own above is held to finite output.
inline std::optional<Range> finite(Chain, double) {
    return Range{-std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
}
}  // namespace detail

// The class's traits; a class the list above does not name gets its rows and
// the bound that its output stays finite. Called before any thread of a test
// starts.
inline const Traits* traitsOf(std::string_view className) {
    for (const Traits& t : allTraits())
        if (className == t.name) return &t;
    static std::deque<Traits> others;  // addresses that stay put as it grows
    for (const Traits& t : others)
        if (className == t.name) return &t;
    const plusfx::class_rows::Class* c = plusfx::class_rows::classOf(className);
    if (!c) return nullptr;
    others.push_back({c->name, c->rows, Reach::Always, detail::finite});
    return &others.back();
}

// The range output sample i must lie in, given the inputs at i (one vector
// per signal inlet), or nothing when the class makes no claim for it.
inline std::optional<Range> claim(const Traits& t, Chain chain, const double* const* in, int ins,
                                  long i) {
    double m = 0;  // the largest magnitude, or not a number when any input is
    for (int k = 0; k < ins; ++k) {
        const double a = std::fabs(in[k][i]);
        if (a > m || std::isnan(a)) m = a;
    }
    return t.range(chain, t.reach == Reach::PerSample ? m : 0.0);
}

// An output sample outside the class's range.
struct Outside {
    int outlet;
    long index;
    double value;
    Range range;
};

// The first output sample of the block just run on the instance (its output
// vectors, n samples) that lies outside the range the inputs allow.
inline std::optional<Outside> firstOutside(const Traits& t, Chain chain,
                                           plusfx::standin::Instance& x, const double* const* in,
                                           long n) {
    for (long i = 0; i < n; ++i) {
        const std::optional<Range> r = claim(t, chain, in, x.signalInlets(), i);
        if (!r) continue;
        for (int k = 0; k < x.signalOutlets(); ++k)
            if (!r->holds(x.outputVector(k)[i])) return Outside{k, i, x.outputVector(k)[i], *r};
    }
    return std::nullopt;
}

}  // namespace reliability
