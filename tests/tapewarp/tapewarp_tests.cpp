// +tapewarp~ through the stand-in host: creation and its failures, the tables,
// the parameter messages, the delay glide, the feedback and loop-depth timing
// of each chain, clear, recovery from non-finite input, and the pitch shift.
#include "+tapewarp~/tapewarp~.h"
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <utility>

using namespace harness;
using plusfx::standin::Instance;

namespace {

constexpr long ringFrames = 1L << 20;
constexpr double ringOffset = static_cast<double>(0.000001f);  // added to every ring entry
// Samples from recording to hearing with the default 300 ms at 44.1 kHz:
// 13230 of delay and one of interpolation.
constexpr long arrivalAt = 13231;

// The record, for what the output cannot show.
const t_tapewarp& fields(const Instance& x) { return *static_cast<const t_tapewarp*>(x.record()); }

std::vector<unsigned char> snapshot(const Instance& x) {
    const auto* p = static_cast<const unsigned char*>(x.record());
    return {p, p + x.recordSize()};
}

using Settings = std::vector<std::pair<const char*, double>>;

std::unique_ptr<Instance> built(Chain chain, double sampleRate = 44100, long maxBlock = 64,
                                const Settings& settings = {}, bool inPlace = false) {
    auto x = make("+tapewarp~");
    x->dsp(chain, sampleRate, maxBlock, inPlace);
    for (auto [message, v] : settings) x->message(message, v);
    return x;
}

// Renders a signal in vectors of n samples; before(k) runs ahead of vector k.
Signal blocks(Instance& x, const Signal& in, long n, const std::function<void(long)>& before = {}) {
    const std::vector<long> lengths{n};
    return plusfx::drive::run(x, {in}, plusfx::drive::Cycle(lengths), [&](std::int64_t at) {
        if (before) before(static_cast<long>(at / n));
    })[0];
}

Signal impulse(std::size_t length, std::size_t at = 0) {
    Signal s(length, 0.0);
    s[at] = 1.0;
    return s;
}

Signal tone(std::size_t length, double hz, double amplitude) {
    Signal s(length);
    for (std::size_t i = 0; i < length; ++i)
        s[i] = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 44100);
    return s;
}

// Two partials and a little deterministic roughness.
Signal music(std::size_t length) {
    Signal s(length);
    for (std::size_t i = 0; i < length; ++i)
        s[i] = 0.5 * std::sin(0.031 * i) + 0.3 * std::sin(0.0071 * i + 1) +
               0.05 * (static_cast<double>((i * 7919) % 101) / 50 - 1);
    return s;
}

std::size_t firstDifference(const Signal& a, const Signal& b) {
    std::size_t i = 0;
    while (i < a.size() && bits(a[i]) == bits(b[i])) ++i;
    return i;
}

TEST(Tapewarp, InterfaceAndIgnoredNumbers) {
    auto x = make("+tapewarp~");
    EXPECT_EQ(x->recordSize(), static_cast<long>(sizeof(t_tapewarp)));
    std::vector<std::string> names;
    for (const auto& m : x->methods()) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"dsp", "dsp64", "assist", "clear", "float", "time",
                                               "feedback", "pitchFactor", "octave", "loopDepth"}));
    EXPECT_EQ(x->inlets(), 1);
    EXPECT_EQ(x->signalInlets(), 1);
    EXPECT_EQ(x->signalOutlets(), 1);
    for (long index : {0L, 1L, 7L, -1L}) {
        EXPECT_EQ(x->assist(ASSIST_INLET, index), "(signal) Input");
        EXPECT_EQ(x->assist(ASSIST_OUTLET, index), "(signal) Output");
    }
    plusfx::standin::takeConsole();
    const auto before = snapshot(*x);
    x->number(0, 0.5);
    EXPECT_TRUE(plusfx::standin::takeConsole().empty());
    EXPECT_EQ(snapshot(*x), before);
}

