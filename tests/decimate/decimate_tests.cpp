// +decimate~ through the stand-in host: one block of latency, run means,
// the quantiser, parameters, clear, rebuilds and failed creation.
#include "+decimate~/decimate~.h"
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace harness;
using plusfx::standin::Instance;

namespace {

constexpr Chain chains[] = {Chain::Bits64, Chain::Older};
constexpr const char* depthSentence = "value must be >= 1.0 and <= 32.0.";
constexpr const char* foldingSentence = "value must be >= 0 and <= 8.";
constexpr double infinite = std::numeric_limits<double>::infinity();
constexpr double naN = std::numeric_limits<double>::quiet_NaN();
constexpr double mostNegative = -1.0000000004656613;  // the quantiser's lowest output

// The output for a run mean at full bit depth: the mean on the 32-bit scale,
// truncated, and scaled back.
double fullDepth(double mean) { return std::trunc(mean * 2147483647.0) * 0x1.00000002p-31; }

const t_decimate& fields(const Instance& x) { return *static_cast<const t_decimate*>(x.record()); }

// An instance built into a chain, with its bit depth and folding sent after
// the build (which keeps them either way).
std::unique_ptr<Instance> decimator(Chain chain, long maxBlock, double depth, double folding,
                                    bool inPlace = false) {
    auto x = make("+decimate~");
    x->dsp(chain, 44100, maxBlock, inPlace);
    x->number(1, depth);
    x->number(2, folding);
    return x;
}

Signal through(Instance& x, const Signal& in, const std::vector<long>& sizes) {
    return render(x, {in}, sizes)[0];
}

// A test signal within [-0.95, 0.95] whose samples fill every bit.
Signal wave(std::size_t n) {
    Signal s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = 0.9 * std::sin(0.013 * i) + 0.05 * std::sin(0.37 * i + 1.0);
    return s;
}

Signal cat(Signal a, const Signal& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Decimate, DefaultsPassTheInputOneBlockLater) {
    const Signal in = wave(1000);
    for (Chain chain : chains) {
        auto x = make("+decimate~");
        const Signal out = run(*x, chain, 44100, {in}, {100})[0];
        for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(bits(out[i]), bits(0.0)) << i;
        for (std::size_t i = 256; i < out.size(); ++i)
            ASSERT_EQ(out[i], fullDepth(in[i - 256])) << i;
    }
}

TEST(Decimate, SameStreamForAnyVectorLengthsBothChainsAndInPlace) {
    const Signal in = wave(3000);
    const std::vector<std::vector<long>> mixes = {
        {1}, {256}, {1000}, {1, 64, 0, 7, 1000, -3, 256, 3, 255}};
    struct Setting {
        double depth, folding;
    };
    for (Setting p : {Setting{32, 0}, Setting{5.5, 3}, Setting{1.25, 8}}) {
        Signal expected;
        for (Chain chain : chains) {
            auto reference = decimator(chain, 64, p.depth, p.folding);
            const Signal out = through(*reference, in, {64});
            if (expected.empty())
                expected = out;
            else
                expectSameBits(out, expected, "older chain against 64-bit chain");
            for (const auto& sizes : mixes)
                for (bool inPlace : {false, true}) {
                    auto x = decimator(chain, *std::max_element(sizes.begin(), sizes.end()),
                                       p.depth, p.folding, inPlace);
                    expectSameBits(through(*x, in, sizes), expected,
                                   "depth " + std::to_string(p.depth) + " first size " +
                                       std::to_string(sizes[0]) + (inPlace ? " in place" : ""));
                }
        }
    }
}

// One block of a repeated run pattern; the next block's output must be the
// expected value at every position.
struct RunCase {
    double depth, folding;
    std::vector<double> pattern;
    double expected;
};

TEST(Decimate, QuantisedRunMeans) {
    const RunCase cases[] = {
        {32, 0, {1.0}, 1.0},
        {32, 0, {-1.0}, -1.0},
        {32, 0, {0.3}, 0.29999999995343385},
        {1, 0, {0.3}, 0.0},
        {1, 0, {-1e-9}, mostNegative},  // rounding toward minus infinity
        {1.5, 0, {0.3}, 0.0},
        {1.5, 0, {0.6}, 0.2500000001164153},
        {1.5, 0, {-0.3}, -0.750000000349246},
        {1.5, 0, {-0.6}, mostNegative},
        {2, 0, {0.3}, 0.0},
        {2, 0, {0.6}, 0.5000000002328306},
        {2, 0, {-0.3}, -0.5000000002328306},
        {2, 0, {-0.6}, mostNegative},
        {8, 0, {0.3}, 0.2968750001382432},
        {8, 0, {-0.3}, -0.3046875001418812},
        {8.5, 0, {-0.3}, -0.3027343751409717},  // halfway to the 9-bit value
        {8.5, 0, {0.3}, 0.2968750001382432},  // its ninth bit is 0
        {32, 8, {0.5}, 0.49999999976716936},
        {32, 8, {0.75, -0.25}, 0.24999999965075403},
        // The run is summed in order: any other order gives 0 here.
        {32, 2, {1e16, 1.0, -1e16, 1.0}, 0.24999999965075403},
        // Overloads saturate at the nearer end; not a number gives 0.
        {32, 0, {1.5}, 1.0},
        {32, 0, {-1.5}, mostNegative},
        {8, 0, {1.5}, 0.9921875004620233},
        {8, 0, {-1.5}, mostNegative},
        {32, 1, {1e300, 1e300}, 1.0},
        {32, 0, {infinite}, 1.0},
        {32, 0, {-infinite}, mostNegative},
        {32, 1, {infinite, -infinite}, 0.0},
        {32, 1, {naN, 0.5}, 0.0},
        {8.5, 0, {naN}, 0.0},
    };
    for (const RunCase& c : cases)
        for (Chain chain : chains) {
            Signal in(512, 0.0);
            for (std::size_t i = 0; i < 256; ++i) in[i] = c.pattern[i % c.pattern.size()];
            auto x = decimator(chain, 256, c.depth, c.folding);
            const Signal out = through(*x, in, {256});
            for (std::size_t i = 256; i < 512; ++i)
                if (bits(out[i]) != bits(c.expected)) {
                    ADD_FAILURE() << "depth " << c.depth << " folding " << c.folding
                                  << " first value " << c.pattern[0] << ": " << out[i] << " at "
                                  << i << ", expected " << c.expected;
                    break;
                }
        }
}

TEST(Decimate, FoldingAveragesRunsOfTwoToTheIntegerPart) {
    Signal in(512, 0.0);
    for (std::size_t i = 0; i < 256; ++i) in[i] = i / 256.0;  // every run sum is exact
    for (double folding : {0.0, 1.0, 2.0, 2.7, 3.0, 8.0}) {
        const std::size_t length = std::size_t{1} << static_cast<int>(folding);
        auto x = decimator(Chain::Bits64, 256, 32, folding);
        const Signal out = through(*x, in, {256});
        for (std::size_t i = 0; i < 256; ++i) {
            const std::size_t start = i - i % length;
            const double mean = (start + (length - 1) / 2.0) / 256.0;
            ASSERT_EQ(out[256 + i], fullDepth(mean)) << "folding " << folding << " at " << i;
        }
    }
}

TEST(Decimate, NonFiniteInputHarmsOnlyItsOwnBlock) {
    const Signal clean = wave(1024);
    Signal dirty = clean;
    dirty[5] = naN;
    dirty[100] = infinite;
    for (Chain chain : chains) {
        auto a = decimator(chain, 64, 32, 2);
        auto b = decimator(chain, 64, 32, 2);
        const Signal expected = through(*a, clean, {64});
        const Signal out = through(*b, dirty, {64});
        for (std::size_t i = 0; i < 1024; ++i) {
            const std::size_t at = i - 256;  // the input position of this output
            if (i >= 256 && at >= 4 && at < 8)
                EXPECT_EQ(bits(out[i]), bits(0.0)) << i;
            else if (i >= 256 && at >= 100 && at < 104)
                EXPECT_EQ(out[i], 1.0) << i;
            else
                ASSERT_EQ(bits(out[i]), bits(expected[i])) << i;
        }
    }
}

TEST(Decimate, InletsLabelsAndMessages) {
    auto x = make("+decimate~");
    EXPECT_EQ(x->inlets(), 3);
    EXPECT_EQ(x->signalInlets(), 1);
    EXPECT_EQ(x->signalOutlets(), 1);
    EXPECT_EQ(x->inletMessage(0), "float");
    EXPECT_EQ(x->inletMessage(1), "ft2");
    EXPECT_EQ(x->inletMessage(2), "ft3");
    std::vector<std::string> names;
    for (const auto& m : x->methods()) names.push_back(m.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"dsp", "dsp64", "assist", "clear", "float", "ft2", "ft3"}));
    EXPECT_EQ(x->assist(ASSIST_INLET, 0), "(signal) Input");
    EXPECT_EQ(x->assist(ASSIST_INLET, 1), "(float) Bit Depth (1-32)");
    EXPECT_EQ(x->assist(ASSIST_INLET, 2), "(float) Sample Folding (0-8)");
    EXPECT_EQ(x->assist(ASSIST_INLET, 3), std::nullopt);
    EXPECT_EQ(x->assist(ASSIST_INLET, -1), std::nullopt);
    EXPECT_EQ(x->assist(ASSIST_OUTLET, 0), "(signal) Output");
    EXPECT_EQ(x->assist(ASSIST_OUTLET, 4), "(signal) Output");
}

