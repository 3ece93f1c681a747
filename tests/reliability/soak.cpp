// Soak: a long stretch of generated audio streamed through each class, one
// vector at a time (nothing of it is held beyond the vector), with a
// parameter message every few vectors and a "clear" now and then. Checks, as
// it goes, that every output sample lies within the class's range and that
// the host holds no more memory blocks than after creation; prints the audio
// length, the wall time and the peak resident memory of the process.
//
//   soak [--seconds S] [--rate HZ] [--older] [CLASS...]
//
// Every class this build makes is soaked when none is named. Exits non-zero
// when a check fails. Peak memory is that of the whole process, so compare
// runs of one class each.
#include "class_traits.h"
#include "standin_testing.h"
#include "suite.h"

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using plusfx::standin::Chain;
using reliability::Traits;

constexpr long blockFrames = 64;
constexpr int messageEvery = 8;  // vectors
constexpr long clearEvery = 20000;  // vectors, about half a minute at 48 kHz

long peakKilobytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Audio that is never stored: two sweeping tones, a slow level and a little
// noise per inlet, computed one vector at a time.
struct Generator {
    double rate;
    std::int64_t position = 0;
    std::minstd_rand rng{1};

    void next(std::vector<std::vector<double>>& in) {
        std::uniform_real_distribution<double> noise(-0.05, 0.05);
        for (long i = 0; i < blockFrames; ++i) {
            const double t = static_cast<double>(position + i) / rate;
            const double level = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 0.05 * t);
            const double sweep = 200 + 150 * std::sin(2 * std::numbers::pi * 0.01 * t);
            for (std::size_t k = 0; k < in.size(); ++k)
                in[k][i] = level * (0.6 * std::sin(2 * std::numbers::pi * sweep * (k + 1) * t) +
                                    0.3 * std::sin(2 * std::numbers::pi * 3 * sweep * t)) +
                           noise(rng);
        }
        position += blockFrames;
    }
};

bool soak(const std::string& name, double seconds, double rate, Chain chain) {
    const Traits* traits = reliability::traitsOf(name);
    std::string error;
    if (!traits || !plusfx::standin::loadClass(name, PLUSFX_BUNDLE_DIR, &error)) {
        std::fprintf(stderr, "soak: %s: %s\n", name.c_str(), traits ? error.c_str() : "no traits");
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    auto x = plusfx::standin::Instance::create(name, &error);
    if (!x) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return false;
    }
    const std::size_t held = plusfx::standin::heldBlocks();
    x->dsp(chain, rate, blockFrames);

    const int ins = x->signalInlets();
    std::vector<std::vector<double>> in(ins, std::vector<double>(blockFrames));
    std::vector<const double*> ip(ins);
    for (int k = 0; k < ins; ++k) ip[k] = in[k].data();
    Generator audio{rate};
    std::minstd_rand rng(3);
    const auto vectors = static_cast<std::int64_t>(std::ceil(seconds * rate / blockFrames));
    std::int64_t outside = 0, messages = 0;
    bool grew = false;
    for (std::int64_t v = 0; v < vectors; ++v) {
        if (v % messageEvery == 0) {
            const auto& p = traits->parameters[rng() % traits->parameters.size()];
            // One message in twenty lies outside the range, and is refused.
            const double value =
                rng() % 20 == 0 ? p.upper + 1
                                : std::uniform_real_distribution<double>(p.lower, p.upper)(rng);
            x->message(p.message, value);
            ++messages;
            plusfx::standin::clearConsole();
        }
        if (v % clearEvery == clearEvery - 1) x->message("clear");
        audio.next(in);
        for (int k = 0; k < ins; ++k) std::copy(in[k].begin(), in[k].end(), x->inputVector(k));
        x->performInPlace(blockFrames);
        if (const auto o = reliability::firstOutside(*traits, chain, *x, ip.data(), blockFrames);
            o && outside++ == 0)
            std::fprintf(stderr, "soak: %s: outlet %d at sample %lld is %.17g\n", name.c_str(),
                         o->outlet, static_cast<long long>(v * blockFrames + o->index), o->value);
        if (plusfx::standin::heldBlocks() != held) grew = true;
    }
    x.reset();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%-12s %s chain, %.0f s of audio at %.0f Hz (%lld vectors, %lld messages) in %.1f s; "
        "peak RSS %ld KiB; host blocks %s; %lld vectors with samples outside the range\n",
        name.c_str(), chain == Chain::Bits64 ? "64-bit" : "older", seconds, rate,
        static_cast<long long>(vectors), static_cast<long long>(messages), wall, peakKilobytes(),
        grew ? "GREW" : "steady", static_cast<long long>(outside));
    std::fflush(stdout);
    return outside == 0 && !grew;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3600, rate = 48000;
    Chain chain = Chain::Bits64;
    std::vector<std::string> classes;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--seconds" && a + 1 < argc)
            seconds = std::atof(argv[++a]);
        else if (arg == "--rate" && a + 1 < argc)
            rate = std::atof(argv[++a]);
        else if (arg == "--older")
            chain = Chain::Older;
        else if (!arg.empty() && arg[0] != '-')
            classes.push_back(arg);
        else {
            std::fprintf(stderr, "usage: soak [--seconds S] [--rate HZ] [--older] [CLASS...]\n");
            return 2;
        }
    }
    if (!(seconds > 0) || !(rate >= 1)) {
        std::fprintf(stderr, "soak: the length and the rate must be positive\n");
        return 2;
    }
    if (classes.empty()) classes = reliability::builtClasses();
    bool ok = true;
    for (const auto& name : classes) ok = soak(name, seconds, rate, chain) && ok;
    return ok ? 0 : 1;
}
