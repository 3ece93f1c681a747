// plusfx-maxrender: renders a signal through one class bundle with the
// stand-in host, as `plusfx render` does, without libsndfile: the same source
// builds for Linux (against the .so bundles) and for Windows (against a
// .mxe64 and the Windows stand-in host, MaxAPI.dll and MaxAudio.dll), so that
// the two platforms' renders of the same fixture can be compared.
//
//   plusfx-maxrender render BUNDLE OUTPUT [--chain 64|older] [--rate HZ]
//                    [--blocks N,N...] [--frames N] [--in FILE]
//                    [--at "OFFSET ACTION"]...
//   plusfx-maxrender compare A B TOLERANCE
//
// Sample files are raw little-endian doubles, channels interleaved (one per
// signal inlet in, one per signal outlet out). Without --in the input is a
// fixed test signal made with integer arithmetic alone, so it is the same bits
// on every platform. An ACTION is "NAME [NUMBER...]" (a message at the
// leftmost inlet), "inlet N NUMBER" (a number into inlet N) or "rebuild" (the
// DSP chain built again); actions are delivered before the first block that
// starts at or after their offset. Console lines go to standard output as
// "error: TEXT" or "post: TEXT".

#include "standin.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Action {
    std::int64_t offset = 0;
    std::string name;  // message name, "inlet" or "rebuild"
    std::vector<double> numbers;
};

struct Options {
    std::string bundle, output, input;
    standin::Chain chain = standin::Chain::Bits64;
    double rate = 48000;
    std::vector<long> blocks{64};
    std::int64_t frames = 48000;
    std::vector<Action> actions;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "plusfx-maxrender: %s\n", why.c_str());
    std::exit(2);
}

// A number as the decimal text writes it, the same bits on every platform.
double number(const std::string& text) {
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) fail("not a number: " + text);
    return v;
}

Action parseAction(const std::string& text) {
    std::istringstream words(text);
    std::string offset, word;
    Action a;
    if (!(words >> offset >> a.name)) fail("an action is \"OFFSET ACTION\": " + text);
    a.offset = static_cast<std::int64_t>(number(offset));
    while (words >> word) a.numbers.push_back(number(word));
    return a;
}

Options parse(int argc, char** argv) {
    if (argc < 4) fail("usage: plusfx-maxrender render BUNDLE OUTPUT [options]");
    Options o;
    o.bundle = argv[2];
    o.output = argv[3];
    for (int i = 4; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) fail(flag + " needs a value");
        const std::string value = argv[++i];
        if (flag == "--chain" && (value == "64" || value == "older"))
            o.chain = value == "64" ? standin::Chain::Bits64 : standin::Chain::Older;
        else if (flag == "--rate")
            o.rate = number(value);
        else if (flag == "--frames")
            o.frames = static_cast<std::int64_t>(number(value));
        else if (flag == "--in")
            o.input = value;
        else if (flag == "--at")
            o.actions.push_back(parseAction(value));
        else if (flag == "--blocks") {
            o.blocks.clear();
            std::istringstream list(value);
            for (std::string n; std::getline(list, n, ',');) o.blocks.push_back(static_cast<long>(number(n)));
            if (o.blocks.empty() ||
                std::any_of(o.blocks.begin(), o.blocks.end(), [](long n) { return n < 1; }))
                fail("block lengths must be positive");
        } else
            fail("unknown option " + flag + " " + value);
    }
    std::stable_sort(o.actions.begin(), o.actions.end(),
                     [](const Action& a, const Action& b) { return a.offset < b.offset; });
    return o;
}

// The fixed test signal: per channel a triangle sweep under pseudo-random
// noise, with a loud stretch, a quiet one and a few spikes; integer arithmetic
// and exact scalings only.
std::vector<double> testSignal(int channels, std::int64_t frames) {
    std::vector<double> v(static_cast<std::size_t>(channels * frames));
    std::uint32_t noise = 12345;
    for (int c = 0; c < channels; ++c) {
        std::uint32_t phase = 0, step = 1u << 22;
        for (std::int64_t i = 0; i < frames; ++i) {
            noise = noise * 1664525u + 1013904223u;
            phase += step;
            step += (1u << 9) * static_cast<std::uint32_t>(c + 1);
            const auto tri = static_cast<std::int32_t>(phase < 0x80000000u ? phase : ~phase) - 0x40000000;
            double s = std::ldexp(static_cast<double>(tri), -30) * 0.75 +
                       std::ldexp(static_cast<double>(static_cast<std::int32_t>(noise)), -31) * 0.125;
            const std::int64_t part = (i * 8) / std::max<std::int64_t>(frames, 1);
            if (part == 2) s *= 1.5;        // loud
            if (part == 5) s *= 0.001953125;  // quiet, 2^-9
            if (i % 4099 == 7) s = (c % 2 ? -1.0 : 1.0);
            v[static_cast<std::size_t>(i * channels + c)] = s;
        }
    }
    return v;
}

