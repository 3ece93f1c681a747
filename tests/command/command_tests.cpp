// The plusfx command as users run it: the built binary, started as a child
// process, on audio files made here, with the build's bundles.
#include "audio_file.h"
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using harness::bits;

// ---------------------------------------------------------------------------
// Running the command.

using harness::Child;
using harness::Outcome;

// Starts plusfx with the arguments in the folder `cwd`; `before` runs in the
// child just before the program starts (to set a limit, say). No shell.
Child spawn(const std::vector<std::string>& args, const fs::path& cwd,
            const std::function<void()>& before = {}) {
    return harness::startProgram(PLUSFX_BINARY, args, cwd, {.before = before});
}

Outcome runPlusfx(const std::vector<std::string>& args, const fs::path& cwd,
                  const std::function<void()>& before = {}) {
    return harness::finish(spawn(args, cwd, before));
}

// ---------------------------------------------------------------------------
// Audio files.

struct Audio {
    int channels = 2;
    int rate = 48000;
    int format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
    std::vector<double> data;  // interleaved
    long frames() const { return static_cast<long>(data.size()) / channels; }
    double at(long frame, int channel) const { return data[frame * channels + channel]; }
};

void write(const fs::path& path, const Audio& a) {
    harness::writeAudio(path, a.data, a.channels, a.rate, a.format);
}

Audio read(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Audio a;
    if (!f) {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return a;
    }
    a.channels = info.channels;
    a.rate = info.samplerate;
    a.format = info.format;
    a.data.resize(static_cast<std::size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_double(f, a.data.data(), info.frames), info.frames);
    sf_close(f);
    return a;
}

// Random full-precision doubles, with a few values a lossy path would
// change: -0, a subnormal, and magnitudes beyond full scale.
Audio noise(long frames, int channels, unsigned seed = 1) {
    Audio a;
    a.channels = channels;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (long i = 0; i < frames * channels; ++i) a.data.push_back(u(random));
    const double special[] = {-0.0, 4.9e-320, 3.5, -7.25, 1e10};
    for (std::size_t k = 0; k < std::size(special) && 3 * k < a.data.size(); ++k)
        a.data[3 * k] = special[k];
    return a;
}

Audio constant(long frames, double left, double right) {
    Audio a;
    for (long i = 0; i < frames; ++i) a.data.insert(a.data.end(), {left, right});
    return a;
}

std::string bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Mid/side of +matrix~ at the given gains, as the 64-bit chain or the older
// chain (inputs rounded to single precision first) computes it.
std::pair<double, double> encode(double a, double b, bool older, double mid = 1.0,
                                 double side = 1.0) {
    if (older) {
        const float fa = static_cast<float>(a), fb = static_cast<float>(b);
        return {(static_cast<double>(fa + fb) * mid) * 0.5,
                (static_cast<double>(fa - fb) * side) * 0.5};
    }
    return {((a + b) * mid) * 0.5, ((a - b) * side) * 0.5};
}

double gain(double db) { return std::pow(10.0, db * 0.05); }

// Every sample of a stereo output against mid/side of the input pair
// (inChannel, inChannel + 1), written to (outChannel, outChannel + 1).
void expectEncoded(const Audio& in, const Audio& out, bool older, double mid, double side,
                   int inChannel = 0, int outChannel = 0) {
    ASSERT_EQ(out.frames(), in.frames());
    for (long i = 0; i < in.frames(); ++i) {
        const auto [m, s] = encode(in.at(i, inChannel), in.at(i, inChannel + 1), older, mid, side);
        if (bits(out.at(i, outChannel)) != bits(m) || bits(out.at(i, outChannel + 1)) != bits(s)) {
            ADD_FAILURE() << "frame " << i << ": " << out.at(i, outChannel) << ", "
                          << out.at(i, outChannel + 1) << " instead of " << m << ", " << s;
            return;
        }
    }
}

