// +tapewarp~: a pitch-shifting feedback delay. The input, plus the fed-back
// output, passes a DC blocker and an arctangent saturator into a ring of 2^20
// samples. Two read heads, half a loop apart, sweep through the ring at
// 2^octave x ratio times the recording speed and are crossfaded by a
// triangular window; the outlet carries only what the heads read, so the input
// reaches it only through the ring. Delay changes glide over half a second.
//
// Inlet: 0 signal; plain numbers are ignored. Outlet: 0 signal.

#include "skeleton.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

using namespace plusfx;

// Entries of the ring and of the window table: 2^20, 8 MiB of doubles each.
constexpr std::int64_t ringLength = std::int64_t{1} << 20;

// The selectable pitch ratios, ascending from unison to the octave: the 13
// equal-tempered steps 2^(k/12), each 2 raised to the double quotient k/12 and
// correctly rounded, merged with 22 just ratios p/q, each the double nearest
// to p/q. Just ratios carry their p and q so that they are checked here.
struct Ratio {
    double value;
    int p, q;  // the just ratio p/q, or 0/0 for a tempered step
};

constexpr std::array<Ratio, 35> ratios{{
    {1.0, 1, 1},
    {1.0594630943592953, 0, 0},  // 2^(1/12)
    {1.0666666666666667, 16, 15},
    {1.1111111111111112, 10, 9},
    {1.122462048309373, 0, 0},  // 2^(2/12)
    {1.125, 9, 8},
    {1.1428571428571428, 8, 7},
    {1.1666666666666667, 7, 6},
    {1.189207115002721, 0, 0},  // 2^(3/12)
    {1.2, 6, 5},
    {1.25, 5, 4},
    {1.2599210498948732, 0, 0},  // 2^(4/12)
    {1.2857142857142858, 9, 7},
    {1.3333333333333333, 4, 3},
    {1.3348398541700344, 0, 0},  // 2^(5/12)
    {1.4, 7, 5},
    {1.4142135623730951, 0, 0},  // 2^(6/12)
    {1.4285714285714286, 10, 7},
    {1.4983070768766815, 0, 0},  // 2^(7/12)
    {1.5, 3, 2},
    {1.5555555555555556, 14, 9},
    {1.5714285714285714, 11, 7},
    {1.5874010519681994, 0, 0},  // 2^(8/12)
    {1.6, 8, 5},
    {1.6666666666666667, 5, 3},
    {1.681792830507429, 0, 0},  // 2^(9/12)
    {1.7142857142857142, 12, 7},
    {1.75, 7, 4},
    {1.7777777777777777, 16, 9},
    {1.7817974362806785, 0, 0},  // 2^(10/12)
    {1.8, 9, 5},
    {1.8571428571428572, 13, 7},
    {1.875, 15, 8},
    {1.8877486253633868, 0, 0},  // 2^(11/12)
    {2.0, 2, 1},
}};

consteval bool ratiosWellFormed() {
    int tempered = 0;
    for (std::size_t k = 0; k < ratios.size(); ++k) {
        const Ratio& r = ratios[k];
        if (k > 0 && !(ratios[k - 1].value < r.value)) return false;
        if (r.q == 0)
            ++tempered;
        else if (r.value != static_cast<double>(r.p) / static_cast<double>(r.q))
            return false;
    }
    return tempered == 11 && ratios.front().value == 1.0 && ratios.back().value == 2.0;
}
static_assert(ratiosWellFormed(), "ratios ascend, and each just ratio is the double nearest p/q");