TEST(Tapewarp, CreationFailsCleanlyWhenMemoryIsMissing) {
    auto first = make("+tapewarp~");  // loads the class
    const std::size_t held = plusfx::standin::heldBlocks();
    plusfx::standin::takeConsole();
    for (int failing : {-1, 0}) {  // the record, the ring
        if (failing < 0)
            plusfx::standin::failNextObjectAlloc();
        else
            plusfx::standin::failAllocationAfter(failing);
        std::string error;
        EXPECT_EQ(Instance::create("+tapewarp~", &error), nullptr) << failing;
        EXPECT_EQ(errors(), std::vector<std::string>{"+tapewarp~: could not create object"});
        EXPECT_EQ(plusfx::standin::heldBlocks(), held) << failing;
    }
    EXPECT_NE(make("+tapewarp~"), nullptr);
}

// One window table for every instance: an instance takes its ring alone from
// the host's memory.
TEST(Tapewarp, InstancesShareOneWindowTable) {
    auto a = make("+tapewarp~");
    const std::size_t bytes = plusfx::standin::heldBytes();
    auto b = make("+tapewarp~");
    EXPECT_EQ(plusfx::standin::heldBytes() - bytes, sizeof(double) * ringFrames);
    a->message("clear");
    EXPECT_EQ(fields(*a).windowTable, fields(*b).windowTable);
}

TEST(Tapewarp, TablesAndRingAfterCreation) {
    auto x = make("+tapewarp~");
    const t_tapewarp& r = fields(*x);
    ASSERT_EQ(r.windowLength, ringFrames);
    EXPECT_EQ(r.delayMask, ringFrames - 1);
    // The host's memory comes filled with a pattern, so all of this is written.
    long wrongWindow = -1, loudRing = -1;
    for (long j = 0; j < ringFrames; ++j) {
        if (wrongWindow < 0 && r.windowTable[j] != std::min(j, ringFrames - j) / 262144.0 - 1.0)
            wrongWindow = j;
        if (loudRing < 0 && bits(r.delayLine[j]) != 0) loudRing = j;
    }
    EXPECT_EQ(wrongWindow, -1);
    EXPECT_EQ(loudRing, -1);

    // Each ratio as defined: p > 0 with q = 0 is the tempered step 2^(p/12),
    // correctly rounded; otherwise the double nearest p/q.
    const std::pair<int, int> ratios[35] = {
        {1, 1}, {1, 0},  {16, 15}, {10, 9}, {2, 0},  {9, 8},  {8, 7},  {7, 6}, {3, 0},
        {6, 5}, {5, 4},  {4, 0},   {9, 7},  {4, 3},  {5, 0},  {7, 5},  {6, 0}, {10, 7},
        {7, 0}, {3, 2},  {14, 9},  {11, 7}, {8, 0},  {8, 5},  {5, 3},  {9, 0}, {12, 7},
        {7, 4}, {16, 9}, {10, 0},  {9, 5},  {13, 7}, {15, 8}, {11, 0}, {2, 1}};
    for (int k = 0; k < 35; ++k) {
        const auto [p, q] = ratios[k];
        const double expected =
            q == 0 ? static_cast<double>(std::exp2l(p / 12.0)) : static_cast<double>(p) / q;
        EXPECT_EQ(r.ratioTable[k], expected) << "index " << k;
        if (k > 0) {
            EXPECT_LT(r.ratioTable[k - 1], r.ratioTable[k]) << "index " << k;
        }
    }
}

// Runs single samples until the glide has stopped, checking that every step
// moves toward the target and none passes it; returns how many it took.
long glideLength(Instance& x, long limit = 30000) {
    const t_tapewarp& r = fields(x);
    const double target = r.delayTarget;
    double zero = 0.0, sink;
    const double* in = &zero;
    double* out = &sink;
    long samples = 0;
    while (r.delayStep != 0.0 && samples < limit) {
        const double before = r.delayCurrent;
        x.perform(&in, &out, 1);
        ++samples;
        const double after = r.delayCurrent;
        EXPECT_LE(std::abs(after - target), std::abs(before - target)) << samples;
        EXPECT_GE((after - target) * (before - target), 0.0) << "passed at " << samples;
    }
    EXPECT_EQ(r.delayCurrent, target);
    return samples;
}