class Command : public harness::InFolder {
protected:
    Outcome render(std::vector<std::string> args, const std::function<void()>& before = {}) {
        args.insert(args.begin(), "render");
        return runPlusfx(args, dir, before);
    }
    // The names in a folder, temporaries included.
    std::set<std::string> names(const fs::path& folder) const {
        std::set<std::string> list;
        for (const auto& e : fs::directory_iterator(folder))
            list.insert(e.path().filename().string());
        return list;
    }
    // Waits, as long as it takes, until the render of out.wav has its
    // temporary file in the folder; false when the process ends first.
    bool underWay(pid_t pid) const {
        for (;;) {
            for (const auto& n : names(dir))
                if (n.starts_with(".out.wav.plusfx-")) return true;
            if (harness::hasEnded(pid)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void expectClean(const Outcome& r) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
};

// ---------------------------------------------------------------------------
// Rendering.

TEST_F(Command, StereoThroughMatrixIsMidSideBitForBit) {
    const std::string bundle = std::string(PLUSFX_BUNDLE_DIR) + "/+matrix~.so";
    struct Case {
        std::vector<std::string> args;
        bool older;
        double mid, side;
    } cases[] = {
        {{"-c", "+matrix~"}, false, 1.0, 1.0},
        {{"-c", "+matrix~", "--chain", "older"}, true, 1.0, 1.0},
        {{"-c", "matrix", "-m", "ft2 6", "-n", "3=-6"}, false, gain(6), gain(-6)},
        {{"-c", "+matrix~", "--chain", "older", "-m", "ft2 -12"}, true, gain(-12), 1.0},
        {{"--bundle", bundle, "-m", "ft3 12"}, false, 1.0, gain(12)},
    };
    const Audio in = noise(5000, 2);
    write(dir / "in.wav", in);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto args = c.args;
        args.insert(args.end(), {"in.wav", "-o", "out.wav"});
        const Outcome r = render(args);
        expectClean(r);
        // A 64-bit float file in gives a 64-bit float file out, without loss.
        const Audio out = read(dir / "out.wav");
        EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
        expectEncoded(in, out, c.older, c.mid, c.side);
    }
}

TEST_F(Command, TimedMessagesLandBeforeTheFirstVectorAtOrAfterTheirOffset) {
    struct Case {
        std::string at, blocks;
        long first;  // the first frame with the new gain
    } cases[] = {
        {"0 ft2 6", "64", 0},        {"100 ft2 6", "64", 128}, {"128 ft2 6", "64", 128},
        {"101 ft2 6", "100,7", 107}, {"5 inlet 2 6", "1", 5},  {"999 ft2 6", "1000", 1000},
    };
    const Audio in = constant(1000, 0.5, 0.25);
    write(dir / "in.wav", in);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at + " with blocks " + c.blocks);
        fs::remove(dir / "out.wav");
        const Outcome r =
            render({"-c", "+matrix~", "in.wav", "-o", "out.wav", "-b", c.blocks, "--at", c.at});
        EXPECT_EQ(r.status, 0) << r.err;
        const Audio out = read(dir / "out.wav");
        ASSERT_EQ(out.frames(), 1000);
        for (long i = 0; i < 1000; ++i) {
            const double expected = encode(0.5, 0.25, false, i < c.first ? 1.0 : gain(6)).first;
            ASSERT_EQ(out.at(i, 0), expected) << "frame " << i;
        }
    }
}

