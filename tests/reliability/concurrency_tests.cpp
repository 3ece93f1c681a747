// Messages and "clear" on one thread while the perform routine runs on
// another, for every class and both chains; and independent instances on
// several threads at once, as the plusfx command renders many files. Run in
// every build, and under ThreadSanitizer by tools/check.d/40-tsan, where any
// data race between the handlers and the perform routine, or inside the
// stand-in host, fails the run.
#include "class_traits.h"
#include "harness.h"
#include "suite.h"

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace harness;
using reliability::Traits;

namespace {

constexpr long blockFrames = 64;
constexpr int harmonicMessages = 3000;
constexpr int clearEvery = 150;  // "clear" of the delay writes 16 MiB
constexpr long minBlocks = 3000;

// Finite input within +-1, different on each inlet.
void noise(std::minstd_rand& rng, std::vector<std::vector<double>>& in) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (auto& v : in)
        for (double& s : v) s = d(rng);
}

// A value for a parameter: mostly within its range, sometimes just outside,
// beyond it, or not a number.
double anyValue(std::minstd_rand& rng, const reliability::Parameter& p) {
    std::uniform_real_distribution<double> within(p.lower, p.upper);
    switch (rng() % 10) {
        case 0:
            return p.upper + 1;
        case 1:
            return p.lower - 1;
        case 2:
            return std::nan("");
        case 3:
            return p.lower;
        case 4:
            return p.upper;
        default:
            return within(rng);
    }
}

// The audio thread's side: runs the routine on fresh input block after block
// until told to stop, and counts the output samples outside the class's range.
struct Audio {
    Audio(plusfx::standin::Instance& x, const Traits& traits, Chain chain)
        : x(x), traits(traits), chain(chain) {}
    plusfx::standin::Instance& x;
    const Traits& traits;
    Chain chain;
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    long outside = 0;  // blocks with a sample outside the range; read after join
    std::string first;

    void run() {
        std::minstd_rand rng(7);
        const int ins = x.signalInlets();
        std::vector<std::vector<double>> in(ins, std::vector<double>(blockFrames));
        std::vector<const double*> ip(ins);
        for (int k = 0; k < ins; ++k) ip[k] = in[k].data();
        while (!stop.load(std::memory_order_acquire)) {
            noise(rng, in);
            for (int k = 0; k < ins; ++k) std::copy(in[k].begin(), in[k].end(), x.inputVector(k));
            x.performInPlace(blockFrames);
            if (const auto o = reliability::firstOutside(traits, chain, x, ip.data(), blockFrames);
                o && outside++ == 0)
                first = "outlet " + std::to_string(o->outlet) + ": " + std::to_string(o->value);
            blocks.fetch_add(1, std::memory_order_release);
        }
    }
};

class Concurrency : public testing::TestWithParam<std::tuple<std::string, Chain>> {};

TEST_P(Concurrency, MessagesAndClearWhileAudioRuns) {
    const auto& [name, chain] = GetParam();
    const Traits& traits = *reliability::traitsOf(name);
    auto x = make(name);
    ASSERT_TRUE(x);
    x->dsp(chain, 44100, blockFrames);

    Audio audio(*x, traits, chain);
    std::thread thread([&] { audio.run(); });
    std::minstd_rand rng(11);
    for (long m = 0;
         m < harmonicMessages || audio.blocks.load(std::memory_order_acquire) < minBlocks; ++m) {
        // About two messages per block, so that both threads run throughout.
        while (m > 2 * audio.blocks.load(std::memory_order_acquire) + 100)
            std::this_thread::yield();
        if (m % clearEvery == clearEvery - 1) {
            x->message("clear");
        } else if (m % 3 == 0) {
            x->number(static_cast<int>(rng() % x->inlets()), anyValue(rng, traits.parameters[0]));
        } else {
            const auto& p = traits.parameters[rng() % traits.parameters.size()];
            x->message(p.message, anyValue(rng, p));
        }
        if (m % 64 == 0) plusfx::standin::takeConsole();
    }
    audio.stop.store(true, std::memory_order_release);
    thread.join();
    plusfx::standin::takeConsole();
    EXPECT_EQ(audio.outside, 0) << "first: " << audio.first;
}

// Independent instances of one class, each created, given messages, built,
// rendered and freed on its own thread at the same time as the others.
class SeveralThreads : public testing::TestWithParam<std::string> {};

TEST_P(SeveralThreads, IndependentInstancesRenderAtOnce) {
    const std::string name = GetParam();
    const Traits& traits = *reliability::traitsOf(name);
    ASSERT_TRUE(make(name));  // loads the bundle
    const std::size_t held = plusfx::standin::heldBlocks();
    std::atomic<long> outside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::minstd_rand rng(100 + t);
            for (int round = 0; round < 3; ++round) {
                std::string error;
                auto x = plusfx::standin::Instance::create(name, &error);
                if (!x) {
                    outside += 1000000;
                    return;
                }
                const Chain chain = (t + round) % 2 ? Chain::Older : Chain::Bits64;
                x->dsp(chain, 48000, blockFrames);
                const int ins = x->signalInlets();
                std::vector<std::vector<double>> in(ins, std::vector<double>(blockFrames));
                std::vector<const double*> ip(ins);
                for (int k = 0; k < ins; ++k) ip[k] = in[k].data();
                for (int b = 0; b < 200; ++b) {
                    const auto& p = traits.parameters[rng() % traits.parameters.size()];
                    x->message(p.message, anyValue(rng, p));
                    noise(rng, in);
                    for (int k = 0; k < ins; ++k)
                        std::copy(in[k].begin(), in[k].end(), x->inputVector(k));
                    x->performInPlace(blockFrames);
                    if (reliability::firstOutside(traits, chain, *x, ip.data(), blockFrames))
                        ++outside;
                }
                plusfx::standin::takeConsole();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(outside.load(), 0);
    EXPECT_EQ(plusfx::standin::heldBlocks(), held);
}

INSTANTIATE_TEST_SUITE_P(Classes, Concurrency,
                         testing::Combine(testing::ValuesIn(reliability::builtClasses()),
                                          testing::Values(Chain::Bits64, Chain::Older)),
                         [](const auto& info) {
                             return reliability::testName(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Chain::Bits64 ? "_64" : "_older");
                         });

INSTANTIATE_TEST_SUITE_P(Classes, SeveralThreads, testing::ValuesIn(reliability::builtClasses()),
                         [](const auto& info) { return reliability::testName(info.param); });

}  // namespace
