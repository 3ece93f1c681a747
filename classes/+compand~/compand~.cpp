// +compand~: a mono compressor/expander. A level detector (peak, or RMS over
// a 64-sample window) drives a multiplicative attack/release envelope; the
// envelope is looked up in an 8192-entry gain-curve table built from ratio,
// threshold and soft knee, and the gain is smoothed from sample to sample and
// applied to the input together with a makeup gain.
//
// A ratio of at most 1 compresses the levels above the threshold; a ratio
// above 1 expands the levels below it.
//
// Inlets: 0 signal, 1 "ft1" ratio, 2 "ft2" threshold. Outlet: 0 signal.
// Level detection, envelope and gain curve work in single precision, the
// output multiplication in double, alike in both chains.
//
// The doubled prefix of compand_compInitGainTable, compand_compPeakDetect and
// compand_compRMSDetect, and the underscore of compand_rms_detect, are the
// names the class's design gives these routines; they stay as it spells them.

#include "compand~.h"
#include "skeleton.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

namespace {

using namespace plusfx;

t_class* compand_class = nullptr;

// The lowest envelope, 1e-5 (-100 dB): where a level below it sets the
// envelope, and where a falling envelope stops.
constexpr float envelopeFloor = 1e-5f;

// The factor that turns decibels into a power of ten, in single precision;
// where a step works in double it is this value widened.
constexpr float twentieth = 0.05f;

// The step between the levels of two gain-table entries, 1 / 8192, and the
// position of the last entry, 8191, where an envelope of 1 reads the table.
constexpr float gainStep = 1.0f / static_cast<float>(gainEntries);
constexpr double lastGainPosition = static_cast<double>(gainEntries - 1);
static_assert(gainStep == 0x1p-13f);

// sqrtTable entry j holds sqrt(j) * rootStep; rootStep is 1 / 256, one over
// the root of the entry count, so that the last entries come near 1.
constexpr double rootStep = 0x1p-8;
static_assert(rootStep * rootStep * static_cast<double>(rootEntries) == 1.0);

// The two envelope times: each sets a time and the per-sample factor that
// moves the envelope by 20 dB in that time, base^(1 / (time * sampleRate)).
struct Time {
    float t_compand::*time;
    float t_compand::*coefficient;
    double base;  // 10 to rise, 0.1 (the single-precision value, widened) to fall
    float byDefault;
};

constexpr Time attackStep{&t_compand::attackTime, &t_compand::attackCoef, 10.0, 0.02f};
constexpr Time releaseStep{&t_compand::releaseTime, &t_compand::releaseCoef,
                           static_cast<double>(0.1f), 0.5f};

// ---------------------------------------------------------------------------
// Gain curve.

// 10^(db / 20), the exponent formed in single precision.
float compand_linear(float db) {
    return static_cast<float>(std::pow(10.0, static_cast<double>(db * twentieth)));
}

// 20 log10 of a linear level, in double, rounded to single.
float compand_decibels(double level) { return static_cast<float>(20.0 * std::log10(level)); }

// Rebuilds every entry from the ratio, threshold and knee fields. The audio
// thread may read the table meanwhile, half old and half new.
void compand_compInitGainTable(t_compand* x) {
    const float ratio = load(x->ratio);
    const float threshold = load(x->thresholdDb);
    const float knee = load(x->kneeAmount);
    const float lower = load(x->kneeLower);
    const float upper = load(x->kneeUpper);
    const float lowerDb = load(x->kneeLowerDb);
    const bool compress = 1.0f >= ratio;
    const float upperDb = compress ? 0.0f : compand_decibels(upper);
    float* table = x->gainTable;
    for (std::int64_t i = 1; i <= gainEntries; ++i) {
        const float b = static_cast<float>(i) * gainStep;
        float entry = 1.0f;
        if (compress && !(lower >= b)) {
            // Above the threshold the output moves `ratio` dB per dB; inside
            // the knee that line is ramped in from 0 at its lower bound.
            const float e = compand_decibels(b);
            float g = (1.0f - ratio) * (threshold - e);
            if (b > lower && upper >= b) g = ((e - lowerDb) / (knee * 12.0f)) * g;
            entry = compand_linear(g);
        } else if (!compress && !(b > upper)) {
            // Below the threshold likewise; inside the knee the line is ramped
            // out to 0 at its upper bound.
            const float e = compand_decibels(b);
            float g = (ratio - 1.0f) * (e - threshold);
            if (b > lower) g = g * ((upperDb - e) / (knee * 12.0f));
            entry = compand_linear(g);
        }
        store(table[i - 1], entry);
    }
}

// Sets the knee bounds around the stored threshold c (dB), 6 * kneeAmount dB
// above it and 12 * kneeAmount dB below the upper bound, and re-derives the
// stored threshold from its linear value.
void compand_kneeUpdate(t_compand* x) {
    const float c = load(x->thresholdDb);
    const float k = load(x->kneeAmount);
    const float linear = compand_linear(c);
    float upper = linear, lower = linear;
    if (k != 0.0f) {
        upper = compand_linear(c + 6.0f * k);
        // 12 * k dB below the upper bound, formed in double.
        const double db =
            static_cast<double>(-12.0f * k) + 20.0 * std::log10(static_cast<double>(upper));
        lower = static_cast<float>(std::pow(10.0, db * static_cast<double>(twentieth)));
    }
    store(x->kneeUpper, upper);
    store(x->kneeLower, lower);
    store(x->thresholdDb, compand_decibels(linear));
    store(x->kneeLowerDb, compand_decibels(lower));
}

// What a change of the stored parameters recomputes. The knee bounds (and the
// threshold they re-derive) follow the threshold and knee messages alone: the
// bounds that clear sets, 0.009999999 and 0.01, are not those the default
// threshold would give, and a ratio message leaves them as they are.
enum class Derived { table, kneeAndTable };

// The one place where the values derived from ratio, threshold and knee are
// computed; every setter of those and clear call it.
void compand_derive(t_compand* x, Derived what) {
    if (what == Derived::kneeAndTable) compand_kneeUpdate(x);
    compand_compInitGainTable(x);
}

// ---------------------------------------------------------------------------
// Level detectors.

// |s|; a level of -0 would take the same steps as 0, so the sign is cleared
// as one operation rather than tested.
PLUSFX_INLINE inline float compand_compPeakDetect(float s) { return std::fabs(s); }

// The RMS detector's ring and tables, and its running sum and ring position
// as the engine carries them: written to the record at the end of each run
// (where clear and the tests read them), and compared with it only at the
// start of the next (compand_current).
struct Detector {
    float* window;  // rmsWindow
    const float* roots;  // sqrtTable
    std::int64_t length;  // rmsWindowLength
    float scale;  // rmsScale
    float sum;  // rmsSum as last written
    std::int64_t index;  // rmsIndex as last written
};

// The RMS of the last rmsWindowLength samples, quantised in the squared
// domain to the steps of sqrtTable; advances the ring and its running sum.
PLUSFX_INLINE inline float compand_compRMSDetect(Detector& d, float s) {
    // An index outside the ring (or below 0) starts it again; one unsigned
    // comparison tests both.
    std::int64_t i = d.index;
    if (static_cast<std::uint64_t>(i) >= static_cast<std::uint64_t>(d.length)) i = 0;
    float q = s * s;
    const float before = d.sum - load(d.window[i]);
    float sum = before + q;
    // The sum is never recomputed from the ring, so it must stay a number: a
    // sample that is infinite or not a number, or squares beyond single
    // precision, enter the ring as a full-scale square.
    if (!(std::fabs(sum) <= FLT_MAX)) [[unlikely]] {
        q = 1.0f;
        sum = before + q;
    }
    d.sum = sum;
    d.index = i + 1;
    store(d.window[i], q);
    // Truncated toward zero and limited to the table: inside +-65536 the
    // plain conversion, with a negative index raised to 0; beyond, the
    // bound on its side (the sum is a number).
    const float scaled = sum * d.scale;
    // The conversion is to the width of an address, which needs no widening
    // before the table read.
    std::int64_t j;
    if (std::fabs(scaled) < static_cast<float>(rootEntries)) [[likely]] {
        j = static_cast<std::int64_t>(scaled);
        j = j < 0 ? 0 : j;
    } else {
        j = scaled > 0.0f ? rootEntries - 1 : 0;
    }
    return d.roots[j];
}

// ---------------------------------------------------------------------------
// Object, reset and parameters.

float compand_coefficient(const Time& t, float seconds, float sampleRate) {
    return static_cast<float>(std::pow(t.base, static_cast<double>(1.0f / (seconds * sampleRate))));
}

void compand_clear(t_compand* x) {
    const float sampleRate = load(x->sampleRate);
    const float lastRoot = static_cast<float>(rootEntries - 1);
    store(x->rmsScale, lastRoot / static_cast<float>(x->rmsWindowLength));
    store(x->rmsSum, 0.0f);
    store(x->rmsIndex, 0);
    fill(x->rmsWindow, x->rmsWindowLength, 0.0f);
    store(x->kneeLower, 0.009999999f);
    store(x->kneeUpper, 0.01f);
    store(x->kneeLowerDb, -40.0f);
    store(x->envelopeFall, envelopeFloor);
    store(x->envelopeRise, envelopeFloor);
    for (const Time& t : {attackStep, releaseStep}) {
        store(x->*t.time, t.byDefault);
        store(x->*t.coefficient, compand_coefficient(t, t.byDefault, sampleRate));
    }
    store(x->smoothedGain, 1.0f);
    store(x->ratio, static_cast<float>(13.0 / 14.0));
    store(x->detectMode, 0);
    store(x->thresholdDb, -40.0f);
    store(x->kneeAmount, 0.0f);
    store(x->makeupFactor, 1.0f);
    compand_derive(x, Derived::table);
}
static_assert(0.009999999f < 0.01f);

void compand_free(t_compand* x) {
    z_dsp_free(&x->header);
    release(x->gainTable);
    release(x->rmsWindow);
    release(x->sqrtTable);
}

// Without all three buffers there is no instance: what was taken is given
// back (object_free runs compand_free) and no record is returned.
void* compand_new() {
    auto* x = static_cast<t_compand*>(object_alloc(compand_class));
    if (!x) return nullptr;
    floatin(x, 2);
    floatin(x, 1);
    z_dsp_setup(&x->header, 1);
    outlet_new(x, "signal");
    x->rmsWindowLength = windowLength;
    x->rmsWindow = allocate<float>(windowLength);
    if (x->rmsWindow) x->sqrtTable = allocate<float>(rootEntries);
    if (x->sqrtTable) {
        for (std::int64_t j = 0; j < rootEntries; ++j)
            x->sqrtTable[j] = static_cast<float>(
                std::sqrt(static_cast<double>(static_cast<float>(j))) * rootStep);
        x->gainTable = allocate<float>(gainEntries);
    }
    if (!x->gainTable) {
        object_free(x);
        return nullptr;
    }
    compand_clear(x);
    return x;
}

// Ratio 0.01..10, clamped to the bound passed; a value that is not a number
// is ignored.
void compand_ratio(t_compand* x, Offered ratio) {
    if (!ratio) return;
    store(x->ratio, static_cast<float>(*ratio));
    compand_derive(x, Derived::table);
}

// Threshold -96..0 dB. Rejected, the stored threshold stays and the knee and
// table are recomputed from it all the same.
void compand_threshold(t_compand* x, Offered dB) {
    if (dB) store(x->thresholdDb, static_cast<float>(*dB));
    compand_derive(x, Derived::kneeAndTable);
}

// An envelope time in ms, stored in seconds; rejected, the stored time stays.
// Either way its factor is recomputed at the current sample rate.
void compand_setTime(t_compand* x, const Time& t, Offered ms) {
    if (ms) store(x->*t.time, static_cast<float>(*ms / 1000.0));
    store(x->*t.coefficient, compand_coefficient(t, load(x->*t.time), load(x->sampleRate)));
}

void compand_attack(t_compand* x, Offered ms) { compand_setTime(x, attackStep, ms); }

void compand_release(t_compand* x, Offered ms) { compand_setTime(x, releaseStep, ms); }

// Soft knee 0..1. Rejected, the stored knee stays; either way the knee and
// the table are recomputed around the stored threshold.
void compand_softKnee(t_compand* x, Offered knee) {
    if (knee) store(x->kneeAmount, static_cast<float>(*knee));
    compand_derive(x, Derived::kneeAndTable);
}

// Makeup gain 0..60 dB, stored as a linear factor.
void compand_makeupGain(t_compand* x, double dB) {
    store(x->makeupFactor, static_cast<float>(std::pow(10.0, dB * static_cast<double>(twentieth))));
}

// 1 selects the RMS detector, anything from 0 below 1 the peak detector;
// other values keep the mode. The chosen mode is posted every time.
void compand_rms_detect(t_compand* x, Offered mode) {
    if (mode) store(x->detectMode, truncate<std::int32_t>(*mode));
    announce(load(x->detectMode) == 1 ? "RMS Level Detect Mode." : "Peak Level Detect Mode.");
}

// The two level detectors, as hosts name them.
constexpr Named detectors[] = {{0, "Peak"}, {1, "RMS"}};

// The parameter messages, in order of registration; rmsDetect keeps a value
// out of range without a sentence.
constexpr std::array<Parameter<t_compand>, 7> compand_parameters{{
    // sic: the product's own text (no full stop)
    {"ft1",
     {0.01, 10.0, "ratio value must be >= 0.01 and <= 10.0"},
     Rejected::clamped,
     compand_ratio,
     {.symbol = "ratio",
      .label = "Ratio",
      .initial = 13.0 / 14.0,
      .logarithmic = true,
      .rebuilds = true}},
    {"ft2",
     {-96.0, 0.0, "threshold value must be >= -96.0dB and <= 0.0dB."},
     Rejected::kept,
     compand_threshold,
     {.symbol = "threshold",
      .label = "Threshold",
      .unit = Unit::dB,
      .initial = -40,
      .rebuilds = true}},
    {"attack",
     {1.0, 100.0, "attack value must be >= 1.0ms and <= 100.0ms."},
     Rejected::kept,
     compand_attack,
     {.symbol = "attack", .label = "Attack", .unit = Unit::ms, .initial = 20}},
    // sic: the product's own text ("100ms", not "100.0ms")
    {"release",
     {100.0, 2000.0, "release value must be >= 100ms and <= 2000.0ms."},
     Rejected::kept,
     compand_release,
     {.symbol = "release", .label = "Release", .unit = Unit::ms, .initial = 500}},
    {"softKnee",
     {0.0, 1.0, "softKnee value must be >= 0.0 and <= 1.0."},
     Rejected::kept,
     compand_softKnee,
     {.symbol = "softKnee", .label = "Soft knee", .rebuilds = true}},
    {"makeupGain",
     {0.0, 60.0, "makeupGain value must be >= 0.0dB and <= 60.0dB."},
     Rejected::ignored,
     compand_makeupGain,
     {.symbol = "makeupGain", .label = "Makeup gain", .unit = Unit::dB}},
    {"rmsDetect",
     {0.0, 1.0, nullptr},
     Rejected::kept,
     compand_rms_detect,
     {.symbol = "rmsDetect", .label = "Detector", .kind = Kind::toggle, .named = detectors}},
}};

[[maybe_unused]] constexpr About compand_about{
    .summary =
        "Compressor/expander with peak or RMS detection, soft knee and makeup gain: a "
        "ratio of at most 1 compresses above the threshold, above 1 expands below it.",
    .category = Category::compressor,
    .picture = "curve",
};

// A number in the signal inlet changes nothing.
void compand_float(t_compand*, double) {}

void compand_assist(t_compand*, void*, long kind, long index, char* s) {
    assist(kind, index, s,
           {{"(signal) Input", "(float) Ratio (0.01 - 10.0)", "(float) Threshold (-96 - 0)"}},
           {{"(signal) Output"}});
}

// ---------------------------------------------------------------------------
// Engine.

// The detector mode, the envelope factors and the makeup gain are read once
// at the start of each run of parameterRun samples; so are the smoothed gain
// and the RMS detector's state, which the engine carries in locals and
// writes at the end of each run: the record holds them as of the last run,
// which is all that clear and the next run's comparison need.
constexpr std::int64_t runLength = parameterRun;

// Whether two values of four or eight bytes have the same bits: one integer
// comparison, where a floating-point one would also test for unordered
// operands. A field read back whose bits differ from the engine's own is
// taken, which is right whether or not its value compares equal.
template <class T>
PLUSFX_INLINE inline bool compand_sameBits(T a, T b) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    return bit_copy<Bits>(a) == bit_copy<Bits>(b);
}

