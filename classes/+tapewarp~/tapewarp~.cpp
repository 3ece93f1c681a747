// +tapewarp~: a pitch-shifting feedback delay. The input, plus the fed-back
// output, passes a DC blocker and an arctangent saturator into a ring of 2^20
// samples. Two read heads, half a loop apart, sweep through the ring at
// 2^octave x ratio times the recording speed and are crossfaded by a
// triangular window; the outlet carries only what the heads read, so the input
// reaches it only through the ring. Delay changes glide over half a second.
//
// Inlet: 0 signal; plain numbers are ignored. Outlet: 0 signal.

#include "tapewarp~.h"
#include "skeleton.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

using namespace plusfx;

// The selectable pitch ratios, ascending from unison to the octave: the 13
// equal-tempered steps 2^(k/12), each 2 raised to the double quotient k/12 and
// correctly rounded, merged with 22 just ratios p/q, each the double nearest
// to p/q. Just ratios carry their p and q so that they are checked here.
struct Ratio {
    double value;
    int p, q;  // the just ratio p/q, or 0/0 for a tempered step
    const char* name;  // the interval, as hosts list it, cents rounded
};

constexpr std::array<Ratio, ratioCount> ratios{{
    {1.0, 1, 1, "Unison 1/1 (0 cents)"},
    {1.0594630943592953, 0, 0, "Minor second, tempered (100 cents)"},  // 2^(1/12)
    {1.0666666666666667, 16, 15, "Diatonic semitone 16/15 (112 cents)"},
    {1.1111111111111112, 10, 9, "Minor whole tone 10/9 (182 cents)"},
    {1.122462048309373, 0, 0, "Major second, tempered (200 cents)"},  // 2^(2/12)
    {1.125, 9, 8, "Major whole tone 9/8 (204 cents)"},
    {1.1428571428571428, 8, 7, "Septimal whole tone 8/7 (231 cents)"},
    {1.1666666666666667, 7, 6, "Septimal minor third 7/6 (267 cents)"},
    {1.189207115002721, 0, 0, "Minor third, tempered (300 cents)"},  // 2^(3/12)
    {1.2, 6, 5, "Minor third 6/5 (316 cents)"},
    {1.25, 5, 4, "Major third 5/4 (386 cents)"},
    {1.2599210498948732, 0, 0, "Major third, tempered (400 cents)"},  // 2^(4/12)
    {1.2857142857142858, 9, 7, "Septimal major third 9/7 (435 cents)"},
    {1.3333333333333333, 4, 3, "Perfect fourth 4/3 (498 cents)"},
    {1.3348398541700344, 0, 0, "Fourth, tempered (500 cents)"},  // 2^(5/12)
    {1.4, 7, 5, "Septimal tritone 7/5 (583 cents)"},
    {1.4142135623730951, 0, 0, "Tritone, tempered (600 cents)"},  // 2^(6/12)
    {1.4285714285714286, 10, 7, "Euler's tritone 10/7 (617 cents)"},
    {1.4983070768766815, 0, 0, "Fifth, tempered (700 cents)"},  // 2^(7/12)
    {1.5, 3, 2, "Perfect fifth 3/2 (702 cents)"},
    {1.5555555555555556, 14, 9, "Septimal minor sixth 14/9 (765 cents)"},
    {1.5714285714285714, 11, 7, "Undecimal minor sixth 11/7 (782 cents)"},
    {1.5874010519681994, 0, 0, "Minor sixth, tempered (800 cents)"},  // 2^(8/12)
    {1.6, 8, 5, "Minor sixth 8/5 (814 cents)"},
    {1.6666666666666667, 5, 3, "Major sixth 5/3 (884 cents)"},
    {1.681792830507429, 0, 0, "Major sixth, tempered (900 cents)"},  // 2^(9/12)
    {1.7142857142857142, 12, 7, "Septimal major sixth 12/7 (933 cents)"},
    {1.75, 7, 4, "Harmonic seventh 7/4 (969 cents)"},
    {1.7777777777777777, 16, 9, "Minor seventh 16/9 (996 cents)"},
    {1.7817974362806785, 0, 0, "Minor seventh, tempered (1000 cents)"},  // 2^(10/12)
    {1.8, 9, 5, "Minor seventh 9/5 (1018 cents)"},
    {1.8571428571428572, 13, 7, "Tridecimal seventh 13/7 (1072 cents)"},
    {1.875, 15, 8, "Major seventh 15/8 (1088 cents)"},
    {1.8877486253633868, 0, 0, "Major seventh, tempered (1100 cents)"},  // 2^(11/12)
    {2.0, 2, 1, "Octave 2/1 (1200 cents)"},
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

// The ratios by index, named, for the hosts that list them.
constexpr auto ratioNames = [] {
    std::array<Named, ratioCount> named{};
    for (std::size_t k = 0; k < ratioCount; ++k)
        named[k] = {static_cast<double>(k), ratios[k].name};
    return named;
}();

t_class* tapewarp_class = nullptr;

// One over the window table's length, 2^-20: the step of a window position.
constexpr double windowStep = 1.0 / static_cast<double>(ringLength);
static_assert(windowStep == 0x1p-20);

// Two doubles side by side, lane 0 for head A and lane 1 for head B: each
// lane's arithmetic is the scalar arithmetic, correctly rounded as ever.
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

// The same two lanes as whole numbers, for conversions of values below 2^31,
// and as bits, for masks and magnitudes.
using WholePair = std::int32_t __attribute__((vector_size(2 * sizeof(std::int32_t))));
using PairBits = std::uint64_t __attribute__((vector_size(2 * sizeof(std::uint64_t))));

// Each lane of a pair truncated toward zero: the lanes must be numbers of
// magnitude below 2^31, and both convert in one instruction.
WholePair tapewarp_wholes(Pair v) { return __builtin_convertvector(v, WholePair); }

// Both lanes of a pair of whole numbers that are not negative, taken from the
// pair's bits in one move: lane 0, first in memory, is the low half.
struct Lanes {
    std::uint64_t first, second;
};
static_assert(std::endian::native == std::endian::little);

Lanes tapewarp_lanes(WholePair v) {
    const auto bits = bit_copy<std::uint64_t>(v);
    return {static_cast<std::uint32_t>(bits), bits >> 32};
}

// A magnitude, for one value (in constant expressions, where fabs is not
// available everywhere; the same as fabs for every number but -0) and for
// both lanes of a pair (the sign bits cleared, as fabs does).
constexpr double tapewarp_magnitude(double v) { return v < 0.0 ? -v : v; }

Pair tapewarp_magnitude(Pair v) {
    constexpr PairBits allButSign = PairBits{} + ~(std::uint64_t{1} << 63);
    return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(v) & allButSign);
}

// Entry j of the window table, 0 <= j < ringLength: rising by 4 / ringLength
// (2^-18) from -1 across the first half, falling from +1 across the second;
// every value is exact. The engine computes the entries it needs with this
// arithmetic instead of reading the 8 MiB table, whose reads miss the cache;
// the table holds the same values.
constexpr double tapewarp_window(std::int64_t j) {
    const double rising = (static_cast<double>(j) * windowStep) * 4.0 - 1.0;
    const double falling = (static_cast<double>(j) * -windowStep) * 4.0 + 3.0;
    return j < ringLength / 2 ? rising : falling;  // both formed: no branch to mispredict
}

// An entry + 1 as the engine's common case computes it from the entry's
// index, for one head or both: 2 - |j 4 / ringLength - 2|. It is the same
// value as the entry's own + 1 everywhere; checked at the ends, around the
// middle and across the table in steps.
template <class V>
constexpr V tapewarp_gainFromMiddle(V whole) {
    const V fromMiddle = whole * (windowStep * 4.0) - 2.0;
    return 2.0 - tapewarp_magnitude(fromMiddle);
}
consteval bool windowGainsAgree() {
    constexpr std::int64_t half = ringLength / 2;
    for (std::int64_t j :
         {std::int64_t{0}, std::int64_t{1}, half - 1, half, half + 1, ringLength - 1})
        if (tapewarp_gainFromMiddle(static_cast<double>(j)) != tapewarp_window(j) + 1.0)
            return false;
    for (std::int64_t j = 0; j < ringLength; j += 997)
        if (tapewarp_gainFromMiddle(static_cast<double>(j)) != tapewarp_window(j) + 1.0)
            return false;
    return true;
}
static_assert(windowGainsAgree());

// The window table, one for every instance in the process: 8 MiB that take
// no memory until the first instance fills them, and are never written
// again (the engine computes the entries it needs, so no instance reads
// them either). Instances may be made on several threads at once (a plugin
// host, a batch of renders), so the filling is done under a lock of its own:
// a flag taken by exchange, which needs no library (a bundle links against
// the system's C library alone). The audio thread never takes it.
double sharedWindow[ringLength];
bool windowFilled = false;
bool windowBusy = false;

double* tapewarp_sharedWindow() {
    if (!__atomic_load_n(&windowFilled, __ATOMIC_ACQUIRE)) {
        while (__atomic_exchange_n(&windowBusy, true, __ATOMIC_ACQUIRE)) {
        }
        if (!__atomic_load_n(&windowFilled, __ATOMIC_RELAXED)) {
            for (std::int64_t j = 0; j < ringLength; ++j) sharedWindow[j] = tapewarp_window(j);
            __atomic_store_n(&windowFilled, true, __ATOMIC_RELEASE);
        }
        __atomic_store_n(&windowBusy, false, __ATOMIC_RELEASE);
    }
    return sharedWindow;
}

// Every parameter and every piece of engine state back to its default, the
// ring silent, the ratio table filled, and the sample rate back to 44100 Hz
// until the next "dsp"/"dsp64". The shared window table keeps its entries.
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
    for (std::size_t k = 0; k < ratios.size(); ++k) store(x->ratioTable[k], ratios[k].value);
}