// The record. Every field is shared between the message thread (setters,
// "clear", "dsp"/"dsp64") and the audio thread and is accessed through
// load/store; the ring is cleared with fill while the audio thread may read it.
struct t_tapewarp {
    t_pxobject header;
    double sampleRate;    // Hz, positive; 44100 until "dsp"/"dsp64" store the host's rate
    double* delayLine;    // ring of 2^20 saturated input-plus-feedback samples
    double* windowTable;  // 2^20 entries of a triangle from -1 up to 1 and back
    double delayTarget;   // s, 0.001..5: the delay the glide moves toward; 0.3
    double delayCurrent;  // s: the delay in use, moved by the glide; 0.3
    double delayStep;     // s per sample: the glide's increment; 0
    std::array<double, 35> ratioTable;  // the selectable pitch ratios, as in ratios
    std::int32_t pitchIndex;            // 0..34, index into ratioTable; 0
    double feedbackTarget;              // loop gain / 2, 0..1 (feedback percentage / 200); 0
    double feedbackCurrent;             // the feedback value in use, ramping toward the target; 0
    double octaveShift;                 // octaves, -3..3; 0
    double depthTarget;                 // loop depth, 0.1..1 (percentage / 100); 0.25
    double depthCurrent;                // loop depth in use; 0.25
    double depthStep;                   // per-sample increment of depthCurrent; 0
    double headPhase;                   // samples: phase of read head A; 0
    double phaseIncrement;              // samples per sample: 2^octave x ratio - 1; 0
    std::int64_t windowLength;          // entries of windowTable; 2^20
    std::int64_t writeIndex;            // ring position of the next write, 0..2^20-1; 0
    std::int64_t delayMask;             // AND mask for every ring position; 2^20-1
    double dcLastIn;                    // DC blocker's previous input; 0
    double dcLastOut;                   // DC blocker's previous output; 0
};
static_assert(offsetof(t_tapewarp, header) == 0);
static_assert(offsetof(t_tapewarp, sampleRate) == sizeof(t_pxobject));
static_assert(offsetof(t_tapewarp, pitchIndex) ==
              offsetof(t_tapewarp, ratioTable) + ratios.size() * sizeof(double));
static_assert(offsetof(t_tapewarp, dcLastOut) + sizeof(double) == sizeof(t_tapewarp));
static_assert(std::is_standard_layout_v<t_tapewarp>);

t_class* tapewarp_class = nullptr;

// Every parameter and every piece of engine state back to its default, the
// ring silent, the tables filled, and the sample rate back to 44100 Hz until
// the next "dsp"/"dsp64".
void tapewarp_clear(t_tapewarp* x) {
    store(x->sampleRate, 44100.0);
    store(x->delayTarget, 0.3);
    store(x->delayCurrent, 0.3);
    store(x->delayStep, 0.0);
    store(x->pitchIndex, 0);
    store(x->feedbackTarget, 0.0);
    store(x->feedbackCurrent, 0.0);
    store(x->octaveShift, 0.0);
    store(x->depthTarget, 0.25);
    store(x->depthCurrent, 0.25);
    store(x->depthStep, 0.0);
    store(x->headPhase, 0.0);
    store(x->phaseIncrement, 0.0);
    store(x->windowLength, ringLength);
    store(x->writeIndex, std::int64_t{0});
    store(x->delayMask, ringLength - 1);
    store(x->dcLastIn, 0.0);
    store(x->dcLastOut, 0.0);
    fill(x->delayLine, ringLength, 0.0);
    // Rising by 2^-18 from -1 across the first half, falling from +1 across
    // the second; every value is exact.
    for (std::int64_t j = 0; j < ringLength / 2; ++j)
        store(x->windowTable[j], (static_cast<double>(j) * 0x1p-20) * 4.0 - 1.0);
    for (std::int64_t j = ringLength / 2; j < ringLength; ++j)
        store(x->windowTable[j], (static_cast<double>(j) * -0x1p-20) * 4.0 + 3.0);
    for (std::size_t k = 0; k < ratios.size(); ++k) store(x->ratioTable[k], ratios[k].value);
}

void tapewarp_free(t_tapewarp* x) {
    z_dsp_free(&x->header);
    release(x->delayLine);
    release(x->windowTable);
}

// Without either buffer there is no object: what was taken is given back and
// the host is told that creation failed.
void* tapewarp_new() {
    auto* x = static_cast<t_tapewarp*>(object_alloc(tapewarp_class));
    if (!x) return nullptr;
    z_dsp_setup(&x->header, 1);
    outlet_new(x, "signal");
    x->delayLine = allocate<double>(ringLength);
    if (x->delayLine) x->windowTable = allocate<double>(ringLength);
    if (!x->delayLine || !x->windowTable) {
        object_free(x);  // runs tapewarp_free, which skips a missing buffer
        return nullptr;
    }
    tapewarp_clear(x);
    return x;
}

