// +compand~ through the stand-in host: the gain curve, both level detectors,
// the envelope and gain smoothing, the setters, the reset at every build and
// both chains.
#include "+compand~/compand~.h"
#include "harness.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

using namespace harness;

namespace {

constexpr const char* ratioRefusal = "ratio value must be >= 0.01 and <= 10.0";
constexpr const char* thresholdRefusal = "threshold value must be >= -96.0dB and <= 0.0dB.";
constexpr const char* attackRefusal = "attack value must be >= 1.0ms and <= 100.0ms.";
constexpr const char* releaseRefusal = "release value must be >= 100ms and <= 2000.0ms.";
constexpr const char* softKneeRefusal = "softKnee value must be >= 0.0 and <= 1.0.";
constexpr const char* makeupRefusal = "makeupGain value must be >= 0.0dB and <= 60.0dB.";
constexpr const char* rmsSentence = "RMS Level Detect Mode.";
constexpr const char* peakSentence = "Peak Level Detect Mode.";

// The record, for the gain curve and the knee, which the output shows only
// through the envelope and the smoothing.
const t_compand& fields(const plusfx::standin::Instance& x) {
    EXPECT_EQ(x.recordSize(), static_cast<long>(sizeof(t_compand)));
    return *static_cast<const t_compand*>(x.record());
}

// Parameter messages in the order sent; "ft1" and "ft2" go through the
// ratio and threshold inlets.
using Settings = std::vector<std::pair<const char*, double>>;

void apply(plusfx::standin::Instance& x, const Settings& settings) {
    for (auto [name, v] : settings) {
        if (std::string(name) == "ft1")
            x.number(1, v);
        else if (std::string(name) == "ft2")
            x.number(2, v);
        else
            x.message(name, v);
    }
}

// A fresh instance with its chain built, then the messages sent: a build
// resets every parameter, so they must come after it.
std::unique_ptr<plusfx::standin::Instance> built(Chain chain, long maxBlock,
                                                 const Settings& settings = {},
                                                 bool inPlace = false, double sampleRate = 44100) {
    auto x = make("+compand~");
    x->dsp(chain, sampleRate, maxBlock, inPlace);
    apply(*x, settings);
    return x;
}

Signal process(const Signal& in, const Settings& settings = {}, Chain chain = Chain::Bits64) {
    auto x = built(chain, 512, settings);
    return render(*x, {in}, {512})[0];
}

// A sine of the given amplitude that never passes exactly through 0.
Signal tone(std::size_t n, double amplitude) {
    Signal s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = amplitude * std::sin(0.0627 * i + 0.3);
    return s;
}

Signal join(std::initializer_list<Signal> parts) {
    Signal s;
    for (const Signal& p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
}

// Quiet near the threshold, loud, a long fall, then in between: every
// parameter leaves its mark on the output.
const Signal probe = join({tone(3000, 0.02), tone(3000, 0.9), tone(6000, 0.05), tone(3000, 0.3)});

// The gain applied to each sample, recovered from the output (exactly: a
// single-precision gain times a double input, at unity makeup gain).
float gainAt(const Signal& out, const Signal& in, std::size_t i) {
    return static_cast<float>(out[i] / in[i]);
}

double decibels(float gain) { return 20.0 * std::log10(static_cast<double>(gain)); }

TEST(Compand, DefaultGainCurveAndCoefficients) {
    auto x = built(Chain::Bits64, 64);
    const t_compand& r = fields(*x);
    for (int j = 0; j <= 80; ++j) EXPECT_EQ(r.gainTable[j], 1.0f) << j;
    EXPECT_EQ(r.gainTable[81], 0.99993026f);
    EXPECT_EQ(r.gainTable[8191], 0.71968561f);  // -2.857 dB at full scale
    EXPECT_NEAR(decibels(r.gainTable[8191]), -2.857, 0.001);
    EXPECT_EQ(r.ratio, 13.0f / 14.0f);
    EXPECT_EQ(r.thresholdDb, -40.0f);
    EXPECT_EQ(r.kneeLower, std::nextafter(0.01f, 0.0f));
    EXPECT_EQ(r.kneeUpper, 0.01f);
    EXPECT_EQ(r.attackCoef, 1.0026140f);
    EXPECT_EQ(r.releaseCoef, 0.99989557f);
    EXPECT_EQ(r.rmsScale, 1023.984375f);
}

// The curve in dB from its definition, in double: unity on the idle side of
// the knee, the straight line through 0 dB at the threshold on the working
// side (ratio dB out per dB in), and inside the knee that line ramped in
// (compressor) or out (expander) over the 12 * knee dB around the threshold.
double expectedDb(double ratio, double threshold, double knee, double level) {
    const double lower = threshold - 6 * knee, upper = threshold + 6 * knee;
    if (ratio <= 1) {
        if (level <= lower) return 0;
        const double line = (1 - ratio) * (threshold - level);
        return level <= upper ? line * (level - lower) / (12 * knee) : line;
    }
    if (level > upper) return 0;
    const double line = (ratio - 1) * (level - threshold);
    return level > lower ? line * (upper - level) / (12 * knee) : line;
}

TEST(Compand, GainCurveFollowsRatioThresholdAndKnee) {
    struct Curve {
        double ratio, threshold, knee;
    };
    const Curve curves[] = {{13.0 / 14.0, -40, 0}, {0.5, -20, 0.5}, {0.01, -96, 1}, {0.25, 0, 1},
                            {2, -40, 0.5},         {10, -60, 0},    {3, -10, 1}};
    for (const Curve& c : curves) {
        auto x = built(Chain::Bits64, 64,
                       {{"ft1", c.ratio}, {"softKnee", c.knee}, {"ft2", c.threshold}});
        EXPECT_TRUE(errors().empty());
        const t_compand& r = fields(*x);
        for (int j = 0; j < 8192; ++j) {
            const double level = 20.0 * std::log10((j + 1) / 8192.0);
            EXPECT_NEAR(decibels(r.gainTable[j]), expectedDb(c.ratio, c.threshold, c.knee, level),
                        2e-4)
                << "ratio " << c.ratio << " threshold " << c.threshold << " knee " << c.knee
                << " entry " << j;
        }
    }
}

TEST(Compand, ExpanderKneeIsContinuousAtBothBounds) {
    // Ratio 2 at -40 dB with knee 0.5: the knee runs from -43 to -37 dB, the
    // gain is -3 dB at its lower bound and 0 dB at its upper bound.
    auto x = built(Chain::Bits64, 64, {{"ft1", 2}, {"softKnee", 0.5}});
    const t_compand& r = fields(*x);
    EXPECT_NEAR(decibels(r.kneeLower), -43.0, 1e-5);
    EXPECT_NEAR(decibels(r.kneeUpper), -37.0, 1e-5);
    EXPECT_NEAR(r.kneeLowerDb, -43.0f, 1e-5);
    const std::pair<float, double> bounds[] = {{r.kneeLower, -3.0}, {r.kneeUpper, 0.0}};
    for (auto [bound, db] : bounds) {
        // The entries either side of the bound, and their neighbours.
        const int above = static_cast<int>(std::floor(bound * 8192));
        const auto at = [&](int j) { return decibels(r.gainTable[j]); };
        const auto level = [](int j) { return 20.0 * std::log10((j + 1) / 8192.0); };
        const double b = 20.0 * std::log10(static_cast<double>(bound));
        const double across = at(above - 1) + (at(above) - at(above - 1)) * (b - level(above - 1)) /
                                                  (level(above) - level(above - 1));
        EXPECT_NEAR(across, db, 0.01) << db;
        // No step: the change across the bound is no larger than beside it.
        const double step = std::fabs(at(above) - at(above - 1));
        EXPECT_LE(step, 1.5 * std::max(std::fabs(at(above - 1) - at(above - 2)),
                                       std::fabs(at(above + 1) - at(above))))
            << db;
    }
    for (int j = static_cast<int>(std::floor(r.kneeUpper * 8192)); j < 8192; ++j)
        ASSERT_EQ(r.gainTable[j], 1.0f) << j;
}

TEST(Compand, SoftKneeAtZeroDecibels) {
    auto x = built(Chain::Bits64, 64, {{"ft2", 0}, {"softKnee", 1}});
    const t_compand& r = fields(*x);
    EXPECT_EQ(r.kneeUpper, 1.9952624f);  // above the table's top level
    EXPECT_EQ(r.kneeLower, 0.50118726f);
    EXPECT_NEAR(r.kneeLowerDb, -6.0f, 1e-6);
    EXPECT_EQ(r.thresholdDb, 0.0f);
    // Every level from the lower bound up lies inside the knee, where the
    // ramped line lifts the gain a little above unity and back to it at 0 dB.
    const double most = 0.75 * (1 - 13.0 / 14.0);
    for (int j = 0; j < 8192; ++j) {
        const float b = (j + 1) / 8192.0f;
        if (b <= r.kneeLower)
            ASSERT_EQ(r.gainTable[j], 1.0f) << j;
        else
            ASSERT_TRUE(r.gainTable[j] >= 1.0f && decibels(r.gainTable[j]) <= most + 1e-6) << j;
    }
    EXPECT_EQ(r.gainTable[8191], 1.0f);
}

TEST(Compand, RatioOnePassesEverySignalUnchanged) {
    const Signal in = join({probe, Signal(100, 0.0), {1.0, -2.0, 1e-30, 1.0}});
    for (const Settings& s :
         {Settings{{"ft1", 1}},
          Settings{{"ft1", 1}, {"ft2", -80}, {"softKnee", 1}, {"rmsDetect", 1}}})
        for (Chain chain : {Chain::Bits64, Chain::Older}) expectSameBits(process(in, s, chain), in);
}

TEST(Compand, GainSequenceForConstantFullScale) {
    // At ratio 1 the envelope reaches 1 with the gain still 1; with the
    // default ratio back, every sample reads the top entry and the gain
    // halves its distance to it.
    auto x = built(Chain::Bits64, 5000, {{"ft1", 1}});
    const Signal ones(5000, 1.0);
    EXPECT_EQ(render(*x, {ones}, {5000})[0], ones);
    x->number(1, 13.0 / 14.0);
    const Signal out = render(*x, {Signal(60, 1.0)}, {60})[0];
    // 0.8598428, 0.7897642, 0.7547249, to nine digits.
    EXPECT_EQ(static_cast<float>(out[0]), 0.859842777f);
    EXPECT_EQ(static_cast<float>(out[1]), 0.789764166f);
    EXPECT_EQ(static_cast<float>(out[2]), 0.75472486f);
    const float top = 0.71968561f;
    const float ulp = std::nextafter(top, 1.0f) - top;
    EXPECT_LE(std::fabs(static_cast<float>(out[59]) - top), ulp);
}

TEST(Compand, SteadyLevelReadsTheTableBetweenEntries) {
    // A constant level settles the envelope on the level itself; the gain
    // then settles on the table read at level * 8191, interpolated between
    // the two entries around it (within one step of the smoothing's rounding).
    for (double level : {0.0123, 0.05, 0.3, 0.5, 0.77, 0.99}) {
        auto x = built(Chain::Bits64, 4096, {{"ft1", 0.1}, {"ft2", -50}, {"attack", 1}});
        const Signal in(4096, -level);
        const Signal out = render(*x, {in}, {4096})[0];
        const t_compand& r = fields(*x);
        const double p = static_cast<double>(static_cast<float>(level)) * 8191;
        const int k = static_cast<int>(p);
        const double expected = r.gainTable[k] + (r.gainTable[k + 1] - r.gainTable[k]) * (p - k);
        const float gain = gainAt(out, in, 4095);
        EXPECT_NEAR(gain, expected, std::nextafter(gain, 2.0f) - gain) << level;
    }
}

TEST(Compand, InputAboveFullScaleGetsTheGainOfFullScale) {
    // The level stops at 1, the output keeps the full input. The RMS ring
    // remembers the larger squares, so there only the plateau compares, once
    // the window holds nothing else.
    const Signal in = join({tone(3000, 0.9), Signal(2000, 1.0), tone(500, 0.5)});
    for (double mode : {0.0, 1.0}) {
        const Settings s{{"rmsDetect", mode}, {"ft2", -20}};
        const Signal base = process(in, s);
        for (double factor : {2.0, 4.0}) {
            Signal scaled = in;
            for (std::size_t i = 3000; i < 5000; ++i) scaled[i] *= factor;
            const Signal out = process(scaled, s);
            for (std::size_t i = mode == 0 ? 0 : 3064; i < (mode == 0 ? in.size() : 5000); ++i)
                ASSERT_EQ(out[i], i >= 3000 && i < 5000 ? base[i] * factor : base[i])
                    << "mode " << mode << " x" << factor << " at " << i;
        }
    }
}

TEST(Compand, MakeupGainScalesTheOutput) {
    const Signal base = process(probe);
    const std::pair<double, float> cases[] = {{6.0, 1.9952624f}, {60.0, 1000.00012f}, {0.0, 1.0f}};
    for (auto [db, factor] : cases) {
        const Signal out = process(probe, {{"makeupGain", db}});
        for (std::size_t i = 0; i < probe.size(); ++i)
            ASSERT_EQ(out[i], static_cast<double>(factor) * base[i]) << db << " dB at " << i;
    }
}

TEST(Compand, RmsDetectorReadsTheQuantisedRmsOfTheLast64Samples) {
    // Pieces whose squares and sums are exact: the first scaled sum is below 1
    // (level 0), then constants, the ring refilling at every change, and above
    // full scale the ceiling 0.99999237.
    Signal in;
    const std::pair<double, int> pieces[] = {{0.03125, 10},  {0.5, 100}, {0.25, 100}, {2.0, 100},
                                             {0.03125, 100}, {-0.5, 70}, {0.0, 90},   {0.75, 30}};
    for (auto [value, count] : pieces) in.insert(in.end(), count, value);
    // The level each sample should see: sqrt(floor(65535 * mean square)) / 256.
    Signal levels;
    std::deque<double> window(64, 0.0);
    double sum = 0;
    for (double s : in) {
        sum += s * s - window.front();
        window.pop_front();
        window.push_back(s * s);
        const double j = std::min(std::floor(sum * (65535.0 / 64)), 65535.0);
        levels.push_back(static_cast<float>(std::sqrt(j) / 256));
    }
    EXPECT_EQ(levels[0], 0.0);
    EXPECT_EQ(levels[100], 0.49998474f);
    EXPECT_EQ(levels[300], 0.99999237f);
    // The RMS run and a peak run fed those levels take the same envelope
    // steps and so apply the same gains.
    const Settings s{
        {"attack", 1}, {"release", 100}, {"ft2", -20}, {"ft1", 0.25}, {"softKnee", 0.5}};
    Settings rms = s;
    rms.push_back({"rmsDetect", 1});
    const Signal outRms = process(in, rms);
    const Signal outPeak = process(levels, s);
    int compared = 0;
    for (std::size_t i = 0; i < in.size(); ++i)
        if (in[i] != 0 && levels[i] != 0) {
            ASSERT_EQ(gainAt(outRms, in, i), gainAt(outPeak, levels, i)) << "sample " << i;
            ++compared;
        }
    EXPECT_GT(compared, 400);
}

// Runs a render with subnormal results flushed to zero and subnormal operands
// read as zero on this thread, as some hosts run their audio thread.
template <class F>
auto flushingSubnormals(F f) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | 0x8040);  // FTZ and DAZ
    auto result = f();
    _mm_setcsr(saved);
    return result;
}