// A field as the engine last wrote it, unless clear has written it since.
// Comparing the two, instead of taking the field's, keeps the delay of
// reading back a fresh store off the serial path from one sample to the
// next (the comparison only steers a branch).
template <class T>
PLUSFX_INLINE inline T compand_current(const T& field, T own) {
    const T stored = load(field);
    if (!compand_sameBits(stored, own)) [[unlikely]]
        return stored;
    return own;
}

// What the engine carries from sample to sample: the envelope and the
// smoothed gain.
struct Engine {
    float fall, rise;  // the envelope going into the fall and the rise step
    float gain;  // smoothedGain as last written
};

// One envelope step: the envelope carried to the next sample, and where the
// gain table is read for this one (0..1).
struct EnvelopeStep {
    float envelope;
    float position;
};

// `fall` and `rise` are the carried envelope moved by one release and one
// attack step; `level` is the detector's, at most 1. With release times
// tens of times the attack times, the envelope falls on most samples: that
// case is laid out on the straight path, the others jump.
PLUSFX_INLINE inline EnvelopeStep compand_envelopeStep(float fall, float rise, float level) {
    if (fall > level) [[likely]] {
        // Falling; the envelope stops at the floor, so that a long silence
        // neither sinks it into subnormal numbers nor, where those are
        // flushed, to 0, from which the multiplicative rise never leaves.
        return {fall < envelopeFloor ? envelopeFloor : fall, fall};
    }
    if (level > rise) return {rise, rise};
    if (level < envelopeFloor) return {envelopeFloor, level};
    return {level, level};
}