TEST_F(Command, RebuildResetsTheClassAndMaySwitchTheChain) {
    struct Segment {
        long from;
        bool older;
        double mid;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<Segment> segments;
    } cases[] = {
        // A build resets +matrix~: a gain sent before it is lost...
        {{"--before", "ft2 6"}, {{0, false, 1.0}}},
        // ...and one sent after it holds until the next build.
        {{"-m", "ft2 6", "--at", "256 rebuild"}, {{0, false, gain(6)}, {256, false, 1.0}}},
        {{"--at", "256 rebuild chain=older rate=44100"}, {{0, false, 1.0}, {256, true, 1.0}}},
        // At one offset, actions keep their order: the gain after the rebuild holds.
        {{"-m", "ft2 6", "--at", "256 rebuild", "--at", "256 ft2 -6"},
         {{0, false, gain(6)}, {256, false, gain(-6)}}},
        {{"--chain", "older", "--at", "300 rebuild chain=64"}, {{0, true, 1.0}, {320, false, 1.0}}},
    };
    const Audio in = constant(1000, 0.1, 0.2);
    write(dir / "in.wav", in);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto args = c.args;
        args.insert(args.end(), {"-c", "+matrix~", "in.wav", "-o", "out.wav"});
        fs::remove(dir / "out.wav");
        const Outcome r = render(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const Audio out = read(dir / "out.wav");
        ASSERT_EQ(out.frames(), 1000);
        std::size_t s = 0;
        for (long i = 0; i < 1000; ++i) {
            while (s + 1 < c.segments.size() && i >= c.segments[s + 1].from) ++s;
            const auto& seg = c.segments[s];
            ASSERT_EQ(bits(out.at(i, 0)), bits(encode(0.1, 0.2, seg.older, seg.mid).first))
                << "frame " << i;
        }
    }
}

TEST_F(Command, ScoreFileActsLikeTheSameOptions) {
    std::ofstream(dir / "score.txt") << "# automation\n"
                                        "300 ft2 -6      # lines need not be in order\n"
                                        "\n"
                                        "  0 ft2 6\n"
                                        "600 rebuild chain=older\n"
                                        "600 inlet 3 3\n";
    write(dir / "in.wav", noise(2000, 2));
    const Outcome byScore =
        render({"-c", "+matrix~", "in.wav", "-o", "score.wav", "-s", "score.txt"});
    const Outcome byOptions =
        render({"-c", "+matrix~", "in.wav", "-o", "options.wav", "--at", "0 ft2 6", "--at",
                "300 ft2 -6", "--at", "600 rebuild chain=older", "--at", "600 inlet 3 3"});
    expectClean(byScore);
    expectClean(byOptions);
    EXPECT_TRUE(bytes(dir / "score.wav") == bytes(dir / "options.wav"));
    const Audio in = read(dir / "in.wav"), out = read(dir / "score.wav");
    EXPECT_EQ(out.at(0, 0), encode(in.at(0, 0), in.at(0, 1), false, gain(6)).first);
    EXPECT_EQ(out.at(320, 0), encode(in.at(320, 0), in.at(320, 1), false, gain(-6)).first);
    EXPECT_EQ(out.at(640, 1), encode(in.at(640, 0), in.at(640, 1), true, 1.0, gain(3)).second);
}

