// +matrix~ through the stand-in host: gains, direction, both chains' precision.
#include "harness.h"

#include <cmath>

using namespace harness;

namespace {

constexpr const char* sentence = "value must be >= -12.0dB and <= 12.0dB.";

struct Frame {
    double a, b;
};

// Runs one frame through a fresh build of the chosen chain; messages are sent
// after the build, since a build resets the gains and the direction.
std::pair<double, double> one(Chain chain, Frame f, double midDb = 0, double sideDb = 0,
                              double direction = 0) {
    auto x = make("+matrix~");
    x->dsp(chain, 44100, 1);
    x->number(2, midDb);
    x->number(3, sideDb);
    x->number(4, direction);
    auto out = render(*x, {{f.a}, {f.b}}, {1});
    return {out[0][0], out[1][0]};
}

TEST(Matrix, EncodesAndDecodesAtUnityGain) {
    for (Chain chain : {Chain::Bits64, Chain::Older}) {
        EXPECT_EQ(one(chain, {1.0, 0.0}), std::make_pair(0.5, 0.5));
        EXPECT_EQ(one(chain, {0.5, 0.5}, 0, 0, 1), std::make_pair(1.0, 0.0));
    }
}

TEST(Matrix, MidGainSixDecibels) {
    auto [mid, side] = one(Chain::Bits64, {0.25, 0.75}, 6.0);
    EXPECT_EQ(mid, 0.9976311574844399);
    EXPECT_EQ(side, -0.25);
}

TEST(Matrix, OlderChainRoundsInputsToSingle) {
    EXPECT_EQ(one(Chain::Older, {0.1, 0.2}).first, 0.15000000596046448);
    EXPECT_EQ(one(Chain::Bits64, {0.1, 0.2}).first, 0.15000000000000002);
    // Decoding widens the rounded inputs and multiplies in double.
    auto [l, r] = one(Chain::Older, {0.1, 0.2}, 0, 0, 1);
    EXPECT_EQ(l, double(0.1f) + double(0.2f));
    EXPECT_EQ(r, double(0.1f) - double(0.2f));
}

struct GainCase {
    double db;
    double gain;  // expected midGain/sideGain, or NAN when rejected
};

TEST(Matrix, GainSettersRangeAndSentence) {
    const GainCase cases[] = {{12.0, 3.981071705534973}, {-12.0, 0.25118864315095796},
                              {6.0, 1.9952623149688797}, {12.5, NAN},
                              {-12.0001, NAN},           {NAN, NAN},
                              {INFINITY, NAN},           {-0.0, 1.0}};
    for (int inlet : {2, 3}) {
        for (const GainCase& c : cases) {
            auto x = make("+matrix~");
            x->dsp(Chain::Bits64, 44100, 1);
            errors();
            x->number(inlet, -6.0);  // a known value that a rejection must keep
            x->number(inlet, c.db);
            const bool rejected = std::isnan(c.gain);
            EXPECT_EQ(errors(),
                      rejected ? std::vector<std::string>{sentence} : std::vector<std::string>{})
                << "inlet " << inlet << " level " << c.db;
            const double expected = rejected ? std::pow(10.0, -6.0 * 0.05) : c.gain;
            // Probe the gain: decode 1/1 puts mid gain + side gain on outlet 0.
            x->number(4, 1);
            auto out = render(*x, {{inlet == 2 ? 1.0 : 0.0}, {inlet == 3 ? 1.0 : 0.0}}, {1});
            EXPECT_EQ(out[0][0], expected) << "inlet " << inlet << " level " << c.db;
        }
    }
}

TEST(Matrix, DirectionClampsSilently) {
    const std::pair<double, bool> cases[] = {{0.5, false}, {0.99, false}, {1.0, true},  {1.5, true},
                                             {7, true},    {-3, false},   {NAN, false}, {0, false}};
    for (auto [v, decode] : cases) {
        auto [l, r] = one(Chain::Bits64, {0.5, 0.5}, 0, 0, v);
        EXPECT_EQ(l, decode ? 1.0 : 0.5) << v;
        EXPECT_EQ(r, decode ? 0.0 : 0.0) << v;
        EXPECT_TRUE(errors().empty()) << v;
    }
}

TEST(Matrix, BuildResetsGainsAndDirection) {
    auto x = make("+matrix~");
    x->number(2, 6.0);
    x->number(3, -6.0);
    x->number(4, 1);
    x->dsp(Chain::Older, 48000, 4);
    auto out = render(*x, {{1.0}, {0.0}}, {1});
    EXPECT_EQ(out[0][0], 0.5);
    EXPECT_EQ(out[1][0], 0.5);
    x->number(2, 6.0);
    x->message("clear");
    out = render(*x, {{1.0}, {0.0}}, {1});
    EXPECT_EQ(out[0][0], 0.5);
}

TEST(Matrix, NumbersIntoSignalInletsChangeNothing) {
    auto x = make("+matrix~");
    x->dsp(Chain::Bits64, 44100, 1);
    x->number(2, 6.0);
    errors();
    x->number(0, 3.0);
    x->number(1, -20.0);
    EXPECT_TRUE(plusfx::standin::takeConsole().empty());
    EXPECT_EQ(render(*x, {{0.25}, {0.75}}, {1})[0][0], 0.9976311574844399);
}

TEST(Matrix, AssistLabels) {
    auto x = make("+matrix~");
    const char* inlets[] = {"(signal) Left Input", "(signal) Right Input",
                            "(float) Mid Gain (-12 - 12)", "(float) Side Gain (-12 - 12)",
                            "(float) LR>MS, MS>LR (0 or 1)"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(x->assist(ASSIST_INLET, i), inlets[i]);
    EXPECT_EQ(x->assist(ASSIST_OUTLET, 0), "(signal) Left Output");
    EXPECT_EQ(x->assist(ASSIST_OUTLET, 1), "(signal) Right Output");
    EXPECT_EQ(x->assist(ASSIST_OUTLET, 2), std::nullopt);
    EXPECT_EQ(x->assist(ASSIST_INLET, 5), std::nullopt);
    EXPECT_EQ(x->assist(ASSIST_INLET, -1), std::nullopt);
    EXPECT_EQ(x->assist(0, 4), inlets[4]);  // any kind but 2 asks for an inlet
}

// A stereo test signal with values that single precision cannot hold.
std::vector<Signal> stereo(std::size_t n) {
    Signal l(n), r(n);
    for (std::size_t i = 0; i < n; ++i) {
        l[i] = std::sin(0.01 * i) * 0.9 + 1e-9 * i;
        r[i] = std::cos(0.023 * i) * 0.7 - 3e-10 * i;
    }
    return {l, r};
}

TEST(Matrix, SameOutputForAnyBlockLengthsAndInPlace) {
    const auto in = stereo(5000);
    for (Chain chain : {Chain::Bits64, Chain::Older})
        for (double direction : {0.0, 1.0}) {
            auto reference = make("+matrix~");
            reference->dsp(chain, 44100, 64);
            reference->number(2, 3.0);
            reference->number(3, -4.5);
            reference->number(4, direction);
            const auto expected = render(*reference, in, {64});
            for (const std::vector<long>& sizes :
                 {std::vector<long>{1}, {256}, {1000}, {1, 64, 7, 1000, 256, 3}}) {
                for (bool inPlace : {false, true}) {
                    auto x = make("+matrix~");
                    x->dsp(chain, 44100, *std::max_element(sizes.begin(), sizes.end()), inPlace);
                    x->number(2, 3.0);
                    x->number(3, -4.5);
                    x->number(4, direction);
                    const auto out = render(*x, in, sizes);
                    expectSameBits(out[0], expected[0], "left");
                    expectSameBits(out[1], expected[1], "right");
                }
            }
        }
}

TEST(Matrix, EncodeThenDecodeGivesBackTheInput) {
    const auto in = stereo(1000);
    auto enc = make("+matrix~");
    auto dec = make("+matrix~");
    enc->dsp(Chain::Bits64, 44100, 100);
    dec->dsp(Chain::Bits64, 44100, 100);
    dec->number(4, 1);
    const auto back = render(*dec, render(*enc, in, {100}), {100});
    for (std::size_t i = 0; i < 1000; ++i) {
        EXPECT_NEAR(back[0][i], in[0][i], 1e-15);
        EXPECT_NEAR(back[1][i], in[1][i], 1e-15);
    }
}

}  // namespace