// Whether a run's table positions are known to lie in the table, so that
// they convert plainly: an envelope (both fields the same) from the floor to
// 1, a release factor from 0 to 1 and an attack factor from 1 up, finite.
// Each envelope step then keeps the envelope in that range, and the position
// (the fallen or risen envelope, or the level) between -0 and 1.
PLUSFX_INLINE inline bool compand_bounded(const Engine& e, float releaseCoef, float attackCoef) {
    return e.fall == e.rise && e.fall >= envelopeFloor && e.fall <= 1.0f && releaseCoef >= 0.0f &&
           releaseCoef <= 1.0f && attackCoef >= 1.0f && attackCoef <= FLT_MAX;
}

// The smoothed gain: the gain table read at `position` (0..1), interpolated
// between neighbouring entries, averaged with the previous gain.
// Bounded, the position is known to lie in the table.
//
// The mean is the interpolated entry halved in double plus the previous gain
// halved in single precision, rounded to single. Halving is exact in both
// precisions for every gain the table gives (its entries lie between
// 10^(-705/20), about 2^-117, and 1, far from the subnormal numbers), so the
// same value is formed as (entry + gain) * 0.5 in double: the same bits with
// one operation fewer, one step less between the lookup and the gain, and
// the gain's widening shared with the output.
template <bool Bounded>
PLUSFX_INLINE inline float compand_lookup(const float* table, float position, float gain) {
    const double p = static_cast<double>(position) * lastGainPosition;
    // The plain conversion where it is defined, which is every position
    // inside the table (and its mirror image, where it gives the same).
    const std::int64_t k = Bounded || std::fabs(p) < lastGainPosition ? static_cast<std::int64_t>(p)
                                                                      : truncate<std::int64_t>(p);
    if (k >= gainEntries - 1) [[unlikely]]
        return gain * 0.5f + load(table[gainEntries - 1]) * 0.5f;
    const double f = p - static_cast<double>(k);
    const float t0 = load(table[k]);
    const float d = load(table[k + 1]) - t0;
    const double entry = static_cast<double>(d) * f + static_cast<double>(t0);
    return static_cast<float>((entry + static_cast<double>(gain)) * 0.5);
}