// The parameter messages, in order of registration. Each accepts a number
// within its range, both bounds included; any other number, or one that is not
// a number, posts the sentence (the system's own text, printed literally) and
// changes nothing.
struct Parameter {
    const char* message;
    Range range;
    void (*take)(t_tapewarp*, double);  // stores an accepted value
};

constexpr std::array<Parameter, 5> parameters{{
    // Delay in ms, 1..5000. Starts a glide from the delay in use that reaches
    // the new one after half a second at the rate stored now.
    {"time", {1.0, 5000.0, "time value must be >= 1.0 ms and <= 5000.0 ms."},
     [](t_tapewarp* x, double ms) {
         const double target = ms / 1000.0;
         store(x->delayTarget, target);
         store(x->delayStep, (target - load(x->delayCurrent)) / (load(x->sampleRate) * 0.5));
     }},
    // Feedback in %, 0..200: a loop gain of 0 to 2, 100 % being unity.
    {"feedback", {0.0, 200.0, "feedback value must be >= 0% and <= 200%."},
     [](t_tapewarp* x, double percent) { store(x->feedbackTarget, percent / 200.0); }},
    // Index into the ratio table, 0..34 (0 to 1200 cents); a fraction is dropped.
    {"pitchFactor", {0.0, 34.0, "pitchFactor values must between 0 and 1200 cents."},
     [](t_tapewarp* x, double index) { store(x->pitchIndex, truncate<std::int32_t>(index)); }},
    // Transposition in octaves, -3..3, unrounded.
    {"octave", {-3.0, 3.0, "octave value must be >= -3.0 and <= 3.0."},
     [](t_tapewarp* x, double octaves) { store(x->octaveShift, octaves); }},
    // Loop depth in %, 10..100: the heads' spread around the delay.
    {"loopDepth", {10.0, 100.0, "loopepth value must be >= 10.0 and <= 100.0."},
     [](t_tapewarp* x, double percent) { store(x->depthTarget, percent / 100.0); }},
}};

template <std::size_t K>
void tapewarp_set(t_tapewarp* x, double v) {
    constexpr const Parameter& p = parameters[K];
    if (accept(v, p.range)) p.take(x, v);
}

// The handlers by name, in the order of the table.
constexpr auto& tapewarp_time = tapewarp_set<0>;
constexpr auto& tapewarp_feedback = tapewarp_set<1>;
constexpr auto& tapewarp_pitchFactor = tapewarp_set<2>;
constexpr auto& tapewarp_octave = tapewarp_set<3>;
constexpr auto& tapewarp_loopDepth = tapewarp_set<4>;

// A number at the inlet changes nothing.
void tapewarp_float(t_tapewarp* x, double) { proxy_getinlet(&x->header.z_ob); }

void tapewarp_assist(t_tapewarp*, void*, long kind, long index, char* s) {
    assist(kind, index, s, {{"(signal) Input"}}, {{"(signal) Output"}});
}

// The engine's constants.
constexpr double depthFloor = static_cast<double>(0.01f);  // lowest loop depth in use
constexpr double readOffset = 2.0;                         // samples added to each head's distance
constexpr double dcConstant = 126.0;  // coefficient 1 - 126/rate: a corner near 20 Hz
constexpr double saturationOffset = static_cast<double>(0.000001f);  // added to every ring entry
static_assert(depthFloor == 0.009999999776482582);
static_assert(saturationOffset == 9.999999974752427e-7);

// Samples per run, at most: a vector is worked through in runs, each of which
// first reads what the heads hear for all its samples and then feeds those
// samples back into the ring.
constexpr std::int64_t runLength = 32;

// Two doubles side by side, lane 0 for head A and lane 1 for head B: each
// lane's arithmetic is the scalar arithmetic, correctly rounded as ever.
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

// Four-point third-order Hermite (Catmull-Rom) interpolation between y1 (t = 0)
// and y2 (t = 1).
double tapewarp_hermite(double t, double y0, double y1, double y2, double y3) {
    const double c1 = (y2 - y0) * 0.5;
    const double a = y0 - y1;
    const double b = y1 - y2;
    const double c3 = ((y3 - a) - y2) * 0.5 + b;
    const double c2 = (a + c1) - c3;
    return ((c3 * t + c2) * t + c1) * t + y1;
}