// The ring entries that a signal makes, entering a silent DC blocker with no
// feedback: the blocker's output saturated and offset.
std::vector<double> ringEntries(const Signal& in) {
    const double coefficient = (-126.0 / 44100.0) + 1.0;
    double lastIn = 0, lastOut = 0;
    std::vector<double> entries;
    for (double v : in) {
        const double e = lastOut * coefficient + (v - lastIn);
        lastOut = e;
        lastIn = v;
        entries.push_back(std::atan(e) + ringOffset);
    }
    return entries;
}

TEST(Tapewarp, DefaultObjectDelaysAnImpulseByTheDelayPlusOneSample) {
    // Head A reads at distance 13232, fraction t = 1, with the impulse as the
    // third of its four points and two cleared entries before it.
    // At t = 1 the interpolation gives the third point, the impulse's ring
    // entry atan(1) + offset, up to the rounding of its steps.
    Signal first;
    for (Chain chain : {Chain::Bits64, Chain::Older}) {
        auto x = built(chain);
        const Signal out = blocks(*x, impulse(80000), 64);
        for (long i = 0; i < arrivalAt; ++i) ASSERT_EQ(out[i], 0.0) << "sample " << i;
        EXPECT_NEAR(out[arrivalAt], 0.7853991633974458, 1e-15);
        // Silence afterwards settles on the saturation offset, not on 0.
        EXPECT_NEAR(out.back(), ringOffset, 1e-15);
        if (first.empty())
            first = out;
        else
            expectSameBits(out, first, "older against 64-bit chain");
    }
}

// The ring holds the input, DC-blocked, saturated and offset, one entry per
// sample from the write position on.
TEST(Tapewarp, RingHoldsTheSaturatedInput) {
    const Signal in = music(3000);
    const auto entries = ringEntries(in);
    for (Chain chain : {Chain::Bits64, Chain::Older}) {
        auto x = built(chain);
        blocks(*x, in, 64);
        const t_tapewarp& r = fields(*x);
        ASSERT_EQ(r.writeIndex, static_cast<long>(in.size()));
        for (std::size_t j = 0; j < in.size(); ++j)
            ASSERT_EQ(bits(r.delayLine[j]), bits(entries[j])) << "entry " << j;
    }
}

// Without a pitch shift head A alone is heard: the ring read D + 2 samples
// back, interpolated at the fraction left over, which puts the sample heard
// at write position w at ring position w - D - 1. The four-point
// interpolation reproduces a quadratic exactly, so with samples of one in the
// ring the output is the quadratic at that position, whatever the fraction.
TEST(Tapewarp, FixedDelayInterpolatesQuadraticsExactly) {
    struct Quadratic {
        double a, b, c;  // a + b s + c s^2, s counted from the write position
        double at(double s) const { return a + (b + c * s) * s; }
    };
    const Quadratic quadratics[] = {{0.25, 0.0, 0.0},
                                    {0.0, 1.0 / 1024, 0.0},
                                    {0.5, -1.0 / 512, 1.0 / 65536},
                                    {-0.125, 1.0 / 256, -3.0 / 131072}};
    constexpr long heard = 8;
    for (double ms : {10.01, 7.3, 23.456})
        for (Chain chain : {Chain::Bits64, Chain::Older})
            for (const Quadratic& q : quadratics) {
                auto x = built(chain, 44100, heard, {{"time", ms}});
                glideLength(*x);
                const t_tapewarp& r = fields(*x);
                const long w = r.writeIndex;
                const double d = r.sampleRate * r.delayCurrent;
                for (long s = -static_cast<long>(d) - 8; s < 0; ++s)
                    r.delayLine[(w + s) & (ringFrames - 1)] = q.at(static_cast<double>(s));
                const Signal out = blocks(*x, Signal(heard, 0.0), heard);
                for (long m = 0; m < heard; ++m)
                    EXPECT_NEAR(out[m], q.at(static_cast<double>(m) - d - 1.0), 1e-12)
                        << ms << " ms, sample " << m << ", q = " << q.a << " + " << q.b << " s + "
                        << q.c << " s^2";
            }
}

