// plusfx-maxrender: renders a signal through one class bundle with the
// stand-in host, as `plusfx render` does, without libsndfile: the same source
// builds for Linux (against the .so bundles) and for Windows (against a
// .mxe64 and the Windows stand-in host, MaxAPI.dll and MaxAudio.dll), so that
// the two platforms' renders of the same fixture can be compared.
//
//   plusfx-maxrender render BUNDLE OUTPUT [--chain 64|older] [--rate HZ]
//                    [--blocks N,N...] [--frames N] [--in FILE]
//                    [--before ACTION]... [--at "OFFSET ACTION"]...
//   plusfx-maxrender compare A B TOLERANCE
//
// Sample files are raw little-endian doubles, channels interleaved (one per
// signal inlet in, one per signal outlet out). Without --in the input is a
// fixed test signal made with integer arithmetic alone, so it is the same bits
// on every platform. Actions are written as the plusfx command writes them
// ("NAME [NUMBER...]", "inlet N NUMBER", "rebuild [chain=64|older]
// [rate=HZ]") and delivered as it delivers them. Console lines go to standard
// output as "error: TEXT" or "post: TEXT".

#include "drive.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string bundle, output, input;
    plusfx::drive::Build build{plusfx::standin::Chain::Bits64, 48000, 0};
    std::vector<long> blocks{64};
    std::int64_t frames = 48000;
    std::vector<plusfx::drive::Action> before, timed;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "plusfx-maxrender: %s\n", why.c_str());
    std::exit(2);
}

double number(const std::string& text) {
    if (const auto v = plusfx::drive::parseNumber(text)) return *v;
    fail("not a number: " + text);
}

Options parse(int argc, char** argv) {
    if (argc < 4) fail("usage: plusfx-maxrender render BUNDLE OUTPUT [options]");
    Options o;
    o.bundle = argv[2];
    o.output = argv[3];
    try {
        for (int i = 4; i < argc; ++i) {
            const std::string flag = argv[i];
            if (i + 1 >= argc) fail(flag + " needs a value");
            const std::string value = argv[++i];
            if (flag == "--chain" && (value == "64" || value == "older"))
                o.build.chain =
                    value == "64" ? plusfx::standin::Chain::Bits64 : plusfx::standin::Chain::Older;
            else if (flag == "--rate")
                o.build.rate = number(value);
            else if (flag == "--frames")
                o.frames = static_cast<std::int64_t>(number(value));
            else if (flag == "--in")
                o.input = value;
            else if (flag == "--before")
                o.before.push_back(plusfx::drive::parseAction(value, flag));
            else if (flag == "--at")
                o.timed.push_back(plusfx::drive::parseTimed(value, flag));
            else if (flag == "--blocks")
                o.blocks = plusfx::drive::parseBlocks(value, flag);
            else
                fail("unknown option " + flag + " " + value);
        }
    } catch (const plusfx::drive::Failure& f) {
        fail(f.what());
    }
    std::stable_sort(o.timed.begin(), o.timed.end(),
                     [](const plusfx::drive::Action& a, const plusfx::drive::Action& b) {
                         return a.offset < b.offset;
                     });
    o.build.maxBlock = plusfx::drive::Cycle(o.blocks).longest();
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
            const auto tri =
                static_cast<std::int32_t>(phase < 0x80000000u ? phase : ~phase) - 0x40000000;
            double s =
                std::ldexp(static_cast<double>(tri), -30) * 0.75 +
                std::ldexp(static_cast<double>(static_cast<std::int32_t>(noise)), -31) * 0.125;
            const std::int64_t part = (i * 8) / std::max<std::int64_t>(frames, 1);
            if (part == 2) s *= 1.5;  // loud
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
    out.write(reinterpret_cast<const char*>(v.data()),
              static_cast<std::streamsize>(v.size() * sizeof(double)));
    if (!out) fail("cannot write " + file);
}

void printConsole() {
    for (const auto& line : plusfx::standin::takeConsole())
        std::printf("%s: %s\n", line.error ? "error" : "post", line.text.c_str());
}

int render(Options& o) {
    std::string error;
    const auto name = plusfx::standin::loadBundle(o.bundle, &error);
    if (!name) fail(error);
    auto x = plusfx::standin::Instance::create(*name, &error);
    if (!x) fail(error);
    const int ins = x->signalInlets(), outs = x->signalOutlets();
    const std::vector<double> input =
        o.input.empty() ? testSignal(ins, o.frames) : readSamples(o.input);
    const auto frames = static_cast<std::size_t>(input.size()) / static_cast<std::size_t>(ins);

    for (const auto& a : o.before) plusfx::drive::deliver(*x, a, o.build);
    x->dsp(o.build.chain, o.build.rate, o.build.maxBlock);
    printConsole();
    std::vector<plusfx::drive::Signal> in(static_cast<std::size_t>(ins),
                                          plusfx::drive::Signal(frames));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < ins; ++c) in[c][i] = input[i * ins + c];
    plusfx::drive::Timeline timed(o.timed);
    const auto out =
        plusfx::drive::run(*x, o.build, in, plusfx::drive::Cycle(o.blocks), timed, printConsole);
    std::vector<double> output(frames * static_cast<std::size_t>(outs));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < outs; ++c) output[i * outs + c] = out[c][i];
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
    if (mode == "render") {
        Options o = parse(argc, argv);
        return render(o);
    }
    if (mode == "compare" && argc == 5) return compare(argv[2], argv[3], number(argv[4]));
    fail("usage: plusfx-maxrender render BUNDLE OUTPUT [options] | compare A B TOLERANCE");
}