void tapewarp_free(t_tapewarp* x) {
    z_dsp_free(&x->header);
    release(x->delayLine);
    x->windowTable = nullptr;  // the shared table stays for the next instance
}

// Without the ring there is no object: what was taken is given back and
// the host is told that creation failed.
void* tapewarp_new() {
    auto* x = static_cast<t_tapewarp*>(object_alloc(tapewarp_class));
    if (!x) return nullptr;
    z_dsp_setup(&x->header, 1);
    outlet_new(x, "signal");
    x->delayLine = allocate<double>(ringLength);
    x->windowTable = tapewarp_sharedWindow();
    if (!x->delayLine) {
        object_free(x);  // runs tapewarp_free, which skips a missing buffer
        return nullptr;
    }
    tapewarp_clear(x);
    return x;
}

// Delay in ms, 1..5000. Starts a glide from the delay in use that reaches the
// new one after half a second at the rate stored now.
void tapewarp_time(t_tapewarp* x, double ms) {
    const double target = ms / 1000.0;
    store(x->delayTarget, target);
    store(x->delayStep, (target - load(x->delayCurrent)) / (load(x->sampleRate) * 0.5));
}

// Feedback in %, 0..200: a loop gain of 0 to 2, 100 % being unity.
void tapewarp_feedback(t_tapewarp* x, double percent) { store(x->feedbackTarget, percent / 200.0); }