TEST(Tapewarp, PitchFactorAndOctaveSetThePhaseIncrementAtTheNextVector) {
    struct Case {
        double pitchFactor, octave, increment;
    };
    const Case cases[] = {{34, 0, 1.0},
                          {0, -3, -0.875},
                          {12.9, 0, 9.0 / 7.0 - 1.0},
                          {0.99, 0, 0.0},
                          {19, 1, 2.0},
                          {34, 3, 15.0},
                          {33.9, 0.5, std::exp2(0.5) * 1.8877486253633868 - 1.0}};
    for (Chain chain : {Chain::Bits64, Chain::Older})
        for (const Case& c : cases) {
            auto x =
                built(chain, 44100, 64, {{"pitchFactor", c.pitchFactor}, {"octave", c.octave}});
            EXPECT_EQ(fields(*x).phaseIncrement, 0.0);
            blocks(*x, Signal(64, 0.0), 64);
            EXPECT_EQ(fields(*x).phaseIncrement, c.increment) << c.pitchFactor << " " << c.octave;
        }
}

TEST(Tapewarp, GlideStopsExactlyOnItsTarget) {
    for (Chain chain : {Chain::Bits64, Chain::Older}) {
        // 0.3 s to 0.5 s over half a second at 44.1 kHz.
        auto x = built(chain, 44100, 1);
        x->message("time", 500);
        EXPECT_EQ(fields(*x).delayStep, (0.5 - 0.3) / 22050.0);
        const long length = glideLength(*x);
        EXPECT_TRUE(length == 22050 || length == 22051) << length;

        // At 32768 Hz from 0.5 s to 1 s every step is exact, and the last one
        // lands on the target: it stops there.
        auto y = built(chain, 32768, 1, {{"time", 500}});
        glideLength(*y);
        y->message("time", 1000);
        EXPECT_EQ(fields(*y).delayStep, 0x1p-15);
        EXPECT_EQ(glideLength(*y), 16384);

        // The delay in use asked for again: no glide at all.
        auto z = built(chain, 44100, 1, {{"time", 300}});
        EXPECT_EQ(fields(*z).delayStep, 0.0);
        EXPECT_EQ(glideLength(*z), 0);
        EXPECT_EQ(fields(*z).delayCurrent, 0.3);
    }
}

TEST(Tapewarp, NewTimeDuringAGlideStartsFromTheDelayInUse) {
    auto x = built(Chain::Bits64, 44100, 1000, {{"time", 500}});
    blocks(*x, Signal(1000, 0.0), 1000);
    const double inUse = fields(*x).delayCurrent;
    EXPECT_GT(inUse, 0.3);
    EXPECT_LT(inUse, 0.5);
    x->message("time", 100);
    const double step = (0.1 - inUse) / 22050.0;
    EXPECT_EQ(fields(*x).delayStep, step);
    x->message("time", 0.999);  // rejected: the glide goes on as it was
    EXPECT_EQ(fields(*x).delayTarget, 0.1);
    EXPECT_EQ(fields(*x).delayStep, step);
    const long length = glideLength(*x);
    EXPECT_TRUE(length == 22050 || length == 22051) << length;
}

TEST(Tapewarp, TimeBeforeTheFirstBuildGlidesAtTheDefaultRate) {
    auto x = make("+tapewarp~");
    x->message("time", 500);
    EXPECT_EQ(fields(*x).delayStep, (0.5 - 0.3) / 22050.0);
    x->dsp(Chain::Bits64, 48000, 1);
    EXPECT_EQ(fields(*x).sampleRate, 48000.0);
    const long length = glideLength(*x);
    EXPECT_TRUE(length == 22050 || length == 22051) << length;  // not 24000
}

