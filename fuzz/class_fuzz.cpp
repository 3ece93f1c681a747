// Fuzz target for one class (PLUSFX_FUZZ_CLASS), driven through the stand-in
// host as a patch would drive it: creation and free, every message the class
// registers and numbers into every inlet with any double, "clear", DSP builds
// in either chain at any sample rate a host could run, perform calls with any
// block length (zero and negative included) on input samples of any value.
//
// After every perform call the class's output is judged by its traits (see
// class_traits.h), and the host's vectors are checked: no sample is written
// past the block length, and input vectors that are not also output vectors
// are left alone. Memory errors, undefined behaviour and leaks are caught by
// the sanitizers and by the stand-in host, which aborts on a leaked, doubly
// freed or unknown block.
#include "class_traits.h"
#include "standin.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#ifndef PLUSFX_FUZZ_CLASS
#error "PLUSFX_FUZZ_CLASS names the class this target drives"
#endif

namespace {

using plusfx::standin::Chain;
using plusfx::standin::Instance;

const reliability::Traits* traits = nullptr;
std::vector<plusfx::standin::MethodInfo> messages;  // every message a patch may send
std::vector<double> interesting;  // special numbers, bounds and neighbours

// Caps per input, so that one input stays cheap: creation and "clear" of the
// delay write 16 MiB each.
constexpr int heavyCalls = 4;
constexpr std::int64_t samplesPerInput = 1 << 14;
constexpr long largestBlock = 4096;

constexpr double rates[] = {plusfx::standin::lowestRate,
                            8000,
                            11025,
                            22050,
                            32000,
                            44100,
                            48000,
                            88200,
                            96000,
                            176400,
                            192000,
                            352800,
                            384000,
                            768000};

[[noreturn]] void violated(const std::string& what) {
    std::fprintf(stderr, "%s: invariant broken: %s\n", PLUSFX_FUZZ_CLASS, what.c_str());
    std::fflush(stderr);
    std::abort();
}

void addWithNeighbours(double v) {
    interesting.push_back(v);
    interesting.push_back(std::nextafter(v, -INFINITY));
    interesting.push_back(std::nextafter(v, INFINITY));
}

void collectInteresting() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (double v : {std::numeric_limits<double>::quiet_NaN(),
                     -std::numeric_limits<double>::quiet_NaN(),
                     inf,
                     -inf,
                     0.0,
                     -0.0,
                     std::numeric_limits<double>::denorm_min(),
                     -std::numeric_limits<double>::denorm_min(),
                     DBL_MIN,
                     -DBL_MIN,
                     DBL_MIN - std::numeric_limits<double>::denorm_min(),
                     DBL_MAX,
                     -DBL_MAX,
                     1e300,
                     -1e300,
                     1e30,
                     -1e30,
                     3.5e38,
                     -3.5e38,
                     2147483648.0,
                     -2147483649.0,
                     9.3e18,
                     -9.3e18,
                     0.5,
                     -0.5,
                     0.3,
                     1e-5,
                     1e-45,
                     1200.0})
        interesting.push_back(v);
    for (double v : {1.0, -1.0, 2.0, 100.0}) addWithNeighbours(v);
    for (const auto& p : traits->parameters) {
        addWithNeighbours(p.lower);
        addWithNeighbours(p.upper);
        interesting.push_back((p.lower + p.upper) / 2);
    }
}