// The peak level of a sample, limited to full scale; so is a sample that is
// not a number, which keeps the envelope and the lookup in range.
PLUSFX_INLINE inline float compand_peakLevel(double sample) {
    const float level = compand_compPeakDetect(static_cast<float>(sample));
    return level < 1.0f ? level : 1.0f;
}

// A run of `n` samples from `in` to `out` with one detector. Per sample: the
// level, the envelope step, the table lookup with the one-pole smoothing of
// the gain (coefficient 0.5), and the output. The peak levels, which depend
// on their own sample alone, are formed for the whole run first, side by
// side. Each input sample is read before its output sample is written.
template <bool Rms, bool Bounded>
PLUSFX_INLINE inline void compand_run(t_compand* x, Engine& e, Detector& detector, const double* in,
                                      double* out, std::int64_t n, float releaseCoef,
                                      float attackCoef, double makeup) {
    alignas(32) float peaks[runLength];
    if constexpr (!Rms) {
#pragma GCC unroll 1
        for (std::int64_t k = 0; k < n; ++k) peaks[k] = compand_peakLevel(in[k]);
    }
    const float* table = x->gainTable;
    float a = e.fall, b = e.rise;
    float gain = e.gain;
    const auto sample = [&](std::int64_t k) PLUSFX_INLINE {
        const float fall = a * releaseCoef;
        const float rise = b * attackCoef;
        // The RMS level is a sqrtTable entry, below 1 already.
        const float level =
            Rms ? compand_compRMSDetect(detector, static_cast<float>(in[k])) : peaks[k];
        // The decision's branches follow the envelope's long falls and rises
        // well; selecting with min and max instead puts the level, and so
        // the detector, on the envelope's path from sample to sample.
        const EnvelopeStep step = compand_envelopeStep(fall, rise, level);
        gain = compand_lookup<Bounded>(table, step.position, gain);
        out[k] = makeup * (static_cast<double>(gain) * in[k]);
        a = b = step.envelope;
    };
    // A whole run is laid out sample after sample, with no loop to count;
    // the shorter last run of a vector loops.
    if (n == runLength) {
#pragma GCC unroll 8
        for (std::int64_t k = 0; k < runLength; ++k) sample(k);
    } else {
        for (std::int64_t k = 0; k < n; ++k) sample(k);
    }
    if (Rms) {
        store(x->rmsSum, detector.sum);
        store(x->rmsIndex, detector.index);
    }
    store(x->smoothedGain, gain);
    e.fall = a;
    e.rise = b;
    e.gain = gain;
}