// The impulse is heard at arrivalAt and fed back; its echo is heard at twice
// that, carrying the feedback value of the sample at which it arrived.
TEST(Tapewarp, FeedbackRampsAcrossOneVectorInBothChains) {
    const long echo = 2 * arrivalAt;
    const Signal in = impulse(echo + 1);
    for (Chain chain : {Chain::Bits64, Chain::Older})
        for (long n : {1L, 2L, 64L, 1024L}) {
            const long arrivalVector = arrivalAt / n;
            const long j = arrivalAt % n;  // the arrival's place in its vector
            // 100 % sent before the arrival's vector: feedback j / n of 0.5 there.
            auto ramp = built(chain, 44100, n);
            const Signal ramped = blocks(*ramp, in, n, [&](long k) {
                if (k == arrivalVector) ramp->message("feedback", 100);
            });
            // The same feedback value held from the start.
            auto held = built(chain, 44100, n, {{"feedback", 100.0 * j / n}});
            const Signal steady = blocks(*held, in, n);
            EXPECT_NEAR(ramped[echo], steady[echo], 1e-14) << "vector " << n;
            auto none = built(chain, 44100, n);
            const Signal dry = blocks(*none, in, n);
            if (j > 0) {
                EXPECT_GT(std::abs(ramped[echo] - dry[echo]), 1e-3) << "vector " << n;
            } else {
                EXPECT_EQ(ramped[echo], dry[echo]) << "vector " << n;  // the old value, 0
            }

            // Sent one vector earlier, the ramp ends on the target exactly.
            auto early = built(chain, 44100, n);
            const Signal settled = blocks(*early, in, n, [&](long k) {
                if (k == arrivalVector - 1) early->message("feedback", 100);
            });
            auto full = built(chain, 44100, n, {{"feedback", 100}});
            expectSameBits(settled, blocks(*full, in, n), "ramp ended one vector early");
            EXPECT_EQ(fields(*early).feedbackCurrent, 0.5);
        }
}

// With the heads moving, the loop depth shapes the output. The message comes
// before vector 40; returns the output and the depth state after that vector.
struct DepthRun {
    Signal out;
    double depthCurrent, depthStep;  // after vector 40
    double laterStep;  // after vector 41
};

DepthRun depthRun(Chain chain, bool message, const std::function<void(Instance&)>& after40 = {}) {
    auto x = built(chain, 44100, 64, {{"time", 10}, {"pitchFactor", 34}});
    glideLength(*x);  // settles on the 10 ms delay, so that only the depth differs
    DepthRun r{};
    r.out = blocks(*x, music(64 * 60), 64, [&](long k) {
        if (k == 40 && message) x->message("loopDepth", 100);
        if (k == 41) {
            r.depthCurrent = fields(*x).depthCurrent;
            r.depthStep = fields(*x).depthStep;
            if (after40) after40(*x);
        }
        if (k == 42) r.laterStep = fields(*x).depthStep;
    });
    return r;
}