double anyDouble(FuzzedDataProvider& data) {
    const auto pick = data.ConsumeIntegral<std::uint8_t>();
    if (pick < 128) return interesting[pick % interesting.size()];
    if (pick < 192) return data.ConsumeFloatingPointInRange(-4.0, 4.0);
    std::uint64_t b = data.ConsumeIntegral<std::uint64_t>();
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

double anyRate(FuzzedDataProvider& data) {
    if (data.ConsumeBool()) return data.PickValueInArray(rates);
    return data.ConsumeFloatingPointInRange(plusfx::standin::lowestRate, 768000.0);
}

// A block length: within the build, or zero or below. The older chain reads
// the low 32 bits, so there the host only passes lengths a 32-bit count holds.
long anyLength(FuzzedDataProvider& data, Chain chain, long maxBlock) {
    switch (data.ConsumeIntegralInRange(0, 7)) {
        case 0:
            return 0;
        case 1:
            return -1;
        case 2:
            return chain == Chain::Older ? std::numeric_limits<std::int32_t>::min()
                                         : std::numeric_limits<long>::min();
        case 3:
            return chain == Chain::Older
                       ? data.ConsumeIntegralInRange<long>(std::numeric_limits<std::int32_t>::min(),
                                                           -1)
                       : data.ConsumeIntegralInRange<long>(std::numeric_limits<long>::min(), -1);
        case 4:
            return maxBlock;
        default:
            return data.ConsumeIntegralInRange<long>(1, maxBlock);
    }
}

// A class whose "clear" returns an instance to exactly the state of a new
// one starts each input from the instance the last input left, cleared,
// instead of a new one: the same computation, without allocating, filling
// and freeing the delay's 16 MiB of buffers for every input, which made it
// the slowest target by far.
const bool reuse = std::strcmp(PLUSFX_FUZZ_CLASS, "+tapewarp~") == 0;
std::unique_ptr<Instance> kept;  // the instance the last input left, when reused

struct Session {
    std::unique_ptr<Instance> x;
    Chain chain = Chain::Bits64;
    long maxBlock = 0;
    bool built = false;  // built since creation (or since the reused instance was cleared)
    bool inPlace = false;
    int heavy = 0;
    std::int64_t samples = 0;

    void create() {
        x.reset();
        std::string error;
        x = Instance::create(PLUSFX_FUZZ_CLASS, &error);
        if (!x) violated("creation failed: " + error);
        maxBlock = 0;
        built = false;
        ++heavy;
    }

    // The input's first instance: a new one, or the kept one cleared, which
    // is the same as new but for the routine still installed in the host's
    // chain, so the session treats it as unbuilt until its first build.
    void begin() {
        if (!reuse || !kept) return create();
        x = std::move(kept);
        if (!x->message("clear")) violated("message refused: clear");
        plusfx::standin::takeConsole();
        maxBlock = 0;
        built = false;
        ++heavy;
    }
    void end() {
        if (reuse)
            kept = std::move(x);
        else
            x.reset();
    }

    void noConsole(const char* after) {
        if (!plusfx::standin::takeConsole().empty())
            violated(std::string("console line after ") + after);
    }

    void send(FuzzedDataProvider& data) {
        const plusfx::standin::MethodInfo& m =
            messages[data.ConsumeIntegralInRange<std::size_t>(0, messages.size() - 1)];
        if (m.codes.empty()) {
            if (m.name == "clear") {
                if (heavy >= heavyCalls) return;
                ++heavy;
            }
            if (!x->message(m.name)) violated("message refused: " + m.name);
        } else {
            const double v = anyDouble(data);
            if (!x->message(m.name, v)) violated("message refused: " + m.name);
        }
        plusfx::standin::takeConsole();  // setters may post their sentences
    }

    void number(FuzzedDataProvider& data) {
        const int inlet = data.ConsumeIntegralInRange(0, x->inlets() - 1);
        if (!x->number(inlet, anyDouble(data)))
            violated("number refused at inlet " + std::to_string(inlet));
        plusfx::standin::takeConsole();
    }

    void build(FuzzedDataProvider& data) {
        if (heavy >= heavyCalls) return;
        ++heavy;
        chain = data.ConsumeBool() ? Chain::Bits64 : Chain::Older;
        const double rate = anyRate(data);
        maxBlock = data.ConsumeBool() ? data.PickValueInArray({1L, 2L, 63L, 64L, 65L, 255L, 256L,
                                                               257L, 512L, 1000L, 4096L})
                                      : data.ConsumeIntegralInRange<long>(1, largestBlock);
        inPlace = data.ConsumeBool();
        if (!x->dsp(chain, rate, maxBlock, inPlace)) violated("a DSP build refused");
        built = true;
        noConsole("a DSP build");
    }

    void perform(FuzzedDataProvider& data) {
        if (!built || !x->running()) return;
        const long n = anyLength(data, chain, maxBlock);
        if (n > 0 && samples + n > samplesPerInput) return;
        const int ins = x->signalInlets(), outs = x->signalOutlets();

        // Input samples: a short pattern of any values, repeated over the block.
        std::vector<std::vector<double>> in(ins, std::vector<double>(maxBlock));
        for (auto& v : in) {
            const int period = data.ConsumeIntegralInRange(1, 16);
            double pattern[16];
            for (int k = 0; k < period; ++k) pattern[k] = anyDouble(data);
            for (long i = 0; i < maxBlock; ++i) v[i] = pattern[i % period];
        }
        // Fill the host's vectors, with a marker wherever the routine must
        // not write, then run the routine on them.
        const double marker = -7.75e-301;
        for (int k = 0; k < ins; ++k) std::copy(in[k].begin(), in[k].end(), x->inputVector(k));
        for (int k = 0; k < outs; ++k)
            if (!(inPlace && k < ins)) std::fill_n(x->outputVector(k), maxBlock, marker);
        std::vector<std::vector<double>> before(ins);
        for (int k = 0; k < ins; ++k)
            before[k].assign(x->inputVector(k), x->inputVector(k) + maxBlock);

        x->performInPlace(n);
        noConsole("perform");

        const long written = std::max(n, 0L);
        for (int k = 0; k < ins; ++k) {
            const double* v = x->inputVector(k);
            const bool alsoOutput = inPlace && k < outs;
            for (long i = alsoOutput ? written : 0; i < maxBlock; ++i)
                if (std::memcmp(&v[i], &before[k][i], sizeof(double)) != 0)
                    violated("input vector " + std::to_string(k) + " written at " +
                             std::to_string(i) + " (block length " + std::to_string(n) + ")");
        }
        for (int k = 0; k < outs; ++k) {
            const double* y = x->outputVector(k);
            const bool alsoInput = inPlace && k < ins;
            if (!alsoInput)
                for (long i = written; i < maxBlock; ++i)
                    if (std::memcmp(&y[i], &marker, sizeof marker) != 0)
                        violated("output vector " + std::to_string(k) +
                                 " written past the block at " + std::to_string(i) +
                                 " (block length " + std::to_string(n) + ")");
        }

        std::vector<const double*> ip(ins);
        for (int k = 0; k < ins; ++k) ip[k] = in[k].data();
        if (const auto o = reliability::firstOutside(*traits, chain, *x, ip.data(), written)) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "outlet %d sample %ld of %ld is %.17g, outside [%.17g, %.17g]; input "
                          "%.17g (%s chain)",
                          o->outlet, o->index, n, o->value, o->range.lo, o->range.hi,
                          in[0][o->index], chain == Chain::Bits64 ? "64-bit" : "older");
            violated(line);
        }
        samples += written;
    }

    void assist(FuzzedDataProvider& data) {
        const long kind = data.ConsumeIntegralInRange<long>(0, 3);
        const long index = data.ConsumeIntegralInRange<long>(-2, 8);
        x->assist(kind, index);
        noConsole("assist");
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    traits = reliability::traitsOf(PLUSFX_FUZZ_CLASS);
    if (!traits) violated("no traits for this class");
    std::string error;
    if (!plusfx::standin::loadClass(PLUSFX_FUZZ_CLASS, PLUSFX_BUNDLE_DIR, &error)) violated(error);
    const auto info = plusfx::standin::describe(PLUSFX_FUZZ_CLASS, &error);
    if (!info) violated(error);
    for (const auto& m : info->methods)
        if (!m.hostOnly()) messages.push_back(m);
    plusfx::standin::takeConsole();
    collectInteresting();
    // The kept instance goes before the host's own state does.
    std::atexit([] { kept.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    Session s;
    s.begin();
    while (data.remaining_bytes() > 0) {
        switch (data.ConsumeIntegralInRange(0, 9)) {
            case 0:
                if (s.heavy < heavyCalls) s.create();
                break;
            case 1:
            case 2:
                s.send(data);
                break;
            case 3:
                s.number(data);
                break;
            case 4:
                s.build(data);
                break;
            case 5:
            case 6:
            case 7:
            case 8:
                s.perform(data);
                break;
            case 9:
                s.assist(data);
                break;
        }
    }
    s.end();
    plusfx::standin::takeConsole();
    return 0;
}
