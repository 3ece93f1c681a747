// +polyshape~ through the stand-in host: level setters, the weight mapping,
// both chains' arithmetic, and the harmonics it is for.
#include "+polyshape~/polyshape~.h"
#include "harness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

using namespace harness;

namespace {

constexpr const char* sentence = "value must be >= -60.0dB and <= 0.0dB.";

// The level messages, in the order of the fields they set.
constexpr std::array<const char*, 6> harmonicMessages{"p1", "p2", "p3", "p4", "p5", "p7"};

using Settings = std::vector<std::pair<const char*, double>>;

// A fresh instance with its chain built, then the level messages sent: a
// build resets the levels, so they must come after it.
std::unique_ptr<plusfx::standin::Instance> built(Chain chain, long maxBlock,
                                                 const Settings& settings = {},
                                                 bool inPlace = false) {
    auto x = make("+polyshape~");
    x->dsp(chain, 44100, maxBlock, inPlace);
    for (auto [message, db] : settings) x->message(message, db);
    return x;
}

Signal shape(Chain chain, const Signal& in, const Settings& settings = {}) {
    auto x = built(chain, static_cast<long>(in.size()), settings);
    return render(*x, {in}, {static_cast<long>(in.size())})[0];
}

// The six levels as the record holds them.
std::array<double, 6> levels(const plusfx::standin::Instance& x) {
    const auto& r = *static_cast<const t_polyshape*>(x.record());
    return {r.levelOne, r.levelTwo, r.levelThree, r.levelFour, r.levelFive, r.levelSeven};
}

constexpr std::array<double, 6> defaults{1.0, 0.0, 0.0, 0.0, 0.0, 0.0};

// A level setting with every order different, and every order audible.
const Settings mixed{{"p1", -20.0}, {"p2", -1.0}, {"p3", -3.0},
                     {"p4", -6.0},  {"p5", 0.0},  {"p7", -60.0}};

// Expected samples, each computed apart from the class, one operation at a
// time with the chain's rounding after each.
struct Sample {
    double x;
    double bits64;
    double older;
};

TEST(Polyshape, DefaultLevelsInBothChains) {
    // Weights 1 and five times 0.001: not a copy of the input. At 0 the T2 and
    // T4 terms cancel; at 1 every polynomial is 1; 2 is not limited.
    const Sample cases[] = {{0.5, 0.4965174198150635, 0.4965173006057739},
                            {-1.0, -0.9960199594497681, -0.996019721031189},
                            {0.0, 0.0, 0.0},
                            {1.0, 1.0, 1.0},
                            {2.0, 7.496517181396484, 7.49651575088501},
                            {0.3, 0.29739853739738464, 0.2973984479904175},
                            {-0.7, -0.6968907117843628, -0.6968905925750732}};
    Signal in;
    for (const Sample& c : cases) in.push_back(c.x);
    const Signal out64 = shape(Chain::Bits64, in);
    const Signal outOlder = shape(Chain::Older, in);
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(bits(out64[i]), bits(cases[i].bits64)) << "64-bit, x = " << in[i];
        EXPECT_EQ(bits(outOlder[i]), bits(cases[i].older)) << "older, x = " << in[i];
    }
}

TEST(Polyshape, EveryOrderAtItsOwnLevelInBothChains) {
    // Several of these inputs tell apart, in the older chain, a sum taken in
    // another order or a polynomial not nested on x^2.
    const Sample cases[] = {{-1.2, -6.498115062713623, -6.498116970062256},
                            {-0.95, 0.19996832311153412, 0.199968621134758},
                            {-0.6125, 0.0781228244304657, 0.07812270522117615},
                            {0.05, -0.12856924533843994, -0.12856923043727875},
                            {0.3, 0.3155599534511566, 0.315559983253479},
                            {0.45, 0.18459506332874298, 0.18459509313106537},
                            {0.9, -0.19363762438297272, -0.19363781809806824},
                            {1.05, 2.0435991287231445, 2.0435972213745117}};
    Signal in;
    for (const Sample& c : cases) in.push_back(c.x);
    const Signal out64 = shape(Chain::Bits64, in, mixed);
    const Signal outOlder = shape(Chain::Older, in, mixed);
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(bits(out64[i]), bits(cases[i].bits64)) << "64-bit, x = " << in[i];
        EXPECT_EQ(bits(outOlder[i]), bits(cases[i].older)) << "older, x = " << in[i];
    }
}