TEST(Tapewarp, LoopDepthTimingDiffersBetweenTheChains) {
    const std::size_t start = 40 * 64, next = 41 * 64;
    // 64-bit chain: the vector after the message runs wholly at the old depth,
    // the new one is taken over at its end.
    {
        const DepthRun plain = depthRun(Chain::Bits64, false);
        const DepthRun changed = depthRun(Chain::Bits64, true);
        EXPECT_EQ(firstDifference(changed.out, plain.out), next);
        EXPECT_EQ(changed.depthCurrent, 1.0);
        EXPECT_EQ(changed.depthStep, 0.0);
    }
    // Older chain: the depth moves in 64 equal steps across that vector.
    {
        const DepthRun plain = depthRun(Chain::Older, false);
        const DepthRun changed = depthRun(Chain::Older, true);
        EXPECT_EQ(firstDifference(changed.out, plain.out), start + 1);
        EXPECT_EQ(changed.depthCurrent, 1.0);
        EXPECT_EQ(changed.depthStep, (1.0 - 0.25) * (1.0 / 64));
    }
    // Rebuilt from the older chain into the 64-bit chain, the first vector
    // still adds the step the older chain left; the older chain itself would
    // have formed a step of 0 and held the depth.
    {
        const auto rebuild = [](Chain chain) {
            return [chain](Instance& x) { x.dsp(chain, 44100, 64); };
        };
        const DepthRun bits64 = depthRun(Chain::Older, true, rebuild(Chain::Bits64));
        const DepthRun older = depthRun(Chain::Older, true, rebuild(Chain::Older));
        EXPECT_EQ(firstDifference(bits64.out, older.out), next + 1);
        EXPECT_NE(bits64.depthStep, 0.0);
        EXPECT_EQ(bits64.laterStep, 0.0);
    }
    // A falling step carried over from the older chain drives the depth below
    // its floor within the vector; the floor holds it there.
    {
        auto x =
            built(Chain::Older, 44100, 64, {{"time", 10}, {"pitchFactor", 34}, {"loopDepth", 10}});
        glideLength(*x);
        blocks(*x, music(64), 64);
        x->message("loopDepth", 100);
        blocks(*x, music(64), 64);
        x->message("loopDepth", 10);
        blocks(*x, music(64), 64);
        EXPECT_EQ(fields(*x).depthStep, (0.1 - 1.0) * (1.0 / 64));
        x->dsp(Chain::Bits64, 44100, 64);
        const Signal out = blocks(*x, music(64), 64);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return std::isfinite(v); }));
        EXPECT_EQ(fields(*x).depthCurrent, 0.1);
    }
}

TEST(Tapewarp, SettersAcceptTheirRangesAndRejectEverythingElse) {
    struct SetterCase {
        const char* message;
        double value;
        double stored;  // NAN when the value is rejected
    };
    struct Setter {
        const char* message;
        const char* sentence;
        double known;  // a valid value sent first
        std::function<double(const t_tapewarp&)> field;
    };
    const Setter setters[] = {
        {"time", "time value must be >= 1.0 ms and <= 5000.0 ms.", 20,
         [](const t_tapewarp& r) { return r.delayTarget; }},
        {"feedback", "feedback value must be >= 0% and <= 200%.", 50,
         [](const t_tapewarp& r) { return r.feedbackTarget; }},
        {"pitchFactor", "pitchFactor values must between 0 and 1200 cents.", 5,
         [](const t_tapewarp& r) { return static_cast<double>(r.pitchIndex); }},
        {"octave", "octave value must be >= -3.0 and <= 3.0.", -1,
         [](const t_tapewarp& r) { return r.octaveShift; }},
        {"loopDepth", "loopepth value must be >= 10.0 and <= 100.0.", 50,
         [](const t_tapewarp& r) { return r.depthTarget; }},
    };
    const double inf = INFINITY;
    const SetterCase cases[] = {
        {"time", 1, 0.001},         {"time", 5000, 5.0},        {"time", 300, 0.3},
        {"time", 0.999, NAN},       {"time", 5000.001, NAN},    {"time", NAN, NAN},
        {"time", inf, NAN},         {"time", -inf, NAN},        {"feedback", 0, 0.0},
        {"feedback", 200, 1.0},     {"feedback", 100, 0.5},     {"feedback", -1, NAN},
        {"feedback", 200.001, NAN}, {"feedback", NAN, NAN},     {"pitchFactor", 34, 34},
        {"pitchFactor", 12.9, 12},  {"pitchFactor", 0.99, 0},   {"pitchFactor", 33.9, 33},
        {"pitchFactor", -0.0, 0},   {"pitchFactor", 34.5, NAN}, {"pitchFactor", -0.5, NAN},
        {"pitchFactor", 1200, NAN}, {"pitchFactor", NAN, NAN},  {"pitchFactor", inf, NAN},
        {"octave", 2.5, 2.5},       {"octave", -3, -3.0},       {"octave", 3, 3.0},
        {"octave", 3.0001, NAN},    {"octave", -3.5, NAN},      {"octave", NAN, NAN},
        {"loopDepth", 100, 1.0},    {"loopDepth", 10, 0.1},     {"loopDepth", 9.99, NAN},
        {"loopDepth", 100.5, NAN},  {"loopDepth", NAN, NAN},    {"loopDepth", -inf, NAN},
    };
    for (const SetterCase& c : cases) {
        const Setter& s =
            *std::find_if(std::begin(setters), std::end(setters),
                          [&](const Setter& s) { return !std::strcmp(s.message, c.message); });
        auto x = make("+tapewarp~");
        x->message(s.message, s.known);
        errors();
        const auto before = snapshot(*x);
        x->message(c.message, c.value);
        const auto what = std::string(c.message) + " " + std::to_string(c.value);
        if (std::isnan(c.stored)) {
            EXPECT_EQ(errors(), std::vector<std::string>{s.sentence}) << what;
            EXPECT_EQ(snapshot(*x), before) << what;  // nothing at all is written
        } else {
            EXPECT_EQ(errors(), std::vector<std::string>{}) << what;
            EXPECT_EQ(s.field(fields(*x)), c.stored) << what;
        }
    }
}