// What a run reads at its start: the parameters, and which loop may take it.
struct Run {
    float releaseCoef, attackCoef;
    double makeup;
    bool rms;  // the RMS detector
    bool bounded;  // compand_bounded
};

// Reads the next run's parameters, and the state that clear may have reset.
// A bounded run leaves the envelope in the bounds that compand_bounded
// tests, so `previous`, a bounded run's parameters, keeps the next run
// bounded unless its factors have changed.
PLUSFX_INLINE inline Run compand_nextRun(t_compand* x, Engine& e, Detector& detector,
                                         const Run* previous = nullptr) {
    Run r{load(x->releaseCoef), load(x->attackCoef), load(x->makeupFactor),
          load(x->detectMode) == 1, false};
    e.gain = compand_current(x->smoothedGain, e.gain);
    if (r.rms) {
        detector.scale = load(x->rmsScale);
        detector.sum = compand_current(x->rmsSum, detector.sum);
        detector.index = compand_current(x->rmsIndex, detector.index);
    }
    r.bounded = previous && compand_sameBits(r.releaseCoef, previous->releaseCoef) &&
                compand_sameBits(r.attackCoef, previous->attackCoef);
    if (!r.bounded) r.bounded = compand_bounded(e, r.releaseCoef, r.attackCoef);
    return r;
}

