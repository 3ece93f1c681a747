// plusfx plot and render --stats as users run them: the built program, in a
// folder of its own, on the build's bundles. The measured numbers (--data)
// must show what each class does; the pictures must be well-formed files of
// the size asked for; the loudness figures must read known signals right.
#include "audio_file.h"
#include "harness.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using harness::Outcome;

std::string text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A table that --data wrote: column name to its values.
using Columns = std::map<std::string, std::vector<double>>;

Columns readCsv(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    std::stringstream head(line);
    for (std::string name; std::getline(head, name, ',');) names.push_back(name);
    Columns table;
    while (std::getline(in, line)) {
        std::stringstream row(line);
        std::string cell;
        for (std::size_t k = 0; std::getline(row, cell, ','); ++k)
            table[names.at(k)].push_back(std::stod(cell));
    }
    return table;
}

// A 997 Hz sine at 48 kHz, the same in every channel.
void writeSine(const fs::path& path, double peakDb, int channels, double seconds, int rate = 48000,
               int format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE) {
    const double a = std::pow(10, peakDb / 20);
    const auto frames = static_cast<long>(seconds * rate);
    const double hz = std::min(997.0, rate / 4.0);
    std::vector<double> data;
    for (long i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            data.push_back(a * std::sin(2 * std::numbers::pi * hz * i / rate));
    harness::writeAudio(path, data, channels, rate, format);
}

// render --stats is an optional part of the command.
#ifdef PLUSFX_STATS
#define SKIP_WITHOUT_STATS() static_cast<void>(0)
#else
#define SKIP_WITHOUT_STATS() GTEST_SKIP() << "plusfx is built without the statistics (libebur128)"
#endif

class Plot : public harness::InFolder {
protected:
    // Runs plusfx with the arguments in the test's folder; no shell.
    Outcome runPlusfx(const std::vector<std::string>& args) {
        return harness::finish(harness::startProgram(PLUSFX_BINARY, args, dir));
    }

    // plot with the data written to data.csv; returns its columns.
    Columns measure(std::vector<std::string> args) {
        args.insert(args.begin(), "plot");
        for (const char* a : {"-o", "picture.png", "--data", "data.csv"}) args.push_back(a);
        const Outcome r = runPlusfx(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        return readCsv(dir / "data.csv");
    }
};

// Each -m ACTION of a list, as arguments.
std::vector<std::string> with(const std::string& cls, std::vector<std::string> kind,
                              const std::vector<std::string>& actions) {
    std::vector<std::string> args{"-c", cls};
    args.insert(args.end(), kind.begin(), kind.end());
    for (const auto& a : actions) args.insert(args.end(), {"-m", a});
    return args;
}

// ---------------------------------------------------------------------------
// curve: unity below the threshold (and knee), the ratio above it, the makeup
// gain on top, for both detectors.

struct CurveCase {
    std::vector<std::string> actions;
    double ratio, threshold, knee, makeup;
};

TEST_F(Plot, CurveIsUnityBelowTheKneeAndFollowsTheRatioAbove) {
    const CurveCase cases[] = {
        {{}, 13.0 / 14.0, -40, 0, 0},
        {{"ft1 0.25", "ft2 -30"}, 0.25, -30, 0, 0},
        {{"ft1 0.5", "ft2 -20", "softKnee 0.5", "makeupGain 6"}, 0.5, -20, 0.5, 6},
        {{"ft1 0.1", "ft2 -12"}, 0.1, -12, 0, 0},
    };
    for (const auto& c : cases) {
        auto t = measure(with("+compand~", {"-k", "curve"}, c.actions));
        const auto& in = t["input_dbfs"];
        ASSERT_EQ(in.size(), 181u);
        for (const char* detector : {"output_peak_detector_dbfs", "output_rms_detector_dbfs"}) {
            for (std::size_t i = 0; i < in.size(); ++i) {
                const double x = in[i], y = t[detector][i];
                const bool below = x <= c.threshold - 6 * c.knee,
                           above = x >= c.threshold + 6 * c.knee;
                if (!below && !above) continue;  // inside the knee
                const double expected =
                    (below ? x : c.threshold + (x - c.threshold) * c.ratio) + c.makeup;
                EXPECT_NEAR(y, expected, 0.1)
                    << detector << " at " << x << " dBFS, " << ::testing::PrintToString(c.actions);
            }
        }
    }
}

// step: the gain starts at unity, settles where the curve puts full scale,
// and returns to unity after the release.
TEST_F(Plot, StepGainSettlesOnTheCurveAndRecovers) {
    auto curve = measure(with("+compand~", {"-k", "curve"}, {"ft1 0.5"}));
    const double atFullScale = curve["output_peak_detector_dbfs"].back();
    auto t = measure(with("+compand~", {"-k", "step"}, {"ft1 0.5", "attack 5", "release 200"}));
    const auto &time = t["time_ms"], &gain = t["gain_db"];
    ASSERT_GT(time.size(), 100u);
    auto gainAt = [&](double ms) {
        const auto k = std::lower_bound(time.begin(), time.end(), ms) - time.begin();
        return gain[static_cast<std::size_t>(k)];
    };
    EXPECT_NEAR(gainAt(150), 0.0, 0.01);  // before the step up at 200 ms
    EXPECT_NEAR(gainAt(490), atFullScale, 0.05);  // the end of the loud part at 500 ms
    EXPECT_NEAR(gain.back(), 0.0, 0.01);  // long after the step down
    EXPECT_LT(gainAt(230), -1.0);  // 5 ms attack: down within 30 ms
    EXPECT_LT(gainAt(560), -1.0);  // 200 ms release: still down 60 ms later
}

// transfer: the staircase of +decimate~ has 2^bits levels, whatever the
// folding; +polyshape~'s polynomial is the class's.
TEST_F(Plot, DecimateStaircaseHasTwoToTheBitsLevels) {
    const std::pair<std::vector<std::string>, std::size_t> cases[] = {
        {{"ft2 4"}, 16}, {{"ft2 1"}, 2}, {{"ft2 3", "ft3 2"}, 8}, {{"ft2 6"}, 64}};
    for (const auto& [actions, levels] : cases) {
        auto t = measure(with("+decimate~", {}, actions));
        const std::set<double> distinct(t["output"].begin(), t["output"].end());
        EXPECT_EQ(distinct.size(), levels) << ::testing::PrintToString(actions);
        // Lined up with the input despite the class's delay: the staircase
        // stays within one step below the input.
        const double step = 2.0 / static_cast<double>(levels);
        for (std::size_t i = 0; i < t["input"].size(); ++i)
            ASSERT_NEAR(t["output"][i], t["input"][i] - step / 2, step / 2 + 0.01)
                << "at " << t["input"][i];
    }
}

TEST_F(Plot, PolyshapeTransferIsTheClassPolynomial) {
    auto t = measure(with("+polyshape~", {"-k", "transfer"}, {}));
    EXPECT_DOUBLE_EQ(t["input"].front(), -1.0);
    EXPECT_NEAR(t["output"].front(), -0.9960199594497681, 1e-8);  // the defaults at -1
    // T2 alone (the other orders at their floor of -60 dB): 1 at both ends, -1 in the middle.
    auto even = measure(with("+polyshape~", {"-k", "transfer"}, {"p1 -60", "p2 0"}));
    const auto &x = even["input"], &y = even["output"];
    ASSERT_EQ(x.size() % 2, 1u);
    EXPECT_DOUBLE_EQ(x[x.size() / 2], 0.0);
    EXPECT_NEAR(y.back(), 1.0, 1e-6);
    EXPECT_NEAR(y.front(), 0.99, 0.01);
    EXPECT_NEAR(y[y.size() / 2], -0.99, 0.01);
    for (std::size_t i = 0; i < y.size() / 2; ++i) ASSERT_NEAR(y[i], y[y.size() - 1 - i], 0.01);
}

// harmonics: one order at 0 dB and the fundamental at -60 dB puts that
// harmonic at -0.04 dB, the other orders near -60 dB, order 6 nowhere.
TEST_F(Plot, HarmonicsShowTheOrderSetToFullLevel) {
    for (int order : {2, 3, 4, 5, 7}) {
        const std::string full = std::string("p").append(std::to_string(order)).append(" 0");
        auto t = measure(with("+polyshape~", {"-k", "harmonics"}, {"p1 -60", full}));
        ASSERT_EQ(t["level_db"].size(), 10u);
        for (int h = 1; h <= 10; ++h) {
            const double level = t["level_db"][static_cast<std::size_t>(h - 1)];
            if (h == order)
                EXPECT_NEAR(level, -0.04, 0.1) << "order " << order;
            else if (h <= 5 || h == 7)
                EXPECT_NEAR(level, -60.0, 0.2) << "harmonic " << h << " with order " << order;
            else
                EXPECT_LT(level, -120.0) << "harmonic " << h << " with order " << order;
        }
    }
}

// spectrogram of +tapewarp~ on a steady sine: the output's strongest row sits
// at the input frequency times the selected ratio.
TEST_F(Plot, TapewarpSpectrogramPeaksAtTheShiftedFrequency) {
    const std::pair<std::string, double> cases[] = {
        {"pitchFactor 34", 2.0}, {"pitchFactor 19", 1.5}, {"pitchFactor 0", 1.0}};
    for (const auto& [action, ratio] : cases) {
        auto t = measure(with("+tapewarp~", {"--signal", "sine", "--freq", "1000"}, {action}));
        std::map<double, std::pair<double, double>> loudest;  // time -> (level, frequency)
        std::map<double, std::pair<double, double>> loudestIn;
        for (std::size_t i = 0; i < t["time_s"].size(); ++i) {
            const double time = t["time_s"][i];
            if (time < 0.6 || time > 2.8) continue;  // after the 300 ms delay, while the sine plays
            auto& o = loudest.try_emplace(time, -1e9, 0).first->second;
            if (t["output_db"][i] > o.first) o = {t["output_db"][i], t["frequency_hz"][i]};
            auto& n = loudestIn.try_emplace(time, -1e9, 0).first->second;
            if (t["input_db"][i] > n.first) n = {t["input_db"][i], t["frequency_hz"][i]};
        }
        ASSERT_GT(loudest.size(), 50u);
        for (const auto& [time, peak] : loudest) {
            ASSERT_NEAR(std::log2(peak.second / (1000 * ratio)), 0.0, 0.03)
                << action << " at " << time << " s";
            ASSERT_NEAR(std::log2(loudestIn[time].second / 1000), 0.0, 0.03);
        }
    }
}

// spectrogram of an input file: the file goes through the class; a second
// of silence follows it.
TEST_F(Plot, SpectrogramOfAFileShowsTheClassOutput) {
    writeSine(dir / "tone.wav", -6, 1, 1.5);
    auto t = measure(with("+polyshape~", {"-k", "spectrogram", "tone.wav"}, {"p1 -60", "p2 0"}));
    std::map<double, std::pair<double, double>> loudest;  // time -> (level, frequency) above 100 Hz
    double lastTime = 0;
    for (std::size_t i = 0; i < t["time_s"].size(); ++i) {
        lastTime = std::max(lastTime, t["time_s"][i]);
        if (t["time_s"][i] < 0.2 || t["time_s"][i] > 1.3 || t["frequency_hz"][i] < 100) continue;
        auto& o = loudest.try_emplace(t["time_s"][i], -1e9, 0).first->second;
        if (t["output_db"][i] > o.first) o = {t["output_db"][i], t["frequency_hz"][i]};
    }
    ASSERT_GT(loudest.size(), 20u);
    for (const auto& [time, peak] : loudest)
        ASSERT_NEAR(std::log2(peak.second / (2 * 997.0)), 0.0, 0.03) << time;
    EXPECT_GT(lastTime, 2.2);  // 1.5 s of file and 1 s of silence
}

// spectrum: a waveshaper that passes only T2 moves the sine to its octave.
TEST_F(Plot, SpectrumShowsTheOutputAgainstTheInput) {
    auto t = measure(with("+polyshape~", {"-k", "spectrum", "--freq", "1500"}, {"p1 -60", "p2 0"}));
    auto strongest = [&](const char* column) {  // above the DC that T2 adds
        double best = -1e9, at = 0;
        for (std::size_t i = 0; i < t[column].size(); ++i)
            if (t["frequency_hz"][i] > 100 && t[column][i] > best)
                best = t[column][i], at = t["frequency_hz"][i];
        return at;
    };
    EXPECT_NEAR(strongest("input_1_db"), 1500, 6);
    EXPECT_NEAR(strongest("output_1_db"), 3000, 6);
    const auto& in = t["input_1_db"];
    EXPECT_NEAR(*std::max_element(in.begin(), in.end()), -6.02, 0.1);  // the 0.5 sine, Hann-scaled
}

// vectorscope: the points are the class's outputs for the inputs beside them;
// mid and side from +matrix~ encoding are shown decoded back to left and
// right (by +matrix~ decoding at 0 dB), so the picture shows the image the
// gains make.
TEST_F(Plot, VectorscopePairsEachOutputWithItsInput) {
    const double side = std::pow(10.0, 6 * 0.05);
    struct Case {
        std::vector<std::string> actions;
        std::function<std::pair<double, double>(double, double)>
            expected;  // from left and right in
    } cases[] = {
        {{},
         [](double l, double r) {
             return std::pair{l, r};
         }},
        {{"ft3 6"},
         [&](double l, double r) {
             return std::pair{(l + r) / 2 + side * (l - r) / 2, (l + r) / 2 - side * (l - r) / 2};
         }},
        {{"ft4 1"},
         [](double l, double r) {
             return std::pair{l + r, l - r};
         }},  // decoding: the outlets as they are
    };
    for (const auto& c : cases) {
        auto t = measure(with("+matrix~", {}, c.actions));
        ASSERT_GT(t["left_in"].size(), 1000u);
        for (std::size_t i = 0; i < t["left_in"].size(); ++i) {
            const auto [l, r] = c.expected(t["left_in"][i], t["right_in"][i]);
            ASSERT_NEAR(t["left_out"][i], l, 1e-8) << i;
            ASSERT_NEAR(t["right_out"][i], r, 1e-8) << i;
        }
    }
}

// A tone whose period divides the vectorscope's stride still shows its
// whole ellipse, not a few phases of it.
TEST_F(Plot, VectorscopeOfAToneShowsEveryPhase) {
    writeSine(dir / "tone.wav", -6, 2, 1.0);  // 997 Hz; and one of 1 kHz, a period of 48 samples
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
    SNDFILE* f = sf_open((dir / "khz.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<double> data;
    for (int i = 0; i < 48000; ++i)
        for (int c = 0; c < 2; ++c)
            data.push_back(0.5 * std::sin(2 * std::numbers::pi * i / 48.0 + c));
    sf_writef_double(f, data.data(), 48000);
    sf_close(f);
    for (const char* file : {"tone.wav", "khz.wav"}) {
        SCOPED_TRACE(file);
        auto t = measure({"-c", "+matrix~", file});
        // Points apart by more than rounding: the places of the picture.
        std::set<std::pair<long, long>> points;
        for (std::size_t i = 0; i < t["left_in"].size(); ++i)
            points.emplace(std::lround(t["left_in"][i] * 1e4), std::lround(t["right_in"][i] * 1e4));
        EXPECT_GE(points.size(), 40u);
    }
}

// One sample that is no number leaves the spectrum of the rest as it is.
TEST_F(Plot, ANonFiniteSampleLeavesTheSpectrumOfTheRest) {
    writeSine(dir / "tone.wav", -6, 1, 1.0);
    SNDFILE* f = nullptr;
    SF_INFO info{};
    f = sf_open((dir / "tone.wav").c_str(), SFM_RDWR, &info);
    ASSERT_NE(f, nullptr);
    sf_seek(f, 24000, SEEK_SET);
    const double nan = std::nan("");
    sf_writef_double(f, &nan, 1);
    sf_close(f);
    auto t = measure({"-c", "+polyshape~", "-k", "spectrum", "tone.wav"});
    for (const char* column : {"input_1_db", "output_1_db"}) {
        SCOPED_TRACE(column);
        ASSERT_FALSE(t[column].empty());
        EXPECT_TRUE(std::all_of(t[column].begin(), t[column].end(),
                                [](double v) { return !std::isnan(v); }));
        EXPECT_GT(*std::max_element(t[column].begin(), t[column].end()), -20);
    }
}

// ---------------------------------------------------------------------------
// The picture files.

struct Size {
    int width, height;
};

Size pngSize(const fs::path& file) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
    Size size{-1, -1};
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
        size = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
    cairo_surface_destroy(s);
    return size;
}

Size svgSize(const std::string& svg) {
    Size size{-1, -1};
    const auto root = svg.find("<svg ");
    if (svg.rfind("<?xml", 0) != 0 || root == std::string::npos ||
        svg.find("</svg>") == std::string::npos)
        return size;
    std::sscanf(svg.c_str() + svg.find(" width=", root), " width=\"%dpt\" height=\"%dpt\"",
                &size.width, &size.height);
    return size;
}

Size pdfSize(const std::string& pdf) {
    Size size{-1, -1};
    const auto box = pdf.find("/MediaBox [ 0 0 ");
    if (pdf.rfind("%PDF-", 0) != 0 || pdf.find("%%EOF") == std::string::npos ||
        box == std::string::npos)
        return size;
    std::sscanf(pdf.c_str() + box, "/MediaBox [ 0 0 %d %d ]", &size.width, &size.height);
    return size;
}

TEST_F(Plot, PicturesAreWellFormedFilesOfTheSizeAsked) {
    const std::vector<std::string> kinds[] = {
        {"-c", "+compand~", "-k", "step"},       {"-c", "+polyshape~", "-k", "harmonics"},
        {"-c", "+decimate~", "-k", "spectrum"},  {"-c", "+matrix~"},
        {"-c", "+tapewarp~", "--rate", "44100"},
    };
    const std::pair<std::string, Size> formats[] = {
        {"png", {900, 600}}, {"svg", {640, 480}}, {"pdf", {1200, 700}}};
    for (const auto& kind : kinds)
        for (const auto& [ext, size] : formats) {
            std::vector<std::string> args{
                "plot", "-o", "p." + ext, "--size",
                std::to_string(size.width) + "x" + std::to_string(size.height)};
            args.insert(args.end(), kind.begin(), kind.end());
            const Outcome r = runPlusfx(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const Size got = ext == "png"   ? pngSize(dir / "p.png")
                             : ext == "svg" ? svgSize(text(dir / "p.svg"))
                                            : pdfSize(text(dir / "p.pdf"));
            EXPECT_EQ(got.width, size.width) << ext << " " << kind[1];
            EXPECT_EQ(got.height, size.height) << ext << " " << kind[1];
        }
}

// Every class of the build gets its own picture when no kind is asked for
// (the kind shows in the first column of --data), so the classes plot knows
// by name are the build's.
TEST_F(Plot, EveryClassGetsItsOwnPicture) {
    const std::map<std::string, std::string> firstColumn = {
        {"+compand~", "input_dbfs"}, {"+polyshape~", "input"}, {"+decimate~", "input"},
        {"+matrix~", "left_in"},     {"+tapewarp~", "time_s"},
    };
    for (const std::string& c : harness::words(PLUSFX_CLASS_LIST)) {
        const auto want = firstColumn.find(c);
        ASSERT_NE(want, firstColumn.end()) << c << " has no picture of its own";
        const Columns table = measure({"-c", c});
        EXPECT_TRUE(table.count(want->second)) << c;
    }
}

// Refusals: one line, exit status 1 (2 for a malformed command line), and
// nothing written.
TEST_F(Plot, RefusalsNameTheFaultAndWriteNothing) {
    std::ofstream(dir / "tone.wav") << "not audio";
    fs::create_directory(dir / "folder.png");
    struct Case {
        std::vector<std::string> args;
        std::string words;
        int status = 1;
    } cases[] = {
        {{"-c", "+matrix~", "-k", "curve", "-o", "x.png"}, "the curve picture is for +compand~"},
        {{"-c", "+tapewarp~", "-k", "transfer", "-o", "x.png"},
         "the transfer picture is for a class"},
        {{"-c", "+compand~", "-k", "vectorscope", "-o", "x.png"}, "two signal inlets"},
        {{"-c", "+compand~", "-o", "x.jpg"}, "needs the extension .png, .svg or .pdf"},
        {{"-c", "+compand~"}, "name the picture with -o"},
        {{"-c", "+compand~", "-o", "folder.png"}, "is a folder"},
        {{"-c", "+polyshape~", "-k", "harmonics", "--freq", "30000", "-o", "x.png"},
         "--freq 30000 is not between"},
        {{"-c", "+compand~", "-k", "curve", "tone.wav", "-o", "x.png"},
         "an input file is for spectrum"},
        {{"-c", "+compand~", "-k", "step", "--signal", "noise", "-o", "x.png"},
         "has its own test signal"},
        {{"-c", "+tapewarp~", "tone.wav", "-o", "x.png"}, "tone.wav"},
        {{"-c", "+compand~", "-m", "nonsense 3", "-o", "x.png"}, "nonsense"},
        {{"-c", "+compand~", "--size", "10x10", "-o", "x.png"}, "--size 10x10"},
        {{"-c", "+compand~", "--size", "900x600junk", "-o", "x.png"}, "--size 900x600junk"},
        {{"-c", "+compand~", "--rate", "1000", "-o", "x.png"}, "from 8000 to 384000", 2},
        {{"-c", "+compand~", "-o", "x.png", "--data", "x.png"}, "named for two outputs"},
        // Tones the harmonics cannot show, and kinds a class cannot have.
        {{"-c", "+polyshape~", "-k", "harmonics", "--freq", "23999", "-o", "x.png"},
         "leaves no harmonic below half"},
        {{"-c", "+polyshape~", "-k", "harmonics", "--freq", "0.001", "-o", "x.png"},
         "below the lowest harmonics tone"},
        {{"-c", "+matrix~", "-k", "harmonics", "-o", "x.png"},
         "the harmonics picture is for a class with one signal inlet and one signal outlet\n"},
        // The rate is the test signals'.
        {{"-c", "+matrix~", "--rate", "44100", "tone.wav", "-o", "x.png"},
         "an input file has its own",
         2},
        {{"-c", "+compand~", "--rate", "0", "-o", "x.png"},
         "'0' is not a whole number from 8000 to 384000",
         2},
    };
    for (const auto& [args, words, status] : cases) {
        std::vector<std::string> all{"plot"};
        all.insert(all.end(), args.begin(), args.end());
        const Outcome r = runPlusfx(all);
        EXPECT_EQ(r.status, status) << ::testing::PrintToString(args);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("plusfx: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"tone.wav", "folder.png"}))
            << ::testing::PrintToString(args);
    }
    EXPECT_EQ(runPlusfx({"plot", "-c", "+compand~", "-k", "pie", "-o", "x.png"}).status, 2);
}

// ---------------------------------------------------------------------------
// render --stats.

// The number after "KEY": in the JSON text, from `from` on.
double jsonValue(const std::string& json, const std::string& key, std::size_t from = 0) {
    const auto at = json.find("\"" + key + "\": ", from);
    if (at == std::string::npos) return NAN;
    return std::stod(json.substr(at + key.size() + 4));
}

TEST_F(Plot, StatsReadAMinus23LufsSignalAsMinus23) {
    SKIP_WITHOUT_STATS();
    // EBU's reference: a stereo 997 Hz sine at -23 dBFS reads -23 LUFS.
    writeSine(dir / "ref.wav", -23, 2, 20);
    struct Case {
        std::string cls;
        std::vector<double> inLoudness, outLoudness;  // per group
    };
    const Case cases[] = {
        {"+matrix~", {-23}, {-26.01}},  // one stereo group; mid carries the sine, side nothing
        {"+decimate~", {-26.01, -26.01}, {-26.01, -26.01}},  // two mono groups, each half the power
    };
    for (const auto& c : cases) {
        const Outcome r = runPlusfx({"render", "-c", c.cls, "ref.wav", "-o", "out.wav", "--stats",
                                     "--stats-json", "s.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("loudness       LUFS"), std::string::npos) << r.out;
        const std::string json = text(dir / "s.json");
        std::size_t at = 0;
        for (std::size_t g = 0; g < c.inLoudness.size(); ++g) {
            at = json.find("\"group\": " + std::to_string(g + 1), at);
            ASSERT_NE(at, std::string::npos) << json;
            const auto out = json.find("\"output\": {", at);
            EXPECT_NEAR(jsonValue(json, "integrated_lufs", at), c.inLoudness[g], 0.1) << c.cls;
            EXPECT_NEAR(jsonValue(json, "peak_dbfs", at), -23, 0.01) << c.cls;
            EXPECT_NEAR(jsonValue(json, "true_peak_dbtp", at), -23, 0.1) << c.cls;
            EXPECT_NEAR(jsonValue(json, "rms_dbfs", at), -26.01, 0.02) << c.cls;
            EXPECT_NEAR(jsonValue(json, "loudness_range_lu", at), 0, 0.1) << c.cls;
            EXPECT_NEAR(jsonValue(json, "integrated_lufs", out), c.outLoudness[g], 0.1) << c.cls;
            EXPECT_NEAR(jsonValue(json, "loudness_lu", out), c.outLoudness[g] - c.inLoudness[g],
                        0.02)
                << c.cls;
        }
    }
}

// The statistics only look: the rendered file is the same bytes without them.
TEST_F(Plot, StatsLeaveTheRenderAlone) {
    SKIP_WITHOUT_STATS();
    writeSine(dir / "tone.wav", -6, 2, 2);
    for (const char* cls : {"+compand~", "+tapewarp~", "+matrix~"}) {
        ASSERT_EQ(runPlusfx({"render", "-c", cls, "tone.wav", "-o", "plain.wav", "-b", "1,64,1000"})
                      .status,
                  0);
        const Outcome r = runPlusfx({"render", "-c", cls, "tone.wav", "-o", "measured.wav", "-b",
                                     "1,64,1000", "--stats", "--stats-json", "s.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text(dir / "plain.wav"), text(dir / "measured.wav")) << cls;
    }
    // Silence has no level: -inf, in the text and (as a string) in the JSON.
    const Outcome r = runPlusfx({"render", "-c", "+tapewarp~", "-m", "time 5000", "tone.wav", "-o",
                                 "quiet.wav", "--stats", "--stats-json", "q.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = text(dir / "q.json");
    EXPECT_NE(json.find("\"output\": {\"peak_dbfs\": \"-inf\""), std::string::npos) << json;
    EXPECT_NE(r.out.find("-inf"), std::string::npos) << r.out;
}

// What the figures leave out is said, never shown as a figure: rates the
// loudness is not measured at, and samples that are not finite numbers.
TEST_F(Plot, StatsSayWhatTheyLeaveOut) {
    writeSine(dir / "low.wav", -6, 2, 3, 3000);
    {
        std::vector<double> x(48000, 0.5);
        x[100] = NAN;
        harness::writeAudio(dir / "gap.wav", x, 1);
    }
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;  // in the text and the JSON
    } cases[] = {
        {{"-c", "+matrix~", "low.wav", "-o", "o.wav"}, {"not measured at 3000 Hz"}},
        {{"-c", "+matrix~", "--rate", "5000000", "-o", "o.wav"}, {"not measured at 5000000 Hz"}},
        {{"-c", "+decimate~", "gap.wav", "-o", "o.wav"},
         {"1 sample of the input of group 1 is not a finite number", "\"rms_dbfs\": -6.0206",
          "\"nonfinite_samples\": 1"}},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), "render");
        for (const char* a : {"--stats", "--stats-json", "s.json"}) args.push_back(a);
        const Outcome r = runPlusfx(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string json = text(dir / "s.json");
        for (const auto& words : c.says)
            EXPECT_TRUE(r.out.find(words) != std::string::npos ||
                        json.find(words) != std::string::npos)
                << words;
        EXPECT_NE(r.out.find(c.says[0]), std::string::npos) << r.out;
        EXPECT_NE(json.find(c.says[0]), std::string::npos) << json;
        for (const char* figure : {" inf", "nan", "-nan"}) {
            EXPECT_EQ(r.out.find(figure), std::string::npos) << r.out;
            EXPECT_EQ(json.find(figure), std::string::npos) << json;
        }
    }
}

// A long input is plotted for its first ten minutes, whatever its rate.
TEST_F(Plot, ALongInputIsCutAtTenMinutes) {
    writeSine(dir / "long.wav", -6, 1, 660, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const Outcome r =
        runPlusfx({"plot", "-c", "+decimate~", "-k", "spectrum", "long.wav", "-o", "p.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        r.err.find("plusfx: note: the first 10 minutes (4800000 samples) of long.wav are plotted"),
        std::string::npos)
        << r.err;
}

// A batch: every file's figures, in the order of the command line, however
// the workers finish; a file that fails is left out and the others stay.
TEST_F(Plot, StatsOfABatchListTheFilesInOrder) {
    SKIP_WITHOUT_STATS();
    writeSine(dir / "a.wav", -6, 2, 3);
    writeSine(dir / "b.wav", -20, 2, 1);
    std::ofstream(dir / "c.wav") << "not audio";
    const Outcome r = runPlusfx({"render", "-c", "+matrix~", "a.wav", "b.wav", "c.wav", "-d", "out",
                                 "-j", "3", "--stats-json", "s.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // only the JSON was asked for
    const std::string json = text(dir / "s.json");
    const auto a = json.find("\"input\": \"a.wav\""), b = json.find("\"input\": \"b.wav\"");
    ASSERT_NE(a, std::string::npos) << json;
    ASSERT_NE(b, std::string::npos) << json;
    EXPECT_LT(a, b);
    EXPECT_EQ(json.find("c.wav"), std::string::npos);
    EXPECT_NEAR(jsonValue(json, "peak_dbfs", a), -6, 0.01);
    EXPECT_NEAR(jsonValue(json, "peak_dbfs", b), -20, 0.01);
}

// The figures the class descriptions and the README quote, each measured: a
// text whose figure disagrees with the class fails here.
TEST_F(Plot, FiguresInTheProseAreTheClassOwn) {
    auto description = [](const std::string& c) {
        return text(fs::path(PLUSFX_SOURCE_DIR) / "classes" / c / "description.txt");
    };
    // The number the prose gives right after `before` (and, with `second`,
    // the next one, as in "0.133 (-17.5 dB)"); not a number when the prose
    // says no such thing.
    auto quoted = [](const std::string& prose, const std::string& before, bool second = false) {
        const auto at = prose.find(before);
        EXPECT_NE(at, std::string::npos) << before;
        double first = NAN, next = NAN;
        if (at != std::string::npos)
            std::sscanf(prose.c_str() + at + before.size(), "%lf (%lf", &first, &next);
        return second ? next : first;
    };
    auto levels = [&](const std::string& action) {
        return measure(with("+polyshape~", {"-k", "harmonics"}, {action}))["level_db"];
    };
    const std::string poly = description("+polyshape~");
    // "-3 dB by 0.133 (-17.5 dB)": harmonic 2 against harmonic 1 at 0 dB is the weight.
    for (const std::string taper : {"-1", "-3", "-6"}) {
        const std::string before =
            taper == "-1" ? "-1 dB weighs its polynomial by " : ", " + taper + " dB by ";
        const double weight = quoted(poly, before), weightDb = quoted(poly, before, true);
        const auto l = levels("p2 " + taper);
        EXPECT_NEAR(l[1] - l[0], weightDb, 0.05) << taper;
        EXPECT_NEAR(20 * std::log10(weight), weightDb, 0.1) << taper;
    }
    const auto l = levels("p2 -3");
    EXPECT_NEAR(l[0] - l[1], quoted(poly, "p2 -3 puts harmonic 2 about "), 0.05);
    // "a full-scale input comes out 2.9 dB lower" at the defaults, in the
    // description and in the README.
    const auto curve = measure({"-c", "+compand~", "-k", "curve"});
    const std::string readme = text(fs::path(PLUSFX_SOURCE_DIR) / "README.md");
    for (const std::string& prose : {description("+compand~"), readme})
        EXPECT_NEAR(-curve.at("output_peak_detector_dbfs").back(),
                    quoted(prose, "full-scale input comes out "), 0.05);
    // The README's harmonics picture: "`p2 -3` below puts harmonic 2 at -21.8 dB".
    const auto pictured =
        measure(with("+polyshape~", {"-k", "harmonics"}, {"p2 -3", "p3 -1", "p5 -6"}))["level_db"];
    EXPECT_NEAR(pictured[1], quoted(readme, "`p2 -3` below puts harmonic 2 at "), 0.05);
}

// A title names each setting as it was given: --set bitDepth=3 and --set
// ft2=3 measure the same and differ in the picture's title alone.
TEST_F(Plot, TitlesNameTheSettingAsTyped) {
    std::map<std::string, std::string> pictures, tables;
    for (const std::string name : {"bitDepth", "ft2"}) {
        const Outcome r = runPlusfx({"plot", "-c", "+decimate~", "--set", name + "=3", "-o",
                                     name + ".png", "--data", name + ".csv"});
        ASSERT_EQ(r.status, 0) << r.err;
        pictures[name] = text(dir / (name + ".png"));
        tables[name] = text(dir / (name + ".csv"));
    }
    EXPECT_EQ(tables["bitDepth"], tables["ft2"]);
    EXPECT_NE(pictures["bitDepth"], pictures["ft2"]);
}

}  // namespace