TEST(Tapewarp, SameOutputForAnyVectorLengthsAndInPlace) {
    // A glide under way, the heads moving, and feedback, settled before the
    // signal starts by a call of no samples.
    const Settings settings{
        {"feedback", 120}, {"pitchFactor", 24}, {"octave", -0.5}, {"loopDepth", 40}, {"time", 30}};
    const Signal in = music(30000);
    Signal reference;
    for (Chain chain : {Chain::Bits64, Chain::Older})
        for (const std::vector<long>& sizes :
             {std::vector<long>{64}, {1}, {256}, {1000}, {1, 64, 0, 7, 1000, -3, 256, 3}})
            for (bool inPlace : {false, true}) {
                auto x = built(chain, 44100, *std::max_element(sizes.begin(), sizes.end()),
                               settings, inPlace);
                x->performInPlace(0);
                const Signal out = render(*x, {in}, sizes)[0];
                if (reference.empty()) {
                    reference = out;
                    ASSERT_TRUE(std::all_of(out.begin(), out.end(),
                                            [](double v) { return std::isfinite(v); }));
                } else {
                    expectSameBits(out, reference, inPlace ? "in place" : "apart");
                }
            }
}

TEST(Tapewarp, VectorOfNoSamplesWritesNothingAndEndsTheRamps) {
    for (Chain chain : {Chain::Bits64, Chain::Older})
        for (long n : {0L, -5L}) {
            auto x = built(chain, 44100, 8);
            blocks(*x, music(8), 8);
            x->message("feedback", 100);
            x->message("pitchFactor", 34);
            x->message("loopDepth", 80);
            std::fill_n(x->outputVector(0), 8, 7.0);
            x->performInPlace(n);
            EXPECT_TRUE(std::all_of(x->outputVector(0), x->outputVector(0) + 8,
                                    [](double v) { return v == 7.0; }));
            const t_tapewarp& r = fields(*x);
            EXPECT_EQ(r.writeIndex, 8);
            EXPECT_EQ(r.feedbackCurrent, 0.5);
            EXPECT_EQ(r.depthCurrent, 0.8);
            EXPECT_EQ(r.depthStep, 0.0);
            EXPECT_EQ(r.phaseIncrement, 1.0);
        }
}

TEST(Tapewarp, ClearWhileRunningGivesAFreshObjectAtTheDefaultRate) {
    const Signal after = [] {
        Signal s = music(20000);
        s[0] = 1.0;
        return s;
    }();
    for (Chain chain : {Chain::Bits64, Chain::Older}) {
        auto x = built(chain, 48000, 64,
                       {{"time", 40},
                        {"feedback", 150},
                        {"pitchFactor", 20},
                        {"octave", 1},
                        {"loopDepth", 70}});
        blocks(*x, music(5000), 64);
        x->message("clear");
        EXPECT_EQ(fields(*x).sampleRate, 44100.0);
        const Signal cleared = blocks(*x, after, 64);
        for (long i = 0; i < arrivalAt; ++i) ASSERT_EQ(cleared[i], 0.0) << "sample " << i;
        auto fresh = built(chain, 44100, 64);
        expectSameBits(cleared, blocks(*fresh, after, 64), "cleared against fresh");
        x->dsp(chain, 48000, 64);
        EXPECT_EQ(fields(*x).sampleRate, 48000.0);
    }
}