struct SetterCase {
    int inlet;
    double value;
    bool accepted;
};

TEST(Decimate, SettersAcceptBothBoundsAndReportTheRest) {
    const SetterCase cases[] = {
        {1, 1.0, true},     {1, 32.0, true},  {1, 12.5, true},       {1, 0.999, false},
        {1, 32.001, false}, {1, -3.0, false}, {1, naN, false},       {1, infinite, false},
        {2, 0.0, true},     {2, 8.0, true},   {2, 2.7, true},        {2, -0.001, false},
        {2, 8.001, false},  {2, naN, false},  {2, -infinite, false},
    };
    for (const SetterCase& c : cases) {
        auto x = make("+decimate~");
        x->number(1, 16.0);  // known values that a rejection must keep
        x->number(2, 4.0);
        errors();
        x->number(c.inlet, c.value);
        const char* sentence = c.inlet == 1 ? depthSentence : foldingSentence;
        EXPECT_EQ(errors(),
                  c.accepted ? std::vector<std::string>{} : std::vector<std::string>{sentence})
            << "inlet " << c.inlet << " value " << c.value;
        const double depth = c.inlet == 1 && c.accepted ? c.value : 16.0;
        const double folding = c.inlet == 2 && c.accepted ? c.value : 4.0;
        EXPECT_EQ(fields(*x).bitDepth, depth) << "inlet " << c.inlet << " value " << c.value;
        EXPECT_EQ(fields(*x).folding, folding) << "inlet " << c.inlet << " value " << c.value;
    }

    // A number into the signal inlet changes nothing and says nothing.
    auto x = make("+decimate~");
    x->number(0, 5.0);
    EXPECT_TRUE(plusfx::standin::takeConsole().empty());
    EXPECT_EQ(fields(*x).bitDepth, 32.0);
    EXPECT_EQ(fields(*x).folding, 0.0);
}