// Runs of up to runLength samples from `i` on, while they take this loop:
// returns where the first run that does not starts (or n), with its
// parameters in `r`.
template <bool Rms, bool Bounded>
PLUSFX_INLINE inline std::int64_t compand_runs(t_compand* x, Engine& e, Detector& detector, Run& r,
                                               const double* in, double* out, std::int64_t i,
                                               std::int64_t n) {
    for (;;) {
        // A whole run takes loops of known length.
        if (n - i >= runLength) {
            compand_run<Rms, Bounded>(x, e, detector, in + i, out + i, runLength, r.releaseCoef,
                                      r.attackCoef, r.makeup);
            i += runLength;
        } else {
            compand_run<Rms, Bounded>(x, e, detector, in + i, out + i, n - i, r.releaseCoef,
                                      r.attackCoef, r.makeup);
            i = n;
        }
        if (i >= n) return i;
        r = compand_nextRun(x, e, detector, Bounded ? &r : nullptr);
        if (r.rms != Rms || r.bounded != Bounded) return i;
    }
}

// Every run of a vector, its state in locals throughout.
PLUSFX_INLINE inline Engine compand_vector(t_compand* x, const double* in, double* out,
                                           std::int64_t n, Engine e) {
    Detector detector{x->rmsWindow, x->sqrtTable,    x->rmsWindowLength,
                      0.0f,         load(x->rmsSum), load(x->rmsIndex)};
    Run r = compand_nextRun(x, e, detector);
    std::int64_t i = 0;
    while (i < n) {
        if (r.rms)
            i = r.bounded ? compand_runs<true, true>(x, e, detector, r, in, out, i, n)
                          : compand_runs<true, false>(x, e, detector, r, in, out, i, n);
        else
            i = r.bounded ? compand_runs<false, true>(x, e, detector, r, in, out, i, n)
                          : compand_runs<false, false>(x, e, detector, r, in, out, i, n);
    }
    return e;
}