TEST(Compand, LoudToneAfterAMinuteOfDigitalSilence) {
    // The falling envelope stops at the floor where a fresh instance starts,
    // so the tone after the silence is treated exactly as by a fresh instance
    // (the gain has long returned to 1 below the threshold).
    const Signal loud = tone(22050, 0.9);
    const Signal expected = process(loud);
    const Signal in = join({tone(44100, 0.9), Signal(60 * 44100, 0.0), loud});
    const std::size_t from = in.size() - loud.size();
    const auto tail = [&](const Signal& out) { return Signal(out.begin() + from, out.end()); };
    expectSameBits(tail(process(in)), expected, "default");
    expectSameBits(tail(flushingSubnormals([&] { return process(in); })), expected, "flushed");
}

TEST(Compand, NonFiniteInputLeavesNoLastingDamage) {
    // 1e300 becomes infinite in single precision; 3e19 is a number whose
    // square is not. The RMS running sum keeps a rounding trace of the
    // substitute square, so the recovered output is close, not identical.
    const Signal clean = tone(20000, 0.5);
    const std::size_t at = 3000;
    for (double bad : {double(NAN), double(INFINITY), -double(INFINITY), 1e300, 3e19})
        for (double mode : {0.0, 1.0}) {
            Signal in = clean;
            in[at] = bad;
            const Settings s{{"rmsDetect", mode}, {"ft2", -20}, {"ft1", 0.5}};
            const Signal expected = process(clean, s);
            const Signal out = process(in, s);
            expectSameBits(Signal(out.begin(), out.begin() + at),
                           Signal(expected.begin(), expected.begin() + at));
            for (std::size_t i = at + 1; i < out.size(); ++i) {
                ASSERT_TRUE(std::isfinite(out[i])) << bad << " mode " << mode << " at " << i;
                if (i >= at + 4000) {
                    ASSERT_NEAR(out[i], expected[i], 1e-4)
                        << bad << " mode " << mode << " at " << i;
                }
            }
        }
}

