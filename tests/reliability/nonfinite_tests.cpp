// A burst of samples that are not numbers or infinite, in the middle of
// finite audio, through every class in both chains. Compared with the same
// audio without the burst: the output before the burst is the same bit for
// bit; every output sample stays within the class's range (finite wherever
// its input is); and the class recovers: a class without memory, and the
// block reducer once the block that held the burst is out, give exactly the
// clean output again, and the classes with long memory (the compressor's
// envelope and detector, the delay's ring and feedback) converge to it.
#include "class_traits.h"
#include "harness.h"
#include "suite.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace harness;

namespace {

constexpr double testRate = 44100;
constexpr long burstAt = 20011;
constexpr long afterBurst = 10 * 44100;  // audio after the burst

struct Setting {
    const char* message;
    double value;
};

struct Case {
    const char* className;
    const char* label;
    std::vector<Setting> settings;  // sent after the DSP build
    // The first sample from which the output must equal the clean output
    // exactly, given the sample just after the burst; -1 when the class's
    // memory only lets it converge.
    long (*exactFrom)(long end);
    double tolerance;  // for converging classes: largest difference in the last second
};

long fromBurstEnd(long end) { return end; }
// Output block b comes from input block b - 1 (256 samples each, aligned to
// the start of the stream): the first block computed wholly after the burst.
long fromNextBlock(long end) { return ((end - 1) / 256 + 2) * 256; }
long never(long) { return -1; }

const Case cases[] = {
    {"+tapewarp~",
     "feedback",
     {{"feedback", 50}, {"pitchFactor", 7}, {"loopDepth", 50}},
     never,
     1e-6},
    {"+tapewarp~", "octaveDown", {{"octave", -1}, {"time", 120}}, never, 1e-6},
    {"+compand~", "peak", {{"ft1", 0.5}, {"ft2", -20}, {"attack", 5}}, never, 1e-6},
    // The detector's running sum is never summed afresh, so it keeps the
    // rounding of any loud passage, the burst included: the level stays a
    // few steps of the square-root table off.
    {"+compand~",
     "rms",
     {{"rmsDetect", 1}, {"ft1", 0.25}, {"ft2", -30}, {"softKnee", 0.5}, {"makeupGain", 6}},
     never,
     1e-3},
    {"+compand~", "expander", {{"ft1", 4}, {"ft2", -12}, {"release", 150}}, never, 1e-6},
    {"+polyshape~", "harmonics", {{"p2", -3}, {"p3", -6}, {"p7", -1}}, fromBurstEnd, 0},
    {"+decimate~", "reduced", {{"ft2", 8.5}, {"ft3", 2}}, fromNextBlock, 0},
    {"+decimate~", "folded", {{"ft2", 3}, {"ft3", 8}}, fromNextBlock, 0},
    {"+matrix~", "encode", {{"ft2", 3}, {"ft3", -6}}, fromBurstEnd, 0},
    {"+matrix~", "decode", {{"ft2", 3}, {"ft3", -6}, {"ft4", 1}}, fromBurstEnd, 0},
};

struct Burst {
    const char* label;
    std::vector<double> samples;
};

constexpr double naN = std::numeric_limits<double>::quiet_NaN();
constexpr double infinite = std::numeric_limits<double>::infinity();

const Burst bursts[] = {
    // Every order of the three, infinities of one sign in a row included.
    {"mixed",
     [] {
         std::vector<double> v;
         const double cycle[] = {naN,      infinite, -infinite, infinite,
                                 infinite, naN,      -infinite, -infinite};
         for (int k = 0; k < 50; ++k) v.push_back(cycle[k % 8]);
         return v;
     }()},
    {"inf", {infinite}},
    {"nan", {naN}},
};

// Finite audio with a moving level, different on each inlet.
std::vector<Signal> audio(int inlets, long length) {
    std::vector<Signal> in(inlets, Signal(length));
    for (long i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / testRate;
        const double level = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 0.7 * t);
        in[0][i] = level * (0.5 * std::sin(2 * std::numbers::pi * 220 * t) +
                            0.25 * std::sin(2 * std::numbers::pi * 1234.5 * t));
        if (inlets > 1) in[1][i] = 0.4 * std::sin(2 * std::numbers::pi * 330 * t);
    }
    return in;
}