std::vector<double> readSamples(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("cannot read " + file);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> v(bytes.size() / sizeof(double));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
    return v;
}

void writeSamples(const std::string& file, const std::vector<double>& v) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
    if (!out) fail("cannot write " + file);
}

void printConsole() {
    for (const auto& line : standin::takeConsole())
        std::printf("%s: %s\n", line.error ? "error" : "post", line.text.c_str());
}

void deliver(standin::Instance& x, const Action& a, const Options& o, long maxBlock) {
    if (a.name == "rebuild")
        x.dsp(o.chain, o.rate, maxBlock);
    else if (a.name == "inlet" && a.numbers.size() == 2)
        x.number(static_cast<int>(a.numbers[0]), a.numbers[1]);
    else
        x.message(a.name, a.numbers);
}

int render(const Options& o) {
    std::string error;
    const auto name = standin::loadBundle(o.bundle, &error);
    if (!name) fail(error);
    auto x = standin::Instance::create(*name, &error);
    if (!x) fail(error);
    const int ins = x->signalInlets(), outs = x->signalOutlets();
    const std::vector<double> input = o.input.empty() ? testSignal(ins, o.frames) : readSamples(o.input);
    const auto frames = static_cast<std::int64_t>(input.size()) / ins;
    const long maxBlock = *std::max_element(o.blocks.begin(), o.blocks.end());

    std::size_t next = 0, turn = 0;
    while (next < o.actions.size() && o.actions[next].offset < 0) deliver(*x, o.actions[next++], o, maxBlock);
    x->dsp(o.chain, o.rate, maxBlock);
    printConsole();
    std::vector<double> output(static_cast<std::size_t>(frames * outs));
    for (std::int64_t at = 0; at < frames;) {
        while (next < o.actions.size() && o.actions[next].offset <= at) deliver(*x, o.actions[next++], o, maxBlock);
        printConsole();
        const std::int64_t n = std::min<std::int64_t>(o.blocks[turn++ % o.blocks.size()], frames - at);
        for (int c = 0; c < ins; ++c)
            for (std::int64_t i = 0; i < n; ++i) x->inputVector(c)[i] = input[(at + i) * ins + c];
        x->performInPlace(static_cast<long>(n));
        for (int c = 0; c < outs; ++c)
            for (std::int64_t i = 0; i < n; ++i) output[(at + i) * outs + c] = x->outputVector(c)[i];
        at += n;
    }
    writeSamples(o.output, output);
    x.reset();
    printConsole();
    return 0;
}

// Compares two renders: identical bits, or the largest difference and
// whether it stays within the tolerance. Silent renders prove nothing and
// fail.
int compare(const std::string& a, const std::string& b, double tolerance) {
    const auto x = readSamples(a), y = readSamples(b);
    if (x.size() != y.size()) {
        std::printf("different lengths: %zu and %zu samples\n", x.size(), y.size());
        return 1;
    }
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    if (!(peak > 0)) {
        std::printf("silent render of %zu samples\n", x.size());
        return 1;
    }
    if (std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0) {
        std::printf("identical, %zu samples, peak %.3g\n", x.size(), peak);
        return 0;
    }
    double largest = 0;
    std::size_t where = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const bool nx = std::isnan(x[i]), ny = std::isnan(y[i]);
        const double d = (nx || ny) ? (nx == ny ? 0.0 : INFINITY) : std::fabs(x[i] - y[i]);
        if (d > largest) largest = d, where = i;
    }
    std::printf("largest difference %.3g at sample %zu of %zu (tolerance %.3g)\n", largest, where,
                x.size(), tolerance);
    return largest <= tolerance ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "render") return render(parse(argc, argv));
    if (mode == "compare" && argc == 5) return compare(argv[2], argv[3], number(argv[4]));
    fail("usage: plusfx-maxrender render BUNDLE OUTPUT [options] | compare A B TOLERANCE");
}