struct SetterCase {
    Settings sent;
    Settings same;  // messages that leave the same instance behind
    std::vector<std::string> errors;
    std::vector<std::string> posts;
    bool changes;  // whether the result differs from the defaults
};

TEST(Compand, SettersRangesClampsAndSentences) {
    const SetterCase cases[] = {
        {{{"ft1", 20}}, {{"ft1", 10}}, {ratioRefusal}, {}, true},
        {{{"ft1", 0.001}}, {{"ft1", 0.01}}, {ratioRefusal}, {}, true},
        {{{"ft1", -INFINITY}}, {{"ft1", 0.01}}, {ratioRefusal}, {}, true},
        {{{"ft1", 0.5}, {"ft1", NAN}}, {{"ft1", 0.5}}, {ratioRefusal}, {}, true},
        {{{"ft1", 10}, {"ft1", 0.01}}, {{"ft1", 0.01}}, {}, {}, true},
        {{{"ft2", 5}}, {}, {thresholdRefusal}, {}, false},
        {{{"ft2", -20}, {"ft2", -96.5}}, {{"ft2", -20}}, {thresholdRefusal}, {}, true},
        {{{"ft2", -20}, {"ft2", NAN}}, {{"ft2", -20}}, {thresholdRefusal}, {}, true},
        {{{"ft2", -96}, {"ft2", 0}}, {{"ft2", 0}}, {}, {}, true},
        {{{"attack", 0.5}}, {}, {attackRefusal}, {}, false},
        {{{"attack", 10}, {"attack", 101}}, {{"attack", 10}}, {attackRefusal}, {}, true},
        {{{"attack", 10}, {"attack", NAN}}, {{"attack", 10}}, {attackRefusal}, {}, true},
        {{{"attack", 100}, {"attack", 1}}, {{"attack", 1}}, {}, {}, true},
        {{{"release", 99}}, {}, {releaseRefusal}, {}, false},
        {{{"release", 1000}, {"release", 2001}}, {{"release", 1000}}, {releaseRefusal}, {}, true},
        {{{"release", 1000}, {"release", NAN}}, {{"release", 1000}}, {releaseRefusal}, {}, true},
        {{{"release", 2000}, {"release", 100}}, {{"release", 100}}, {}, {}, true},
        {{{"softKnee", 2}}, {}, {softKneeRefusal}, {}, false},
        {{{"softKnee", 0.5}, {"softKnee", -0.1}}, {{"softKnee", 0.5}}, {softKneeRefusal}, {}, true},
        {{{"softKnee", 0.5}, {"softKnee", NAN}}, {{"softKnee", 0.5}}, {softKneeRefusal}, {}, true},
        {{{"softKnee", 0}, {"softKnee", 1}}, {{"softKnee", 1}}, {}, {}, true},
        {{{"makeupGain", 70}}, {}, {makeupRefusal}, {}, false},
        {{{"makeupGain", 6}, {"makeupGain", -1}}, {{"makeupGain", 6}}, {makeupRefusal}, {}, true},
        {{{"makeupGain", 6}, {"makeupGain", NAN}}, {{"makeupGain", 6}}, {makeupRefusal}, {}, true},
        {{{"makeupGain", 60}, {"makeupGain", 0}}, {}, {}, {}, false},
        {{{"rmsDetect", 1}}, {{"rmsDetect", 1}}, {}, {rmsSentence}, true},
        {{{"rmsDetect", 0.5}}, {}, {}, {peakSentence}, false},
        {{{"rmsDetect", 1}, {"rmsDetect", 2}},
         {{"rmsDetect", 1}},
         {},
         {rmsSentence, rmsSentence},
         true},
        {{{"rmsDetect", 1}, {"rmsDetect", -1}},
         {{"rmsDetect", 1}},
         {},
         {rmsSentence, rmsSentence},
         true},
        {{{"rmsDetect", 1}, {"rmsDetect", NAN}},
         {{"rmsDetect", 1}},
         {},
         {rmsSentence, rmsSentence},
         true},
        {{{"rmsDetect", 1}, {"rmsDetect", 0.99}}, {}, {}, {rmsSentence, peakSentence}, false},
    };
    const Signal defaults = process(probe);
    for (const SetterCase& c : cases) {
        std::string what;
        for (auto [name, v] : c.sent) what += std::string(name) + " " + std::to_string(v) + "; ";
        auto x = built(Chain::Bits64, 512);
        plusfx::standin::takeConsole();
        apply(*x, c.sent);
        const auto lines = plusfx::standin::takeConsole();
        std::vector<std::string> errorLines, postLines;
        for (const auto& l : lines) (l.error ? errorLines : postLines).push_back(l.text);
        EXPECT_EQ(errorLines, c.errors) << what;
        EXPECT_EQ(postLines, c.posts) << what;
        const Signal out = render(*x, {probe}, {512})[0];
        expectSameBits(out, process(probe, c.same), what);
        EXPECT_EQ(out != defaults, c.changes) << what;
    }
    plusfx::standin::takeConsole();
}