// Index into the ratio table, 0..34 (0 to 1200 cents); a fraction is dropped.
void tapewarp_pitchFactor(t_tapewarp* x, double index) {
    store(x->pitchIndex, truncate<std::int32_t>(index));
}

// Transposition in octaves, -3..3, unrounded.
void tapewarp_octave(t_tapewarp* x, double octaves) { store(x->octaveShift, octaves); }

// Loop depth in %, 10..100: the heads' spread around the delay.
void tapewarp_loopDepth(t_tapewarp* x, double percent) { store(x->depthTarget, percent / 100.0); }

// The parameter messages, in order of registration: a value out of range, or
// not a number, posts the sentence (printed literally) and changes nothing.
constexpr std::array<Parameter<t_tapewarp>, 5> tapewarp_parameters{{
    {"time",
     {1.0, 5000.0, "time value must be >= 1.0 ms and <= 5000.0 ms."},
     Rejected::ignored,
     tapewarp_time,
     {.symbol = "time",
      .label = "Delay time",
      .unit = Unit::ms,
      .initial = 300,
      .logarithmic = true}},
    {"feedback",
     {0.0, 200.0, "feedback value must be >= 0% and <= 200%."},
     Rejected::ignored,
     tapewarp_feedback,
     {.symbol = "feedback", .label = "Feedback", .unit = Unit::percent}},
    // sic: the product's own text
    {"pitchFactor",
     {0.0, static_cast<double>(ratioCount - 1),
      "pitchFactor values must between 0 and 1200 cents."},
     Rejected::ignored,
     tapewarp_pitchFactor,
     {.symbol = "pitchFactor", .label = "Pitch ratio", .kind = Kind::choice, .named = ratioNames}},
    {"octave",
     {-3.0, 3.0, "octave value must be >= -3.0 and <= 3.0."},
     Rejected::ignored,
     tapewarp_octave,
     {.symbol = "octave", .label = "Octave", .unit = Unit::octaves}},
    // sic: the product's own text
    {"loopDepth",
     {10.0, 100.0, "loopepth value must be >= 10.0 and <= 100.0."},
     Rejected::ignored,
     tapewarp_loopDepth,
     {.symbol = "loopDepth", .label = "Loop depth", .unit = Unit::percent, .initial = 25}},
}};