// One head: the ring interpolated k samples and the fraction 1 - t behind the
// write position w. Positions are formed modulo 2^64 and masked, so they never
// leave the ring.
[[gnu::always_inline]] inline double tapewarp_head(const double* ring, std::uint64_t mask,
                                                   std::uint64_t w, std::int64_t k, double t) {
    const std::uint64_t i = (w - static_cast<std::uint64_t>(k)) & mask;
    return tapewarp_hermite(t, load(ring[(i - 1) & mask]), load(ring[i]),
                            load(ring[(i + 1) & mask]), load(ring[(i + 2) & mask]));
}

// A head's window weight + 1 (0 to 2) at window position pos.
double tapewarp_gain(const double* window, double pos, double W) {
    while (pos >= W) pos -= W;
    while (pos < 0.0) pos += W;
    return load(window[truncate<std::int64_t>(pos)]) + 1.0;
}

// Both chains. The 64-bit chain keeps the loop depth of a vector and takes
// over a new one at its end; the older chain glides to it across the vector.
//
// A run first moves the heads and the delay glide and reads what the heads
// hear, sample by sample, and then passes those samples through the feedback
// path into the ring. A head that would read a position written earlier in the
// same run (a short delay with a deep loop) ends the run before that sample,
// so every read sees the ring exactly as a sample-by-sample pass would.
//
// The delay glide is read from and written to the record at every sample, so
// that a "time" message acts from the next sample whose heads are placed (up
// to a run ahead of that sample's ring write); the rest of the engine state
// lives in locals for the vector.
//
// A sample whose DC-blocker output is not finite (a not-a-number or infinite
// input) is held back: the blocker keeps its memory and the ring gets the
// blocker's last output again, so nothing non-finite is ever carried. For
// every finite blocker output this is the plain computation.
template <bool Older>
void tapewarp_process(t_tapewarp* x, const double* in, double* out, std::int64_t n) {
    double sr = load(x->sampleRate);
    const double feedbackTarget = load(x->feedbackTarget);
    double fb = load(x->feedbackCurrent);
    const double increment =
        std::exp2(load(x->octaveShift)) * load(x->ratioTable[load(x->pitchIndex)]) - 1.0;
    store(x->phaseIncrement, increment);
    if (n > 0) {
        const double reciprocal = 1.0 / static_cast<double>(n);
        double depth = load(x->depthCurrent);
        if constexpr (Older) store(x->depthStep, (load(x->depthTarget) - depth) * reciprocal);
        const double depthStep = load(x->depthStep);
        const double dcCoefficient = (-dcConstant / sr) + 1.0;
        const double feedbackStep = (feedbackTarget - fb) * reciprocal;
        double* const ring = load(x->delayLine);
        const double* window = load(x->windowTable);
        const double W = static_cast<double>(load(x->windowLength));
        const auto mask = static_cast<std::uint64_t>(load(x->delayMask));
        auto w = static_cast<std::uint64_t>(load(x->writeIndex));
        double c = load(x->delayCurrent);
        double phase = load(x->headPhase);
        double dcIn = load(x->dcLastIn);
        double dcOut = load(x->dcLastOut);
        std::array<double, runLength> heard;

        for (std::int64_t start = 0; start < n;) {
            const std::int64_t room = std::min(runLength, n - start);
            std::int64_t m = 0;
            for (; m < room; ++m) {
                const double D = sr * c;
                if (depth < depthFloor) depth = depthFloor;
                double pA = increment + phase;
                const double u = depth * D;
                double pB = pA + u;
                const double span = u + u;
                while (pA > u) pA -= span;
                while (pB > u) pB -= span;
                while (pA <= -u) pA += span;
                while (pB <= -u) pB += span;

                const Pair pos = ((Pair{pA, pB} + u) * W) / span;
                const double dA = (D - pA) + readOffset;
                const double dB = (D - pB) + readOffset;
                const std::int64_t kA = truncate<std::int64_t>(dA);
                const std::int64_t kB = truncate<std::int64_t>(dB);
                // The m samples before this one in the run write the m ring
                // positions just behind its write position; the head's four
                // points lie k - 2 to k + 1 behind it.
                const std::uint64_t nearer = std::min(static_cast<std::uint64_t>(kA) & mask,
                                                      static_cast<std::uint64_t>(kB) & mask);
                if (m > 0 && nearer <= static_cast<std::uint64_t>(m) + 2) break;
                phase = pA;

                const double gA = tapewarp_gain(window, pos[0], W);
                const double gB = tapewarp_gain(window, pos[1], W);
                const std::uint64_t here = w + static_cast<std::uint64_t>(m);
                const double hA = tapewarp_head(ring, mask, here, kA,
                                                1.0 - (dA - static_cast<double>(kA)));
                const double hB = tapewarp_head(ring, mask, here, kB,
                                                1.0 - (dB - static_cast<double>(kB)));
                heard[m] = (gB * hB + gA * hA) * 0.5;

                depth = depthStep + depth;
                // The glide stops on its target at the step that reaches or passes it.
                const double current = load(x->delayCurrent);
                const double target = load(x->delayTarget);
                const double next = load(x->delayStep) + current;
                if ((current - target) * (next - target) <= 0.0) {
                    store(x->delayCurrent, target);
                    store(x->delayStep, 0.0);
                    c = target;
                } else {
                    store(x->delayCurrent, next);
                    c = next;
                }
                sr = load(x->sampleRate);
            }

            for (std::int64_t j = 0; j < m; ++j) {
                const double y = heard[j];
                const double K = (fb + fb) * y + in[start + j];
                const double e = dcOut * dcCoefficient + (K - dcIn);
                if (std::isfinite(e)) [[likely]] {
                    dcOut = e;
                    dcIn = K;
                }
                store(ring[w], std::atan(dcOut) + saturationOffset);
                out[start + j] = y;
                w = (w + 1) & mask;
                fb = fb + feedbackStep;
            }
            start += m;
        }
        store(x->writeIndex, static_cast<std::int64_t>(w));
        store(x->headPhase, phase);
        store(x->dcLastIn, dcIn);
        store(x->dcLastOut, dcOut);
    }
    store(x->feedbackCurrent, load(x->feedbackTarget));
    store(x->depthCurrent, load(x->depthTarget));
    if constexpr (!Older) store(x->depthStep, 0.0);
}