TEST(Compand, EveryBuildAndClearRestoreTheDefaults) {
    const Settings changed{{"ft1", 0.2},      {"ft2", -30},      {"attack", 10},
                           {"release", 1500}, {"softKnee", 0.7}, {"makeupGain", 12},
                           {"rmsDetect", 1}};
    for (Chain chain : {Chain::Bits64, Chain::Older})
        for (double rate : {44100.0, 48000.0}) {
            auto fresh = built(chain, 512, {}, false, rate);
            const Signal expected = render(*fresh, {probe}, {512})[0];
            // Messages before the build, and state from earlier audio, are lost.
            auto x = make("+compand~");
            apply(*x, changed);
            x->dsp(chain, 22050, 512);
            apply(*x, changed);
            render(*x, {tone(5000, 0.9)}, {512});
            x->dsp(chain, rate, 512);
            expectSameBits(render(*x, {probe}, {512})[0], expected, "build");
            apply(*x, changed);
            render(*x, {tone(5000, 0.9)}, {512});
            x->message("clear");
            expectSameBits(render(*x, {probe}, {512})[0], expected, "clear");
        }
    plusfx::standin::takeConsole();
}

TEST(Compand, BothChainsAnyBlockLengthsAndInPlace) {
    const Signal in = join({probe, Signal(700, 0.0), tone(2000, 1.3), tone(3000, 0.004)});
    for (double mode : {0.0, 1.0}) {
        const Settings s{{"rmsDetect", mode}, {"ft2", -30}, {"softKnee", 0.4}, {"attack", 3}};
        auto reference = built(Chain::Bits64, 64, s);
        const Signal expected = render(*reference, {in}, {64})[0];
        for (Chain chain : {Chain::Bits64, Chain::Older})
            for (const std::vector<long>& sizes :
                 {std::vector<long>{1}, {64}, {256}, {1000}, {1, 64, 7, 1000, 256, 3}})
                for (bool inPlace : {false, true}) {
                    auto x =
                        built(chain, *std::max_element(sizes.begin(), sizes.end()), s, inPlace);
                    expectSameBits(render(*x, {in}, sizes)[0], expected,
                                   std::string(chain == Chain::Older ? "older" : "64-bit") +
                                       (inPlace ? " in place" : ""));
                }
    }
    plusfx::standin::takeConsole();
}