[[maybe_unused]] constexpr About tapewarp_about{
    .summary =
        "Pitch-shifting feedback delay: two crossfaded heads read a saturated ring at "
        "2^octave times the chosen ratio.",
    .category = Category::delay,
    .clearTrigger = true,
    .picture = "spectrogram",
};

// A number at the inlet changes nothing.
void tapewarp_float(t_tapewarp* x, double) { proxy_getinlet(&x->header.z_ob); }

void tapewarp_assist(t_tapewarp*, void*, long kind, long index, char* s) {
    assist(kind, index, s, {{"(signal) Input"}}, {{"(signal) Output"}});
}

// The engine's constants.
constexpr double depthFloor = static_cast<double>(0.01f);  // lowest loop depth in use
constexpr double readOffset = 2.0;  // samples added to each head's distance
constexpr double dcConstant = 126.0;  // coefficient 1 - 126/rate: a corner near 20 Hz
constexpr double saturationOffset = static_cast<double>(0.000001f);  // added to every ring entry
static_assert(depthFloor == 0.009999999776482582);
static_assert(saturationOffset == 9.999999974752427e-7);

// Samples per run, at most: a vector is worked through in runs, each of which
// first reads what the heads hear for all its samples and then feeds those
// samples back into the ring.
constexpr std::int64_t runLength = 32;

// Four-point third-order Hermite (Catmull-Rom) interpolation between y1 (t = 0)
// and y2 (t = 1), for both heads at once.
Pair tapewarp_hermite(Pair t, Pair y0, Pair y1, Pair y2, Pair y3) {
    const Pair c1 = (y2 - y0) * 0.5;
    const Pair a = y0 - y1;
    const Pair b = y1 - y2;
    const Pair c3 = ((y3 - a) - y2) * 0.5 + b;
    const Pair c2 = (a + c1) - c3;
    return ((c3 * t + c2) * t + c1) * t + y1;
}

// The ring and how the heads cross it, fixed for a vector. Routines take it
// by value, so that no store of a sample can be taken to change it.
struct Tape {
    double* ring;
    std::uint64_t mask;  // AND mask for every ring position
    double windowEntries;  // the window table's length, as a double
    double increment;  // head phase advance per sample
};

// What the engine carries through one vector: taken from the record at its
// start and written back at its end. The delay glide and the sample rate are
// read at the start of every run (see Glide).
struct Engine {
    // Fixed for the vector.
    Tape tape;
    double depthStep;  // loop depth advance per sample
    double feedbackStep;  // feedback advance per sample
    double dcCoefficient;  // the DC blocker's pole, 1 - 126 / rate at the vector's start
    // Carried from sample to sample.
    double sampleRate;  // read again after every run
    double depth;  // loop depth in use
    double phase;  // head A's phase, samples
    double feedback;  // feedback value in use
    double dcIn, dcOut;  // the DC blocker's previous input and output
    std::uint64_t write;  // ring position of the next write
};

// The state for a vector of n > 0 samples. The 64-bit chain keeps the loop
// depth of a vector and takes over a new one at its end; the older chain
// glides to it across the vector.
template <Chain C>
Engine tapewarp_engine(t_tapewarp* x, double increment, std::int64_t n) {
    const double reciprocal = 1.0 / static_cast<double>(n);
    Engine e{};
    e.sampleRate = load(x->sampleRate);
    e.feedback = load(x->feedbackCurrent);
    e.feedbackStep = (load(x->feedbackTarget) - e.feedback) * reciprocal;
    e.depth = load(x->depthCurrent);
    if constexpr (C == Chain::older)
        store(x->depthStep, (load(x->depthTarget) - e.depth) * reciprocal);
    e.depthStep = load(x->depthStep);
    e.dcCoefficient = (-dcConstant / e.sampleRate) + 1.0;
    e.tape = {load(x->delayLine), static_cast<std::uint64_t>(load(x->delayMask)),
              static_cast<double>(load(x->windowLength)), increment};
    e.write = static_cast<std::uint64_t>(load(x->writeIndex));
    e.phase = load(x->headPhase);
    e.dcIn = load(x->dcLastIn);
    e.dcOut = load(x->dcLastOut);
    return e;
}