TEST(Polyshape, EveryOutputIsASinglePrecisionValue) {
    Signal in(4000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 1.2 * std::sin(0.0131 * i) + 1e-9 * i;
    for (Chain chain : {Chain::Bits64, Chain::Older}) {
        const Signal out = shape(chain, in, mixed);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(bits(out[i]), bits(static_cast<float>(out[i]))) << "sample " << i;
    }
    // The chains differ only by their rounding, which shows on such input.
    const Signal a = shape(Chain::Bits64, in, mixed), b = shape(Chain::Older, in, mixed);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_NEAR(a[i], b[i], 1e-5) << "sample " << i;
        differing += a[i] != b[i];
    }
    EXPECT_GT(differing, in.size() / 4);
}

TEST(Polyshape, DecibelsToWeight) {
    // With p1 at d and the other orders at weight 0.001, x = -1 gives
    // y = -(w1 + 0.001) / (w1 + 0.005), from which w1 is recovered.
    const std::pair<double, double> cases[] = {{0.0, 1.0},         {-1.0, 0.47179},
                                               {-3.0, 0.13300},    {-6.0, 0.031883},
                                               {-20.0, 0.0019953}, {-60.0, 0.0010069}};
    for (auto [db, weight] : cases) {
        const double y = shape(Chain::Bits64, {-1.0}, {{"p1", db}})[0];
        const double w1 = -(0.001 + 0.005 * y) / (1.0 + y);
        EXPECT_NEAR(w1, weight, weight * 2e-4) << db << " dB";
    }
}

TEST(Polyshape, LevelSettersBoundsAndSentence) {
    const double previous = std::pow(10.0, -6.0 * 0.05);  // what a rejection must keep
    // -7 dB is scaled by the double nearest 0.05: divided by 20 it would give
    // 0.44668359215096315.
    const std::pair<double, double> cases[] = {
        {-60.0, 0.001},  {0.0, 1.0},    {-0.0, 1.0}, {-7.0, 0.4466835921509631},
        {-60.0001, NAN}, {0.0001, NAN}, {NAN, NAN},  {INFINITY, NAN},
        {-INFINITY, NAN}};
    for (std::size_t k = 0; k < harmonicMessages.size(); ++k)
        for (auto [db, level] : cases) {
            auto x = make("+polyshape~");
            x->message(harmonicMessages[k], -6.0);
            errors();
            x->message(harmonicMessages[k], db);
            const bool rejected = std::isnan(level);
            EXPECT_EQ(errors(),
                      rejected ? std::vector<std::string>{sentence} : std::vector<std::string>{})
                << harmonicMessages[k] << " " << db;
            std::array<double, 6> expected = defaults;
            expected[k] = rejected ? previous : level;
            EXPECT_EQ(levels(*x), expected) << harmonicMessages[k] << " " << db;
        }
    // There is no order 6.
    auto x = make("+polyshape~");
    EXPECT_FALSE(x->message("p6", -3.0));
    plusfx::standin::takeConsole();
}

TEST(Polyshape, NumberAtTheInletActsAsP1) {
    for (double db : {-6.0, -60.0, 0.0, -0.0, 0.5, -61.0, double(NAN)}) {
        auto byNumber = make("+polyshape~");
        auto byMessage = make("+polyshape~");
        for (auto* x : {byNumber.get(), byMessage.get()}) x->message("p1", -20.0);
        errors();
        byNumber->number(0, db);
        const auto numberLines = plusfx::standin::takeConsole();
        byMessage->message("p1", db);
        EXPECT_EQ(numberLines, plusfx::standin::takeConsole()) << db;
        for (std::size_t k = 0; k < 6; ++k)
            EXPECT_EQ(bits(levels(*byNumber)[k]), bits(levels(*byMessage)[k])) << db;
    }
}

TEST(Polyshape, CreationClearAndEveryBuildRestoreTheDefaults) {
    auto x = make("+polyshape~");
    EXPECT_EQ(levels(*x), defaults);
    const auto setAll = [&] {
        for (const char* m : harmonicMessages) x->message(m, -3.0);
        ASSERT_NE(levels(*x), defaults);
    };
    setAll();
    x->message("clear");
    EXPECT_EQ(levels(*x), defaults);
    for (Chain chain : {Chain::Bits64, Chain::Older, Chain::Bits64}) {
        setAll();
        x->dsp(chain, 48000, 4);
        EXPECT_EQ(levels(*x), defaults);
        // The routine then works with the restored levels.
        EXPECT_EQ(render(*x, {{1.0, 0.0}}, {2})[0], (Signal{1.0, 0.0}));
    }
    EXPECT_EQ(render(*x, {{0.5}}, {1})[0][0], 0.4965174198150635);
}