// --set names a parameter as the README's tables and the LV2 ports do; the
// render is the same as with the class's own messages and inlets.
TEST_F(Command, NamedSettingsActLikeTheMessagesTheyName) {
    write(dir / "in.wav", noise(2000, 2));
    struct Case {
        const char* className;
        std::vector<std::string> byName, byMessage;
    } cases[] = {
        {"+compand~",
         {"--set", "threshold=-20", "--set", "ratio=0.25", "--set", "attack=5"},
         {"-m", "ft2 -20", "-m", "ft1 0.25", "-m", "attack 5"}},
        {"+matrix~",
         {"--set", "sideGain=6", "--set", "direction=1", "--set", "ft2=-3"},
         {"-n", "3=6", "-n", "4=1", "-n", "2=-3"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> named = {"-c", c.className, "in.wav", "-o", "named.wav"},
                                 plain = {"-c", c.className, "in.wav", "-o", "plain.wav"};
        named.insert(named.end(), c.byName.begin(), c.byName.end());
        plain.insert(plain.end(), c.byMessage.begin(), c.byMessage.end());
        expectClean(render(named));
        expectClean(render(plain));
        EXPECT_TRUE(bytes(dir / "named.wav") == bytes(dir / "plain.wav")) << c.className;
        EXPECT_FALSE(bytes(dir / "named.wav") == bytes(dir / "in.wav")) << c.className;
    }
}

TEST_F(Command, BlockLengthSequencesGiveTheSameOutput) {
    // Longer than the command's read block, so vectors cross its refills.
    write(dir / "in.wav", noise(100000, 2));
    std::ofstream(dir / "sizes.txt") << "# a sequence\n3, 500\n17\n";
    const std::vector<std::vector<std::string>> variants = {
        {"-b", "1"}, {"-b", "1,64,1000,7"}, {"-b", "1048576"}, {"--block-file", "sizes.txt"}};
    ASSERT_EQ(render({"-c", "+matrix~", "in.wav", "-o", "64.wav", "-m", "ft2 6"}).status, 0);
    for (const auto& v : variants) {
        SCOPED_TRACE(v[1]);
        auto args = v;
        args.insert(args.end(), {"-c", "+matrix~", "in.wav", "-o", "out.wav", "-m", "ft2 6"});
        expectClean(render(args));
        EXPECT_TRUE(bytes(dir / "out.wav") == bytes(dir / "64.wav"));
    }
}

TEST_F(Command, ChannelGroupsRunOneInstanceEachWithTheSameMessages) {
    const Audio in = noise(3000, 4);
    write(dir / "in.wav", in);
    const Outcome r =
        render({"-c", "+matrix~", "in.wav", "-o", "out.wav", "-m", "ft2 6", "-m", "ft3 13"});
    EXPECT_EQ(r.status, 0);
    // The out-of-range side gain is reported by each of the two instances.
    EXPECT_EQ(r.errLines(), std::vector<std::string>(2, "value must be >= -12.0dB and <= 12.0dB."));
    const Audio out = read(dir / "out.wav");
    ASSERT_EQ(out.channels, 4);
    expectEncoded(in, out, false, gain(6), 1.0, 0, 0);
    expectEncoded(in, out, false, gain(6), 1.0, 2, 2);
}

TEST_F(Command, StereoThroughAMonoClassEqualsEachChannelAlone) {
    std::vector<std::string> mono;
    for (const char* c : {"+polyshape~", "+decimate~", "+compand~", "+tapewarp~"})
        if (fs::exists(fs::path(PLUSFX_BUNDLE_DIR) / (std::string(c) + ".so"))) mono.push_back(c);
    if (mono.empty()) GTEST_SKIP() << "no mono class built yet";
    const Audio in = noise(3000, 2);
    write(dir / "in.wav", in);
    for (int ch = 0; ch < 2; ++ch) {
        Audio one;
        one.channels = 1;
        for (long i = 0; i < in.frames(); ++i) one.data.push_back(in.at(i, ch));
        write(dir / ("ch" + std::to_string(ch) + ".wav"), one);
    }
    for (const auto& cls : mono) {
        SCOPED_TRACE(cls);
        expectClean(render({"-c", cls, "in.wav", "-o", "out.wav"}));
        const Audio out = read(dir / "out.wav");
        ASSERT_EQ(out.channels, 2);
        for (int ch = 0; ch < 2; ++ch) {
            const std::string name = "ch" + std::to_string(ch);
            expectClean(render({"-c", cls, name + ".wav", "-o", name + "-out.wav"}));
            const Audio alone = read(dir / (name + "-out.wav"));
            ASSERT_EQ(alone.frames(), out.frames());
            for (long i = 0; i < out.frames(); ++i)
                ASSERT_EQ(bits(out.at(i, ch)), bits(alone.at(i, 0)))
                    << "channel " << ch << " frame " << i;
        }
    }
}

TEST_F(Command, OutputSampleFormat) {
    struct Case {
        int input;  // format of the input file
        std::string inName, outName;
        std::vector<std::string> args;
        int expected;
    } cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         "in.wav",
         "out.wav",
         {},
         SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_24,
         "in.aiff",
         "out.aif",
         {},
         SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
         "in.flac",
         "out.flac",
         {},
         SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         "in.wav",
         "out.wav",
         {"-f", "pcm24"},
         SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         "in.wav",
         "out.wav",
         {"-f", "double"},
         SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        // FLAC holds no floating point: the nearest it holds.
        {SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
         "in.wav",
         "out.flac",
         {},
         SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inName + " -> " + c.outName + " " + testing::PrintToString(c.args));
        Audio in = constant(500, 0.5, -0.25);
        in.format = c.input;
        write(dir / c.inName, in);
        auto args = c.args;
        args.insert(args.end(), {"-c", "+matrix~", c.inName, "-o", c.outName});
        expectClean(render(args));
        const Audio out = read(dir / c.outName);
        EXPECT_EQ(out.format, c.expected);
        EXPECT_EQ(out.frames(), 500);
        EXPECT_EQ(out.at(0, 0), 0.125);
        fs::remove(dir / c.inName);
    }
    // Integer samples beyond full scale are held at full scale.
    Audio loud = constant(10, 0.75, 0.75);
    loud.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    write(dir / "loud.wav", loud);
    expectClean(render({"-c", "+matrix~", "loud.wav", "-o", "decoded.wav", "-n", "4=1"}));
    const Audio decoded = read(dir / "decoded.wav");
    EXPECT_EQ(decoded.at(0, 0), 32767.0 / 32768.0);
    EXPECT_EQ(decoded.at(0, 1), 0.0);
}

TEST_F(Command, DefaultSignalAndDefaultOutputNames) {
    write(dir / "in.wav", noise(1000, 2));
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int rate;
        long frames;
        int format;
    } cases[] = {
        {{"-c", "+matrix~"}, "plusfx-matrix.wav", 48000, 192000, SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {{"-c", "+matrix~", "--rate", "44100"},
         "plusfx-matrix.wav",
         44100,
         176400,
         SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
        {{"-c", "matrix", "in.wav"},
         "in-matrix.wav",
         48000,
         1000,
         SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        expectClean(render(c.args));
        const Audio out = read(dir / c.output);
        EXPECT_EQ(out.rate, c.rate);
        EXPECT_EQ(out.frames(), c.frames);
        EXPECT_EQ(out.format, c.format);
        double peak = 0;
        for (double v : out.data) peak = std::max(peak, std::abs(v));
        EXPECT_GT(peak, 0.1);
        fs::remove(dir / c.output);
    }
}

TEST_F(Command, BatchRendersEveryFileAndReportsTheBadOne) {
    std::vector<Audio> inputs;
    for (unsigned k = 0; k < 6; ++k) {
        inputs.push_back(noise(20000 + 1000 * k, 2, k + 10));
        write(dir / ("in" + std::to_string(k) + ".wav"), inputs.back());
    }
    std::ofstream(dir / "bad.wav") << "not audio at all";
    const Outcome r =
        render({"-c", "+matrix~", "--jobs", "3", "--out-dir", "out", "-m", "ft2 6", "in0.wav",
                "in1.wav", "bad.wav", "in2.wav", "in3.wav", "in4.wav", "in5.wav"});
    EXPECT_EQ(r.status, 1);
    const auto lines = r.errLines();
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("plusfx: cannot read bad.wav")) << lines[0];
    EXPECT_EQ(lines[1], "plusfx: 1 of 7 files failed");
    std::set<std::string> expected;
    for (unsigned k = 0; k < 6; ++k) expected.insert("in" + std::to_string(k) + ".wav");
    EXPECT_EQ(names(dir / "out"), expected);
    for (unsigned k = 0; k < 6; ++k)
        expectEncoded(inputs[k], read(dir / "out" / ("in" + std::to_string(k) + ".wav")), false,
                      gain(6), 1.0);
}

TEST_F(Command, AFileTakingTheCoresABatchLeavesRendersAsItDoesAlone) {
    // Three jobs for four files: the first three fill them, so the long
    // first one starts with its reading and writing on its own thread and
    // moves them to threads of their own once the short ones are done,
    // mid-stream. Its bytes are those of the file rendered alone.
    for (int k = 0; k < 3; ++k)
        write(dir / ("short" + std::to_string(k) + ".wav"), noise(20000, 2, 20 + k));
    write(dir / "long.wav", noise(600000, 2, 7));
    const std::vector<std::string> settings{"-c",          "+compand~", "-b",
                                            "1,64,1000,7", "-m",        "attack 5"};
    auto args = settings;
    args.insert(args.end(),
                {"-j", "3", "-d", "out", "long.wav", "short0.wav", "short1.wav", "short2.wav"});
    const Outcome batch = render(args);
    ASSERT_EQ(batch.status, 0) << batch.err;
    args = settings;
    args.insert(args.end(), {"-j", "1", "long.wav", "-o", "alone.wav"});
    const Outcome alone = render(args);
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(bytes(dir / "out" / "long.wav") == bytes(dir / "alone.wav"));
}

// ---------------------------------------------------------------------------
// Bad input: one line, a non-zero exit, no output, the input untouched. The
// refused arguments and inputs are one table with the hostile ones, in
// tests/reliability/file_tests.cpp (Files/Refusals).

TEST_F(Command, FullDiskLeavesNoOutput) {
    write(dir / "in.wav", noise(200000, 2));
    const auto before = names(dir);
    // A file-size limit makes writes fail past 1 MB, as a full disk does.
    const Outcome r = render({"-c", "+matrix~", "in.wav", "-o", "out.wav"}, [] {
        rlimit limit{1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with("plusfx: cannot write out.wav: ")) << r.err;
    EXPECT_EQ(names(dir), before);
}

TEST_F(Command, InterruptRemovesThePartialOutput) {
    const Audio in = noise(50000, 2);
    write(dir / "whole.wav", in);
    const std::string whole = bytes(dir / "whole.wav");
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // The input arrives through a pipe that is held open, so the render
        // is certain to be under way when the signal comes.
        ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0600), 0);
        const Child child = spawn({"render", "-c", "+matrix~", "in.wav", "-o", "out.wav"}, dir);
        const int pipe = open((dir / "in.wav").c_str(), O_WRONLY);
        ASSERT_GE(pipe, 0);
        ASSERT_EQ(::write(pipe, whole.data(), whole.size() / 3),
                  static_cast<ssize_t>(whole.size() / 3));
        EXPECT_TRUE(underWay(child.pid));
        kill(child.pid, signal);
        // The pipe stays open until the render has ended: the signal alone
        // ends it, however late the render sees it.
        const Outcome r = harness::finish(child);
        close(pipe);
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_EQ(r.err, "plusfx: interrupted\n");
        fs::remove(dir / "in.wav");
        EXPECT_EQ(names(dir), std::set<std::string>{"whole.wav"});
    }
}

// ---------------------------------------------------------------------------
// The render pipeline: reading ahead, the channel groups side by side, writing
// behind. Files here span many of its blocks (a block holds 2^17 samples of
// all channels together), so vectors and timed actions fall across their
// boundaries.

// Channels c and c of two files, sample for sample.
void expectSameChannel(const Audio& a, int ca, const Audio& b, int cb) {
    ASSERT_EQ(a.frames(), b.frames());
    for (long i = 0; i < a.frames(); ++i)
        if (bits(a.at(i, ca)) != bits(b.at(i, cb))) {
            ADD_FAILURE() << "frame " << i << ": " << a.at(i, ca) << " instead of " << b.at(i, cb);
            return;
        }
}

TEST_F(Command, ChannelGroupsSideBySideGiveEachGroupAloneBitForBit) {
    struct Case {
        std::string cls;
        int groups;
        long frames;
        std::vector<std::string> args;
    } cases[] = {
        {"+compand~",
         3,
         100003,
         {"-m", "attack 5", "--at", "40000 ft2 -30", "--at", "40001 rmsDetect 1"}},
        {"+tapewarp~",
         2,
         70000,
         {"-b", "1,64,1000,7", "-m", "pitchFactor 34", "--at", "32768 clear"}},
        {"+decimate~",
         5,
         60000,
         {"--chain", "older", "-b", "4095,4097", "--at", "26214 rebuild chain=64", "--at",
          "26214 ft2 6"}},
        {"+polyshape~", 2, 1, {"-m", "p2 -3"}},
        {"+matrix~", 3, 66000, {"-b", "1048576", "-m", "ft2 6", "--at", "21845 ft3 -6"}},
        {"+compand~",
         4,
         0,
         {"--at", "0 clear"}},  // nothing to render: the action is never delivered
    };
    for (const auto& c : cases) {
        if (!fs::exists(fs::path(PLUSFX_BUNDLE_DIR) / (c.cls + ".so"))) continue;
        SCOPED_TRACE(c.cls + " in " + std::to_string(c.groups) + " groups");
        const int ins = c.cls == "+matrix~" ? 2 : 1;
        const Audio in = noise(c.frames, c.groups * ins, static_cast<unsigned>(c.frames));
        write(dir / "in.wav", in);
        const auto run = [&](const std::string& input, const std::string& output,
                             const std::string& jobs) {
            auto args = c.args;
            args.insert(args.end(), {"-c", c.cls, input, "-o", output, "-j", jobs});
            const Outcome r = render(args);
            EXPECT_EQ(r.status, 0) << r.err;
            return r.err;
        };
        // One group after another, then side by side: the same bytes, the
        // same console lines.
        const std::string said = run("in.wav", "one.wav", "1");
        EXPECT_EQ(run("in.wav", "all.wav", "8"), said);
        EXPECT_TRUE(bytes(dir / "one.wav") == bytes(dir / "all.wav"));
        const Audio out = read(dir / "all.wav");
        for (int g = 0; g < c.groups; ++g) {
            SCOPED_TRACE("group " + std::to_string(g));
            Audio group;
            group.channels = ins;
            for (long i = 0; i < in.frames(); ++i)
                for (int k = 0; k < ins; ++k) group.data.push_back(in.at(i, g * ins + k));
            write(dir / "group.wav", group);
            run("group.wav", "alone.wav", "8");
            const Audio alone = read(dir / "alone.wav");
            for (int k = 0; k < ins; ++k) expectSameChannel(out, g * ins + k, alone, k);
        }
    }
}

TEST_F(Command, FailuresMidStreamGiveOneLineAndLeaveNoOutput) {
    // A FLAC stream cut off a few blocks in, and a file-size limit (as a full
    // disk) reached a few blocks into the output.
    Audio flac = noise(400000, 2);
    flac.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    for (double& v : flac.data) v = std::clamp(v, -1.0, 1.0);
    write(dir / "cut.flac", flac);
    fs::resize_file(dir / "cut.flac", fs::file_size(dir / "cut.flac") * 6 / 10);
    write(dir / "long.wav", noise(400000, 2));
    const auto limit = [] {
        rlimit r{3 << 20, 3 << 20};
        setrlimit(RLIMIT_FSIZE, &r);
    };
    struct Case {
        std::string input;
        std::function<void()> before;
        std::string says;
    } cases[] = {
        {"cut.flac", {}, "plusfx: cannot read cut.flac: "},
        {"long.wav", limit, "plusfx: cannot write out.wav: "},
    };
    const auto before = names(dir);
    for (const auto& c : cases)
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(c.input + " -j " + jobs);
            const Outcome r =
                render({"-c", "+compand~", c.input, "-o", "out.wav", "-j", jobs}, c.before);
            EXPECT_EQ(r.status, 1);
            ASSERT_EQ(r.errLines().size(), 1u) << r.err;
            EXPECT_TRUE(r.err.starts_with(c.says)) << r.err;
            EXPECT_EQ(names(dir), before);
        }
}