// The delay glide as a run carries it: read from the record at the run's
// start, stepped sample by sample and written back at the run's end. A "time"
// message that lands while a run's heads are placed acts from the next run,
// at most runLength - 1 samples later (as plusfx::parameterRun allows).
struct Glide {
    double current;  // s: the delay in use
    double target;  // s: where the glide stops
    double step;  // s per sample; 0 once it has stopped
    double stepAtStart;  // the step as the run found it in the record
};

Glide tapewarp_glideStart(const t_tapewarp* x) {
    const double step = load(x->delayStep);
    return {load(x->delayCurrent), load(x->delayTarget), step, step};
}

// A glide without a step stands still: each of its steps leaves the delay as
// it is, whether it has reached its target or not, and stores nothing new.
bool tapewarp_glideAtRest(const Glide& g) { return g.stepAtStart == 0.0; }

// One step of the glide: it stops on its target at the step that reaches or
// passes it, or at a step that leads away from it. A glide from one "time"
// message always heads for its target; a step that leads away comes from a
// message that landed while a run read the record (its step formed from
// another delay, or the target and step of two messages), and followed on it
// would carry the delay past every bound, below zero, where no head can be
// placed.
void tapewarp_glideStep(Glide& g) {
    const double next = g.step + g.current;
    if ((g.current - g.target) * (next - g.target) <= 0.0 ||
        (g.target - g.current) * g.step < 0.0) {
        g.current = g.target;
        g.step = 0.0;
    } else {
        g.current = next;
    }
}

// The run's glide back into the record. A glide that stopped in the run
// clears the record's step only if no "time" message has set another since
// the run began, so that a new glide is never lost.
void tapewarp_glideEnd(t_tapewarp* x, const Glide& g) {
    if (tapewarp_glideAtRest(g)) return;
    store(x->delayCurrent, g.current);
    if (g.step == 0.0) {
        double expected = g.stepAtStart, stopped = 0.0;
        __atomic_compare_exchange(&x->delayStep, &expected, &stopped, false, __ATOMIC_RELAXED,
                                  __ATOMIC_RELAXED);
    }
}

// What the sample rate, the delay in use and the loop depth make of a
// sample's loop: the delay in samples, and the half loop, the loop depth's
// share of it, that the phases stay within on either side.
struct Loop {
    double delaySamples;
    double halfLoop;
    double length;  // the whole loop, halfLoop + halfLoop
};

Loop tapewarp_loop(double sampleRate, double delay, double depth) {
    const double delaySamples = sampleRate * delay;
    const double halfLoop = depth * delaySamples;
    return {delaySamples, halfLoop, halfLoop + halfLoop};
}

// Where the two heads of one sample read: head A's phase after its step,
// each head's position in the window table and its distance behind the write
// position, in samples.
struct Heads {
    double phaseA;
    Pair windowPosition;
    Pair distance;
};

// Head A steps on from its phase and head B follows half a loop later; both
// phases wrap into (-halfLoop, halfLoop].
Heads tapewarp_placeHeads(const Loop& loop, double phase, Tape tape) {
    const double halfLoop = loop.halfLoop;
    double phaseA = tape.increment + phase;
    double phaseB = phaseA + halfLoop;
    while (phaseA > halfLoop) phaseA -= loop.length;
    while (phaseB > halfLoop) phaseB -= loop.length;
    while (phaseA <= -halfLoop) phaseA += loop.length;
    while (phaseB <= -halfLoop) phaseB += loop.length;
    Heads h;
    h.phaseA = phaseA;
    h.windowPosition = ((Pair{phaseA, phaseB} + halfLoop) * tape.windowEntries) / loop.length;
    h.distance = Pair{loop.delaySamples - phaseA, loop.delaySamples - phaseB} + readOffset;
    return h;
}

// The common case: no head of a run's sample can reach a position that the
// run has yet to write (its four points lie at least the least distance - 1
// behind, and a run writes fewer than runLength ahead of its first sample),
// no distance wraps around the ring, and so the distances convert to whole
// samples without saturating. With both phases within (-halfLoop, halfLoop]
// every distance lies within 2 of the delay -/+ halfLoop; the margins cover
// that and the rounding. False for anything that is not a number.
constexpr double nearestAllowed = static_cast<double>(runLength + 8);
constexpr double farthestAllowed = static_cast<double>(ringLength - 8);