TEST(Decimate, ClearRestoresDefaultsAndKeepsBlockBoundaries) {
    for (Chain chain : chains) {
        auto x = decimator(chain, 256, 8, 3);
        through(*x, Signal(256, 0.5), {256});
        const Signal before = through(*x, Signal(100, 0.25), {50});
        EXPECT_NE(before[0], 0.0);
        x->message("clear");
        EXPECT_EQ(fields(*x).bitDepth, 32.0);
        EXPECT_EQ(fields(*x).folding, 0.0);
        EXPECT_EQ(fields(*x).blockPosition, 100);
        // The rest of the current block comes from the zeroed output block;
        // the next block from zeros where input had arrived before the clear.
        const Signal out = through(*x, Signal(156 + 256, 0.25), {64});
        for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(bits(out[i]), bits(0.0)) << i;
        for (std::size_t i = 256; i < out.size(); ++i) ASSERT_EQ(out[i], fullDepth(0.25)) << i;
    }
}

// A clear sent from another thread while the routine runs, as from Max's
// message thread, is taken whole at the start of one call wherever it lands:
// under a constant input the output after the first block holds one stretch
// of zeros, exactly a block long and starting where a call starts (the rest
// of the block being filled, then the part of the next block gathered before
// the clear), and the input's quantised value everywhere else. Calls of 48
// samples put the clear at different block positions from round to round.
TEST(Decimate, ClearBesideAudioIsTakenWholeAtACallsStart) {
    constexpr long call = 48;
    constexpr long callsAfter = 16;  // after the clear was sent: enough for its silence and more
    const Signal in(call, 0.5);
    for (Chain chain : chains)
        for (int round = 0; round < 16; ++round) {
            auto x = decimator(chain, call, 32, 0);
            Signal out;
            std::atomic<long> calls{0};
            std::atomic<bool> sent{false};
            std::thread audio([&] {
                Signal block(call);
                const double* ip = in.data();
                double* op = block.data();
                for (long after = 0; after < callsAfter;) {
                    const bool clearSent = sent.load(std::memory_order_acquire);
                    x->perform(&ip, &op, call);
                    out.insert(out.end(), block.begin(), block.end());
                    calls.fetch_add(1, std::memory_order_release);
                    if (clearSent) ++after;
                }
            });
            while (calls.load(std::memory_order_acquire) < 8 + round) std::this_thread::yield();
            const long earliest = calls.load(std::memory_order_acquire) * call;
            x->message("clear");
            sent.store(true, std::memory_order_release);
            audio.join();

            const std::string where = (chain == Chain::Bits64 ? "64-bit" : "older") +
                                      std::string(" round ") + std::to_string(round);
            for (long i = 0; i < 256; ++i) ASSERT_EQ(bits(out[i]), bits(0.0)) << where << " " << i;
            const auto silence = std::find(out.begin() + 256, out.end(), 0.0);
            ASSERT_NE(silence, out.end()) << where << ": the clear left no silence";
            const long from = silence - out.begin();
            EXPECT_GE(from, earliest) << where;
            EXPECT_EQ(from % call, 0) << where << ": silence from sample " << from;
            for (long i = 256; i < static_cast<long>(out.size()); ++i) {
                const bool silent = i >= from && i < from + 256;
                ASSERT_EQ(bits(out[i]), bits(silent ? 0.0 : fullDepth(0.5)))
                    << where << ", sample " << i << ", silence from " << from;
            }
        }
}