void tapewarp_perform64(t_tapewarp* x, t_object*, double** ins, long, double** outs, long,
                        long sampleframes, long, void*) {
    tapewarp_process<false>(x, ins[0], outs[0], sampleframes);
}

t_int* tapewarp_perform(t_int* w) {
    const auto a = unpack<t_tapewarp, 1, 1>(w);
    tapewarp_process<true>(a.x, a.in[0], a.out[0], a.n);
    return a.next;
}

// A build stores the host's rate and keeps everything else.
void tapewarp_dsp(t_tapewarp* x, t_signal** sp, short*) {
    store(x->sampleRate, static_cast<double>(sp[0]->s_sr));
    install_older<1, 1>(tapewarp_perform, x, sp);
}

void tapewarp_dsp64(t_tapewarp* x, t_object* dsp64, short*, double sampleRate, long, long) {
    store(x->sampleRate, sampleRate);
    install_64(as_perform64(tapewarp_perform64), x, dsp64);
}

}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    tapewarp_class = register_class({
        .name = "+tapewarp~",
        .create = as_method(tapewarp_new),
        .destroy = as_method(tapewarp_free),
        .size = sizeof(t_tapewarp),
        .dsp = as_method(tapewarp_dsp),
        .dsp64 = as_method(tapewarp_dsp64),
        .assist = as_method(tapewarp_assist),
        .clear = as_method(tapewarp_clear),
        .number = as_method(tapewarp_float),
        .parameters = {{parameters[0].message, as_method(tapewarp_time)},
                       {parameters[1].message, as_method(tapewarp_feedback)},
                       {parameters[2].message, as_method(tapewarp_pitchFactor)},
                       {parameters[3].message, as_method(tapewarp_octave)},
                       {parameters[4].message, as_method(tapewarp_loopDepth)}},
    });
}