// The magnitude of each bin of a real signal's discrete Fourier transform,
// from 0 to half the length.
std::vector<double> spectrum(const Signal& y) {
    const std::size_t n = y.size();
    std::vector<double> cosine(n), sine(n);
    for (std::size_t j = 0; j < n; ++j) {
        cosine[j] = std::cos(2 * std::numbers::pi * static_cast<double>(j) / n);
        sine[j] = std::sin(2 * std::numbers::pi * static_cast<double>(j) / n);
    }
    std::vector<double> magnitude(n / 2 + 1);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < n; ++i) {
            re += y[i] * cosine[k * i % n];
            im -= y[i] * sine[k * i % n];
        }
        magnitude[k] = 2 * std::hypot(re, im) / n;
    }
    return magnitude;
}

TEST(Polyshape, FullScaleSineYieldsTheChosenHarmonic) {
    // 16 whole periods in 1024 samples: harmonic h falls in bin 16 h.
    constexpr std::size_t n = 1024, periods = 16;
    Signal sine(n);
    for (std::size_t i = 0; i < n; ++i)
        sine[i] = std::sin(2 * std::numbers::pi * static_cast<double>(periods * i % n) / n);
    const std::pair<const char*, std::size_t> orders[] = {{"p1", 1}, {"p2", 2}, {"p3", 3},
                                                          {"p4", 4}, {"p5", 5}, {"p7", 7}};
    for (Chain chain : {Chain::Bits64, Chain::Older})
        for (auto [message, harmonic] : orders) {
            // The chosen order at 0 dB; T1, whose default is 0 dB, down to
            // -60 dB like the others unless it is the one chosen.
            Settings settings{{"p1", -60.0}, {message, 0.0}};
            const auto m = spectrum(shape(chain, sine, settings));
            const std::size_t bin = periods * harmonic;
            // The other weights add 0.005 to the sum, so the harmonic has
            // amplitude 1/1.005.
            EXPECT_NEAR(m[bin], 1 / 1.005, 1e-4) << message;
            for (std::size_t k = 0; k < m.size(); ++k) {
                if (k == bin) continue;
                EXPECT_LT(20 * std::log10(m[k] / m[bin]), -55.0)
                    << message << ": bin " << k << " against bin " << bin;
            }
        }
}

TEST(Polyshape, SameOutputForAnyBlockLengthsAndInPlace) {
    Signal in(3000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 1.1 * std::sin(0.021 * i) - 3e-10 * i;
    for (Chain chain : {Chain::Bits64, Chain::Older}) {
        auto reference = built(chain, 64, mixed);
        const Signal expected = render(*reference, {in}, {64})[0];
        for (const std::vector<long>& sizes :
             {std::vector<long>{1}, {3}, {256}, {1000}, {1, 64, 7, 1000, 256, 3}})
            for (bool inPlace : {false, true}) {
                auto x =
                    built(chain, *std::max_element(sizes.begin(), sizes.end()), mixed, inPlace);
                expectSameBits(render(*x, {in}, sizes)[0], expected,
                               inPlace ? "in place" : "apart");
            }
    }
}

TEST(Polyshape, EmptyBlockWritesNothing) {
    for (Chain chain : {Chain::Bits64, Chain::Older})
        for (long n : {0L, -1L, -64L}) {
            auto x = built(chain, 8);
            std::fill_n(x->inputVector(0), 8, 0.5);
            std::fill_n(x->outputVector(0), 8, 123.0);
            x->performInPlace(n);
            EXPECT_TRUE(std::all_of(x->outputVector(0), x->outputVector(0) + 8, [](double v) {
                return v == 123.0;
            })) << n;
        }
}

TEST(Polyshape, NonFiniteInputLeavesNoTrace) {
    // The older chain narrows 1e39 to infinity.
    const Signal in{NAN, 0.5, INFINITY, 0.5, -INFINITY, 0.5, 1e39, 0.5};
    const std::pair<Chain, double> chains[] = {{Chain::Bits64, 0.4965174198150635},
                                               {Chain::Older, 0.4965173006057739}};
    for (auto [chain, half] : chains) {
        const Signal out = shape(chain, in);
        for (std::size_t i = 1; i < in.size(); i += 2) EXPECT_EQ(out[i], half) << "sample " << i;
    }
}

TEST(Polyshape, AssistLabels) {
    auto x = make("+polyshape~");
    for (long index : {0L, 1L, 7L, -1L}) {
        EXPECT_EQ(x->assist(ASSIST_INLET, index), "(signal) Input");
        EXPECT_EQ(x->assist(ASSIST_OUTLET, index), "(signal) Output");
    }
    EXPECT_EQ(x->assist(0, 0), "(signal) Input");  // any kind but 2 asks for an inlet
}

}  // namespace