std::vector<Signal> through(const Case& c, Chain chain, const std::vector<Signal>& in) {
    auto x = make(c.className);
    if (!x) return {};
    x->dsp(chain, testRate, 64);
    for (const Setting& s : c.settings) EXPECT_TRUE(x->message(s.message, s.value)) << s.message;
    EXPECT_TRUE(errors().empty());
    return render(*x, in, {64});
}

class NonFinite : public testing::TestWithParam<std::tuple<const Case*, Chain, const Burst*>> {};

TEST_P(NonFinite, BurstLeavesEarlierOutputExactAndIsRecoveredFrom) {
    const auto& [c, chain, burst] = GetParam();
    const reliability::Traits& traits = *reliability::traitsOf(c->className);
    const long end = burstAt + static_cast<long>(burst->samples.size());
    const long length = end + afterBurst;

    auto x = make(c->className);
    ASSERT_TRUE(x);
    const int inlets = x->signalInlets();
    x.reset();
    const std::vector<Signal> clean = audio(inlets, length);
    std::vector<Signal> dirty = clean;
    for (auto& v : dirty)
        for (std::size_t k = 0; k < burst->samples.size(); ++k) v[burstAt + k] = burst->samples[k];

    const auto expected = through(*c, chain, clean);
    const auto got = through(*c, chain, dirty);
    ASSERT_EQ(got.size(), expected.size());

    std::vector<const double*> ip(inlets);
    for (int k = 0; k < inlets; ++k) ip[k] = dirty[k].data();
    for (std::size_t k = 0; k < got.size(); ++k) {
        const std::string outlet = "outlet " + std::to_string(k);
        expectSameBits(Signal(got[k].begin(), got[k].begin() + burstAt),
                       Signal(expected[k].begin(), expected[k].begin() + burstAt),
                       outlet + " before the burst");
        for (long i = 0; i < length; ++i) {
            const auto r = reliability::claim(traits, chain, ip.data(), inlets, i);
            if (r && !r->holds(got[k][i])) {
                ADD_FAILURE() << outlet << " sample " << i << " (burst " << burstAt << ".." << end
                              << ") is " << got[k][i] << ", outside [" << r->lo << ", " << r->hi
                              << "]";
                break;
            }
        }
        if (const long from = c->exactFrom(end); from >= 0) {
            expectSameBits(Signal(got[k].begin() + from, got[k].end()),
                           Signal(expected[k].begin() + from, expected[k].end()),
                           outlet + " from sample " + std::to_string(from));
        } else {
            double worst = 0;
            for (long i = length - static_cast<long>(testRate); i < length; ++i)
                worst = std::fmax(worst, std::fabs(got[k][i] - expected[k][i]));
            EXPECT_LE(worst, c->tolerance)
                << outlet << ": difference from the clean output in the last second";
        }
    }
}

std::vector<std::tuple<const Case*, Chain, const Burst*>> params() {
    std::vector<std::tuple<const Case*, Chain, const Burst*>> all;
    const auto built = reliability::builtClasses();
    for (const Case& c : cases) {
        if (std::find(built.begin(), built.end(), c.className) == built.end()) continue;
        for (Chain chain : {Chain::Bits64, Chain::Older})
            for (const Burst& b : bursts) all.emplace_back(&c, chain, &b);
    }
    return all;
}

std::string nameOf(const testing::TestParamInfo<NonFinite::ParamType>& info) {
    const auto& [c, chain, burst] = info.param;
    return reliability::testName(c->className) + "_" + c->label +
           (chain == Chain::Bits64 ? "_64_" : "_older_") + burst->label;
}

INSTANTIATE_TEST_SUITE_P(Classes, NonFinite, testing::ValuesIn(params()), nameOf);

}  // namespace