TEST(Compand, EmptyBlockWritesNothingAndKeepsTheState) {
    const Signal in = tone(64, 0.9);
    for (Chain chain : {Chain::Bits64, Chain::Older}) {
        auto reference = built(chain, 64);
        const Signal expected = render(*reference, {in}, {32})[0];
        auto x = built(chain, 64);
        std::copy(in.begin(), in.begin() + 32, x->inputVector(0));
        x->performInPlace(32);
        std::fill_n(x->outputVector(0), 64, 123.0);
        for (long n : {0L, -1L, -64L}) x->performInPlace(n);
        EXPECT_TRUE(std::all_of(x->outputVector(0), x->outputVector(0) + 64,
                                [](double v) { return v == 123.0; }));
        std::copy(in.begin() + 32, in.end(), x->inputVector(0));
        x->performInPlace(32);
        EXPECT_EQ(Signal(x->outputVector(0), x->outputVector(0) + 32),
                  Signal(expected.begin() + 32, expected.begin() + 64));
    }
}

TEST(Compand, InletsLabelsAndRegistration) {
    auto x = make("+compand~");
    EXPECT_EQ(x->inletMessage(0), "float");
    EXPECT_EQ(x->inletMessage(1), "ft1");
    EXPECT_EQ(x->inletMessage(2), "ft2");
    std::vector<std::string> names;
    for (const auto& m : x->methods()) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"dsp", "dsp64", "assist", "clear", "float", "ft1",
                                               "ft2", "attack", "release", "softKnee", "makeupGain",
                                               "rmsDetect"}));
    const char* inlets[] = {"(signal) Input", "(float) Ratio (0.01 - 10.0)",
                            "(float) Threshold (-96 - 0)"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(x->assist(ASSIST_INLET, i), inlets[i]);
    EXPECT_EQ(x->assist(ASSIST_INLET, 3), std::nullopt);
    EXPECT_EQ(x->assist(ASSIST_INLET, -1), std::nullopt);
    for (long i : {0L, 1L, 5L}) EXPECT_EQ(x->assist(ASSIST_OUTLET, i), "(signal) Output");

    // A number in the signal inlet changes nothing and says nothing.
    x->dsp(Chain::Bits64, 44100, 512);
    x->number(0, 0.2);
    x->number(0, NAN);
    EXPECT_TRUE(plusfx::standin::takeConsole().empty());
    expectSameBits(render(*x, {probe}, {512})[0], process(probe));
}

TEST(Compand, CreationFailsCleanlyWithoutItsBuffers) {
    make("+compand~");  // loads the class
    const std::size_t held = plusfx::standin::heldBlocks();
    std::string error;
    for (int after : {0, 1, 2}) {
        plusfx::standin::failAllocationAfter(after);
        EXPECT_EQ(plusfx::standin::Instance::create("+compand~", &error), nullptr) << after;
        EXPECT_EQ(errors(), std::vector<std::string>{"+compand~: could not create object"});
        EXPECT_EQ(plusfx::standin::heldBlocks(), held) << after;
    }
    plusfx::standin::failNextObjectAlloc();
    EXPECT_EQ(plusfx::standin::Instance::create("+compand~", &error), nullptr);
    errors();
    plusfx::standin::failAllocationAfter(3);  // three buffers are all it takes
    auto x = plusfx::standin::Instance::create("+compand~", &error);
    plusfx::standin::failAllocationAfter(-1);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(plusfx::standin::heldBlocks(), held + 3);
}

}  // namespace