bool tapewarp_withinReach(const Loop& loop) {
    return loop.delaySamples - loop.halfLoop > nearestAllowed &&
           loop.delaySamples + loop.halfLoop < farthestAllowed;
}

// Whether a head of the run's sample m would read a ring position that one of
// the m samples before it in the run has yet to write: those write the m
// positions just behind its write position, and a head's four points lie
// k - 2 to k + 1 behind it. Such a sample starts the next run instead, so that
// every read sees the ring exactly as a sample-by-sample pass would.
bool tapewarp_readsUnwritten(std::int64_t behindA, std::int64_t behindB, std::uint64_t mask,
                             std::int64_t m) {
    const std::uint64_t nearer = std::min(static_cast<std::uint64_t>(behindA) & mask,
                                          static_cast<std::uint64_t>(behindB) & mask);
    return m > 0 && nearer <= static_cast<std::uint64_t>(m) + 2;
}

// Two ring entries as a pair, each a relaxed atomic load (a "clear" may zero
// the ring meanwhile). On x86-64 an aligned eight-byte load is one access,
// and loaded straight into its lane it takes one instruction where the
// atomic builtins go through an integer register; the sanitizers' builds keep
// the builtins, which they see.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
[[gnu::always_inline]] inline Pair tapewarp_loadPair(const double* a, const double* b) {
    Pair v;
    asm("movsd %1, %0\n\tmovhpd %2, %0" : "=&x"(v) : "m"(*a), "m"(*b));
    return v;
}
#else
[[gnu::always_inline]] inline Pair tapewarp_loadPair(const double* a, const double* b) {
    return Pair{load(*a), load(*b)};
}
#endif

// Both heads: the ring interpolated behindA and behindB samples and the
// fractions 1 - t behind the write position w. Positions are formed modulo
// 2^64 and masked, so they never leave the ring; where neither head's four
// points wrap around its end, they are read in a row.
[[gnu::always_inline]] inline Pair tapewarp_heads(const double* ring, std::uint64_t mask,
                                                  std::uint64_t w, std::int64_t behindA,
                                                  std::int64_t behindB, Pair t) {
    const std::uint64_t a = (w - static_cast<std::uint64_t>(behindA) - 1) & mask;
    const std::uint64_t b = (w - static_cast<std::uint64_t>(behindB) - 1) & mask;
    if (a <= mask - 3 && b <= mask - 3) [[likely]] {  // four points in a row, no wrap
        const double* pa = ring + a;
        const double* pb = ring + b;
        const auto at = [&](int k) { return tapewarp_loadPair(pa + k, pb + k); };
        return tapewarp_hermite(t, at(0), at(1), at(2), at(3));
    }
    const auto at = [&](std::uint64_t k) {
        return Pair{load(ring[(a + k) & mask]), load(ring[(b + k) & mask])};
    };
    return tapewarp_hermite(t, at(0), at(1), at(2), at(3));
}

// A head's window weight + 1 (0 to 2) at a window position that may not be
// a number or may lie outside the loop (the states the common case leaves to
// this): brought into [0, W), the table's entry at the saturated index,
// computed.
double tapewarp_windowGain(double pos, double windowEntries) {
    while (pos >= windowEntries) pos -= windowEntries;
    while (pos < 0.0) pos += windowEntries;
    return tapewarp_window(truncate<std::int64_t>(pos)) + 1.0;
}

// The same for both heads at window positions within [0, W], as every
// position is when the phases are numbers within (-halfLoop, halfLoop] (W, a
// power of two, scales exactly, and rounding keeps (p + halfLoop) /
// (2 halfLoop) within [0, 1]): the one position that can reach W wraps to 0
// (W or nothing subtracted), the index converts plainly, and entry + 1 is
// formed from it as 2 - |j 4 / ringLength - 2|, every step of which is exact,
// so it is the entry's own value (checked above).
Pair tapewarp_windowGainsWithin(Pair pos, double windowEntries) {
    const PairBits reached = pos >= windowEntries;
    pos -= reinterpret_cast<Pair>(reached &
                                  reinterpret_cast<PairBits>(Pair{windowEntries, windowEntries}));
    return tapewarp_gainFromMiddle(__builtin_convertvector(tapewarp_wholes(pos), Pair));
}