TEST_F(Command, InterruptWhileEveryStageIsBusy) {
    // A pipe fed without pause a header that promises hours of audio: the
    // render reads, processes and writes until the signal, which ends it
    // with no output.
    signal(SIGPIPE, SIG_IGN);
    write(dir / "header.wav", noise(16, 2));
    std::string header = bytes(dir / "header.wav");
    const std::size_t data = header.find("data");
    ASSERT_NE(data, std::string::npos);
    header.resize(data + 8);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) header[at + k] = static_cast<char>(v >> (8 * k));
    };
    put32(data + 4, 2000000000u);
    put32(4, static_cast<std::uint32_t>(2000000000u + data));
    const Audio noiseBlock = noise(8192, 2, 5);
    const std::string samples(reinterpret_cast<const char*>(noiseBlock.data.data()),
                              noiseBlock.data.size() * sizeof(double));
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0600), 0);
        const Child child =
            spawn({"render", "-c", "+tapewarp~", "in.wav", "-o", "out.wav", "-j", "4"}, dir);
        std::thread feed([&] {
            const int pipe = open((dir / "in.wav").c_str(), O_WRONLY);
            if (pipe < 0) return;
            bool open = ::write(pipe, header.data(), header.size()) > 0;
            while (open) open = ::write(pipe, samples.data(), samples.size()) > 0;
            close(pipe);
        });
        EXPECT_TRUE(underWay(child.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(child.pid, signal);
        const Outcome r = harness::finish(child);
        feed.join();
        EXPECT_EQ(r.status, 128 + signal);
        EXPECT_EQ(r.err, "plusfx: interrupted\n");
        fs::remove(dir / "in.wav");
        EXPECT_EQ(names(dir), std::set<std::string>{"header.wav"});
    }
}

