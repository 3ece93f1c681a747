// Every class gives the same bits in both builds of its wide vector loops:
// each renders the same file with the same blocks and messages through its bundle
// (which takes AVX2 where the processor has it) and through its baseline-only
// build, and the two outputs must be the same bytes. On a processor without
// AVX2 both take the baseline and the test shows nothing.
#include "audio_file.h"
#include "class_rows.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two channels of 20000 frames: tones, noise, stretches beyond full scale
// (where the quantiser saturates, the shaper's polynomials grow and the
// compressor's envelope reaches full scale), tiny values and exact silence.
void writeProbe(const fs::path& path) {
    constexpr long frames = 20000;
    std::vector<double> data;
    unsigned noise = 12345;
    for (long i = 0; i < frames; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            noise = noise * 1103515245u + 12345u;
            const double rough = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            double v = 0.6 * std::sin(0.013 * i * (ch + 1)) + 0.3 * rough;
            if (i >= 5000 && i < 6000) v *= 3.5;
            if (i >= 8000 && i < 8500) v *= 1e-300;
            if (i >= 9000 && i < 9500) v = 0.0;
            data.push_back(v);
        }
    harness::writeAudio(path, data, 2);
}

struct Case {
    const char* name;
    std::vector<std::string> actions;  // --at offsets and messages
};

const Case cases[] = {
    {"+matrix~", {"1000 ft2 -3", "3000 ft3 7.5", "6000 ft4 1", "9000 ft2 12", "12000 ft4 0"}},
    {"+polyshape~",
     {"0 p2 -6", "2000 p3 -1", "4000 p4 -20", "7000 p5 0", "10000 p7 -3", "13000 p1 -60"}},
    {"+decimate~",
     {"0 ft2 9.5", "3000 ft3 2", "6000 ft2 1", "8000 ft3 0", "11000 ft2 31.75", "14000 ft3 8"}},
    // Both detectors, the loud stretch reaching the table's top entry, a
    // clear in the middle of a run and a change of factors.
    {"+compand~",
     {"0 ft1 0.25", "0 ft2 -20", "0 softKnee 0.5", "0 attack 5", "4500 rmsDetect 1", "7003 clear",
      "8200 rmsDetect 1", "10000 release 150", "13000 makeupGain 6", "16000 rmsDetect 0"}},
};

// The messages a class's case sends: its own above where it has one, else
// each parameter at its lower bound, its upper bound and midway, one every
// 1000 frames.
std::vector<std::string> actionsOf(const plusfx::class_rows::Class& c) {
    for (const Case& k : cases)
        if (std::string_view(k.name) == c.name) return k.actions;
    std::vector<std::string> actions;
    long at = 0;
    for (const plusfx::class_rows::Row& r : c.rows)
        for (const double v : {r.lower, r.upper, (r.lower + r.upper) / 2}) {
            char text[32];
            const auto end = std::to_chars(text, text + sizeof text, v).ptr;
            actions.push_back(std::to_string(at) + " " + r.message + " " + std::string(text, end));
            at += 1000;
        }
    return actions;
}

TEST(Vectors, WideAndBaselineBuildsGiveTheSameBits) {
    const fs::path dir = fs::temp_directory_path() / ("plusfx-vectors-" + std::to_string(getpid()));
    fs::create_directories(dir);
    writeProbe(dir / "probe.wav");
    for (const plusfx::class_rows::Class& c : plusfx::class_rows::classes)
        for (const char* chain : {"64", "older"})
            for (const char* blocks : {"64", "1,64,1000,7,512,3", "4096"}) {
                std::string outputs[2];
                for (int baseline = 0; baseline < 2; ++baseline) {
                    const fs::path bundle =
                        fs::path(baseline ? PLUSFX_BASELINE_DIR : PLUSFX_BUNDLE_DIR) /
                        (std::string(c.name) + ".so");
                    const fs::path out = dir / (baseline ? "baseline.wav" : "wide.wav");
                    std::vector<std::string> args{"render",
                                                  "--bundle",
                                                  bundle.string(),
                                                  "--chain",
                                                  chain,
                                                  "-b",
                                                  blocks,
                                                  "-f",
                                                  "double",
                                                  (dir / "probe.wav").string(),
                                                  "-o",
                                                  out.string()};
                    for (const std::string& a : actionsOf(c)) {
                        args.push_back("--at");
                        args.push_back(a);
                    }
                    ASSERT_EQ(harness::runProgram(PLUSFX_BINARY, args), 0) << c.name;
                    outputs[baseline] = contents(out);
                }
                EXPECT_FALSE(outputs[0].empty());
                EXPECT_TRUE(outputs[0] == outputs[1])
                    << c.name << ", chain " << chain << ", blocks " << blocks;
            }
    fs::remove_all(dir);
}

}  // namespace