// A burst of values that are not finite in a signal: without feedback the
// output returns to what it would have been with silence in its place, once
// the burst has passed the heads and the DC blocker has forgotten it; with
// strong feedback the loop stays finite and alive.
TEST(Tapewarp, NonFiniteInputLeavesNoLastingDamage) {
    const long burst = 5000, burstEnd = 5100, length = 40000;
    Signal clean = music(length);
    for (long i = burst; i < burstEnd; ++i) clean[i] = 0.0;
    Signal spoilt = clean;
    for (long i = burst; i < burstEnd; ++i)
        spoilt[i] = (i % 3 == 0) ? NAN : (i % 3 == 1) ? INFINITY : -INFINITY;
    const Settings shifted{{"time", 50}, {"pitchFactor", 19}, {"loopDepth", 60}};
    // The heads reach (1 + 0.6) x 2205 + 3 samples back.
    const long reach = 3531;
    for (Chain chain : {Chain::Bits64, Chain::Older})
        for (double feedback : {0.0, 150.0}) {
            Settings settings = shifted;
            settings.push_back({"feedback", feedback});
            auto a = built(chain, 44100, 64, settings);
            auto b = built(chain, 44100, 64, settings);
            a->performInPlace(0);
            b->performInPlace(0);
            const Signal out = blocks(*a, spoilt, 64);
            const Signal reference = blocks(*b, clean, 64);
            const std::string what = "feedback " + std::to_string(feedback);
            EXPECT_GT(firstDifference(out, reference), static_cast<std::size_t>(burst)) << what;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) {
                return std::isfinite(v);
            })) << what;
            const t_tapewarp& r = fields(*a);
            EXPECT_TRUE(std::isfinite(r.dcLastIn) && std::isfinite(r.dcLastOut)) << what;
            if (feedback == 0.0) {
                double worst = 0;
                for (long i = burstEnd + reach + 10000; i < length; ++i)
                    worst = std::max(worst, std::abs(out[i] - reference[i]));
                EXPECT_LT(worst, 1e-9) << what;
            } else {
                double energy = 0;
                for (long i = length - 4410; i < length; ++i) energy += out[i] * out[i];
                EXPECT_GT(energy / 4410, 1e-3) << what;
            }
        }
}

// The frequency, within [low, high] in 1 Hz steps, at which the signal has
// the most energy.
double dominantFrequency(const Signal& s, double low, double high) {
    Signal windowed(s.size());
    for (std::size_t i = 0; i < s.size(); ++i)
        windowed[i] = s[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / s.size()));
    double best = 0, bestPower = -1;
    for (double f = low; f <= high; f += 1) {
        const double k = 2 * std::cos(2 * std::numbers::pi * f / 44100);
        double s1 = 0, s2 = 0;
        for (double v : windowed) {
            const double s0 = v + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

TEST(Tapewarp, ShiftsASineByTheChosenInterval) {
    struct Case {
        double pitchFactor, octave, hz;
    };
    const Case cases[] = {{34, 0, 880}, {0, -1, 220}, {19, 0, 660}};
    for (const Case& c : cases) {
        auto x =
            built(Chain::Bits64, 44100, 64, {{"pitchFactor", c.pitchFactor}, {"octave", c.octave}});
        const Signal out = blocks(*x, tone(88200, 440, 0.1), 64);
        const Signal last(out.begin() + 44100, out.end());
        EXPECT_NEAR(dominantFrequency(last, 100, 1500), c.hz, 2)
            << c.pitchFactor << " " << c.octave;
    }
}

}  // namespace