// ---------------------------------------------------------------------------
// Describing a class.

TEST_F(Command, InfoShowsInletsOutletsAndMessages) {
    const Outcome r = runPlusfx({"info", "+matrix~"}, dir);
    expectClean(r);
    for (const char* expected :
         {"  0  signal  (signal) Left Input", "  1  signal  (signal) Right Input",
          "  2  ft2     (float) Mid Gain (-12 - 12)", "  4  ft4     (float) LR>MS, MS>LR (0 or 1)",
          "  1  signal  (signal) Right Output", "  clear\n", "  float NUMBER\n", "  ft3 NUMBER\n",
          "Sent by the host only: dsp dsp64 assist"})
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " not in\n" << r.out;

    const Outcome list = runPlusfx({"info"}, dir);
    expectClean(list);
    EXPECT_NE(list.out.find("  +matrix~\n"), std::string::npos) << list.out;

    const Outcome unknown = runPlusfx({"info", "+nope~"}, dir);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.errLines().size(), 1u);
}

// --version names the build's version and the LICENSE's copyright line, as
// the bundles and plugins do.
TEST_F(Command, VersionGivesTheVersionAndTheCopyrightLine) {
    const Outcome r = runPlusfx({"--version"}, dir);
    expectClean(r);
    std::ifstream licence(PLUSFX_SOURCE_DIR "/LICENSE");
    std::string line;
    while (std::getline(licence, line) && !line.starts_with("Copyright ")) {
    }
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(r.out.starts_with("plusfx " PLUSFX_VERSION "\n" + line + "\n")) << r.out;
}

}  // namespace