// What the two heads hear for the sample whose write position is `here`,
// each weighted by its window, reading behindA and behindB whole samples back
// (`whole`, as doubles).
[[gnu::always_inline]] inline double tapewarp_hear(Tape tape, const Heads& h, Pair gains,
                                                   std::int64_t behindA, std::int64_t behindB,
                                                   Pair whole, std::uint64_t here) {
    const Pair heads =
        tapewarp_heads(tape.ring, tape.mask, here, behindA, behindB, 1.0 - (h.distance - whole));
    const Pair weighted = gains * heads;
    return (weighted[1] + weighted[0]) * 0.5;
}

// The same for heads within reach: both distances (below the ring's length)
// and both window positions convert plainly, as pairs.
[[gnu::always_inline]] inline double tapewarp_hearWithin(Tape tape, const Heads& h,
                                                         std::uint64_t here) {
    const WholePair behind = tapewarp_wholes(h.distance);
    const Lanes lanes = tapewarp_lanes(behind);
    const Pair gains = tapewarp_windowGainsWithin(h.windowPosition, tape.windowEntries);
    return tapewarp_hear(tape, h, gains, static_cast<std::int64_t>(lanes.first),
                         static_cast<std::int64_t>(lanes.second),
                         __builtin_convertvector(behind, Pair), here);
}

// A run whose loop stays as it is and keeps every head within reach: no
// sample of it can start the next run, and each is placed and heard plainly.
void tapewarp_listenSteady(Engine& e, const Loop& loop, std::int64_t count, double* heard) {
    const Tape tape = e.tape;
    const std::uint64_t write = e.write;
    double phase = e.phase;
    for (std::int64_t m = 0; m < count; ++m) {
        const Heads h = tapewarp_placeHeads(loop, phase, tape);
        heard[m] = tapewarp_hearWithin(tape, h, write + static_cast<std::uint64_t>(m));
        phase = h.phaseA;
    }
    e.phase = phase;
}

// Any other run: the loop formed anew for every sample, as the loop depth and
// the glide move it, and each sample checked against the reach of the run.
// Returns how many samples it placed.
std::int64_t tapewarp_listenMoving(Engine& e, Glide& g, std::int64_t room, double* heard) {
    const Tape tape = e.tape;
    const std::uint64_t write = e.write;
    const double sampleRate = e.sampleRate, depthStep = e.depthStep;
    double depth = e.depth, phase = e.phase;
    std::int64_t m = 0;
    for (; m < room; ++m) {
        if (depth < depthFloor) depth = depthFloor;
        const Loop loop = tapewarp_loop(sampleRate, g.current, depth);
        const Heads h = tapewarp_placeHeads(loop, phase, tape);
        const std::uint64_t here = write + static_cast<std::uint64_t>(m);
        if (tapewarp_withinReach(loop)) [[likely]] {
            heard[m] = tapewarp_hearWithin(tape, h, here);
        } else {
            const auto behindA = truncate<std::int64_t>(h.distance[0]);
            const auto behindB = truncate<std::int64_t>(h.distance[1]);
            if (tapewarp_readsUnwritten(behindA, behindB, tape.mask, m)) break;
            const Pair gains{tapewarp_windowGain(h.windowPosition[0], tape.windowEntries),
                             tapewarp_windowGain(h.windowPosition[1], tape.windowEntries)};
            const Pair whole{static_cast<double>(behindA), static_cast<double>(behindB)};
            heard[m] = tapewarp_hear(tape, h, gains, behindA, behindB, whole, here);
        }
        phase = h.phaseA;
        depth = depthStep + depth;
        tapewarp_glideStep(g);
    }
    e.depth = depth;
    e.phase = phase;
    return m;
}

// Places the heads of up to `room` samples from the write position on and
// reads what they hear into `heard`, moving the loop depth and the delay glide
// along; returns how many samples it placed, at least one. A run with the
// glide at rest and the loop depth still has one loop throughout, formed
// once.
std::int64_t tapewarp_listen(t_tapewarp* x, Engine& e, std::int64_t room, double* heard) {
    Glide g = tapewarp_glideStart(x);
    std::int64_t placed = room;
    if (tapewarp_glideAtRest(g) && e.depthStep == 0.0) {
        e.depth = std::max(e.depth, depthFloor);
        const Loop loop = tapewarp_loop(e.sampleRate, g.current, e.depth);
        if (tapewarp_withinReach(loop))
            tapewarp_listenSteady(e, loop, room, heard);
        else
            placed = tapewarp_listenMoving(e, g, room, heard);
    } else {
        placed = tapewarp_listenMoving(e, g, room, heard);
    }
    tapewarp_glideEnd(x, g);
    e.sampleRate = load(x->sampleRate);
    return placed;
}