// Both chains. The envelope is carried in locals and written back at the
// end; the smoothed gain and the detector state are written at the end of
// every run.
PLUSFX_INLINE inline void compand_process(t_compand* x, const double* in, double* out,
                                          std::int64_t n) {
    if (n <= 0) return;
    Engine e{load(x->envelopeFall), load(x->envelopeRise), load(x->smoothedGain)};
    e = compand_vector(x, in, out, n, e);
    store(x->envelopeFall, e.fall);
    store(x->envelopeRise, e.rise);
}

// The routines are compiled for the widest instruction set the processor
// takes: the same scalar operations, in encodings that need no register
// clearing before each conversion. The dsp methods install them compiled
// for it (widest_routine).
PLUSFX_INLINE inline void compand_perform64(t_compand* x, t_object*, double** ins, long,
                                            double** outs, long, long sampleframes, long, void*) {
    compand_process(x, ins[0], outs[0], sampleframes);
}

PLUSFX_INLINE inline t_int* compand_perform(t_int* w) {
    const auto a = unpack<t_compand, 1, 1>(w);
    compand_process(a.x, a.in[0], a.out[0], a.n);
    return a.next;
}

// A build takes the sample rate and returns every parameter and all state to
// its default.
void compand_dsp(t_compand* x, t_signal** sp, short*) {
    store(x->sampleRate, sp[0]->s_sr);
    compand_clear(x);
    install_older<1, 1>(widest_routine<compand_perform>(), x, sp);
}

void compand_dsp64(t_compand* x, t_object* dsp64, short*, double sampleRate, long, long) {
    store(x->sampleRate, static_cast<float>(sampleRate));
    compand_clear(x);
    install_64(as_perform64(widest_routine<compand_perform64>()), x, dsp64);
}

}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    compand_class = register_class<compand_parameters>({
        .name = "+compand~",
        .create = as_method(compand_new),
        .destroy = as_method(compand_free),
        .size = sizeof(t_compand),
        .dsp = as_method(compand_dsp),
        .dsp64 = as_method(compand_dsp64),
        .assist = as_method(compand_assist),
        .clear = as_method(compand_clear),
        .number = as_method(compand_float),
    });
}