TEST(Decimate, BuildsKeepParametersBuffersAndPosition) {
    const Signal in = wave(1500);
    auto reference = decimator(Chain::Bits64, 64, 6.5, 2);
    const Signal expected = through(*reference, in, {64});

    auto x = decimator(Chain::Bits64, 64, 6.5, 2);
    Signal out = through(*x, Signal(in.begin(), in.begin() + 300), {64});
    x->dsp(Chain::Older, 48000, 100);
    out = cat(out, through(*x, Signal(in.begin() + 300, in.begin() + 1000), {100}));
    x->dsp(Chain::Bits64, 96000, 37, true);
    out = cat(out, through(*x, Signal(in.begin() + 1000, in.end()), {37}));
    expectSameBits(out, expected);
}

TEST(Decimate, EmptyCallsWriteNothing) {
    for (Chain chain : chains) {
        auto x = decimator(chain, 8, 32, 0);
        through(*x, Signal(260, 0.5), {8});
        std::fill_n(x->outputVector(0), 8, 7.0);
        x->performInPlace(0);
        x->performInPlace(-5);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(x->outputVector(0)[i], 7.0);
        EXPECT_EQ(fields(*x).blockPosition, 4);
    }
}

TEST(Decimate, FailedAllocationCreatesNothingAndKeepsNothing) {
    make("+decimate~");  // the class is loaded
    const std::size_t held = plusfx::standin::heldBlocks();
    {
        auto x = make("+decimate~");
        EXPECT_EQ(plusfx::standin::heldBlocks(), held + 2);  // the two block buffers
    }
    errors();
    for (int after : {0, 1}) {
        plusfx::standin::failAllocationAfter(after);
        std::string error;
        EXPECT_EQ(Instance::create("+decimate~", &error), nullptr) << after;
        EXPECT_EQ(errors(), std::vector<std::string>{"+decimate~: could not create object"});
        EXPECT_EQ(plusfx::standin::heldBlocks(), held) << after;
    }
    plusfx::standin::failAllocationAfter(-1);
    plusfx::standin::failNextObjectAlloc();
    std::string error;
    EXPECT_EQ(Instance::create("+decimate~", &error), nullptr);
    EXPECT_NE(make("+decimate~"), nullptr);
}

}  // namespace