// Passes `count` heard samples through the feedback path and the DC blocker
// into `blocked` and to the outlet. A sample whose DC-blocker output is not
// finite (a not-a-number or infinite input) is held back: the blocker keeps
// its memory and the ring gets the blocker's last output again, so nothing
// non-finite is ever carried. For every finite blocker output this is the
// plain computation.
void tapewarp_block(Engine& e, const double* heard, const double* in, double* out, double* blocked,
                    std::int64_t count) {
    double feedback = e.feedback, dcIn = e.dcIn, dcOut = e.dcOut;
    for (std::int64_t j = 0; j < count; ++j) {
        const double y = heard[j];
        const double loopInput = (feedback + feedback) * y + in[j];
        const double next = dcOut * e.dcCoefficient + (loopInput - dcIn);
        if (std::isfinite(next)) [[likely]] {
            dcOut = next;
            dcIn = loopInput;
        }
        blocked[j] = dcOut;
        out[j] = y;
        feedback = feedback + e.feedbackStep;
    }
    e.feedback = feedback;
    e.dcIn = dcIn;
    e.dcOut = dcOut;
}

// Saturates `count` blocker outputs into the ring from the write position on.
// A pass of its own, so that the library call is all the loop holds.
void tapewarp_saturate(Engine& e, const double* blocked, std::int64_t count) {
    double* const ring = e.tape.ring;
    const std::uint64_t mask = e.tape.mask;
    std::uint64_t write = e.write;
    for (std::int64_t j = 0; j < count; ++j) {
        store(ring[write], std::atan(blocked[j]) + saturationOffset);
        write = (write + 1) & mask;
    }
    e.write = write;
}

// Both chains: the vector in runs, each placing its heads and then feeding the
// ring; at the end the feedback and loop-depth ramps land on their targets.
template <Chain C>
void tapewarp_process(t_tapewarp* x, const double* in, double* out, std::int64_t n) {
    const double increment =
        std::exp2(load(x->octaveShift)) * load(x->ratioTable[load(x->pitchIndex)]) - 1.0;
    store(x->phaseIncrement, increment);
    if (n > 0) {
        Engine e = tapewarp_engine<C>(x, increment, n);
        std::array<double, runLength> heard, blocked;
        for (std::int64_t start = 0; start < n;) {
            const std::int64_t placed =
                tapewarp_listen(x, e, std::min(runLength, n - start), heard.data());
            tapewarp_block(e, heard.data(), in + start, out + start, blocked.data(), placed);
            tapewarp_saturate(e, blocked.data(), placed);
            start += placed;
        }
        store(x->writeIndex, static_cast<std::int64_t>(e.write));
        store(x->headPhase, e.phase);
        store(x->dcLastIn, e.dcIn);
        store(x->dcLastOut, e.dcOut);
    }
    store(x->feedbackCurrent, load(x->feedbackTarget));
    store(x->depthCurrent, load(x->depthTarget));
    if constexpr (C == Chain::bits64) store(x->depthStep, 0.0);
}

void tapewarp_perform64(t_tapewarp* x, t_object*, double** ins, long, double** outs, long,
                        long sampleframes, long, void*) {
    tapewarp_process<Chain::bits64>(x, ins[0], outs[0], sampleframes);
}

t_int* tapewarp_perform(t_int* w) {
    const auto a = unpack<t_tapewarp, 1, 1>(w);
    tapewarp_process<Chain::older>(a.x, a.in[0], a.out[0], a.n);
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
    tapewarp_class = register_class<tapewarp_parameters>({
        .name = "+tapewarp~",
        .create = as_method(tapewarp_new),
        .destroy = as_method(tapewarp_free),
        .size = sizeof(t_tapewarp),
        .dsp = as_method(tapewarp_dsp),
        .dsp64 = as_method(tapewarp_dsp64),
        .assist = as_method(tapewarp_assist),
        .clear = as_method(tapewarp_clear),
        .number = as_method(tapewarp_float),
    });
}
