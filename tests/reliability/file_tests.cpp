// The plusfx command on files that go wrong: empty, cut short, corrupt or
// mislabelled inputs, the wrong number of channels, outputs that cannot be
// written (a read-only file system, a link to the input), a file system that
// fills up mid-render, and SIGINT or SIGTERM mid-render with an earlier
// output in place or a batch under way. Each failure gives one line and a
// non-zero exit, leaves no partial output and no temporary file, keeps an
// earlier output as it was and the input untouched.
//
// The file-system cases mount small tmpfs file systems (or, where tmpfs
// cannot be mounted, loop-mounted ext2 images); where neither can be made the
// cases are skipped with the reason.
#include "audio_file.h"
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using harness::Child;
using harness::finish;
using harness::Outcome;

struct Launch {
    bool render = true;  // the arguments follow "render"
    bool unreadErr = false;  // standard error a pipe whose reader has gone
    std::string in = "/dev/null";  // where standard input comes from
    std::string out = "/dev/null";  // where standard output goes
    std::function<void()> before;  // runs in the child just before the program
};

// Runs plusfx render with the arguments in the folder, standard output
// discarded; no shell. No run may take a minute of CPU time: a render that
// would spin for ever ends with SIGXCPU instead.
Child start(std::vector<std::string> args, const fs::path& cwd, const Launch& how = {}) {
    if (how.render) args.insert(args.begin(), "render");
    return harness::startProgram(PLUSFX_BINARY, args, cwd,
                                 {.before = how.before,
                                  .cpuSeconds = 60,
                                  .in = how.in,
                                  .out = how.out,
                                  .unreadErr = how.unreadErr});
}

Outcome runPlusfx(const std::vector<std::string>& args, const fs::path& cwd,
                  const Launch& how = {}) {
    return finish(start(args, cwd, how));
}

// Stereo noise written with libsndfile in the given format.
void writeAudio(const fs::path& path, long frames, int channels = 2,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, unsigned seed = 1, int rate = 48000) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(-0.9, 0.9);
    std::vector<double> data(static_cast<std::size_t>(frames * channels));
    for (double& v : data) v = u(random);
    harness::writeAudio(path, data, channels, rate, format);
}

std::string bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeBytes(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Every file in a folder (hidden temporaries included) with its content.
std::map<std::string, std::string> contents(const fs::path& folder) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::directory_iterator(folder))
        all[e.path().filename().string()] =
            fs::is_regular_file(e.path()) ? bytes(e.path()) : "<folder>";
    return all;
}

// What differs between two listings: names added, removed or changed.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
    std::string list;
    for (const auto& [name, content] : after)
        if (!before.count(name))
            list += " added " + name + ";";
        else if (before.at(name) != content)
            list += " changed " + name + ";";
    for (const auto& [name, content] : before)
        if (!after.count(name)) list += " removed " + name + ";";
    return list;
}

// Expects the outcome of a failed render: a non-zero exit and one line.
void expectOneLine(const Outcome& r, const std::string& says, int status = 1) {
    EXPECT_EQ(r.status, status) << r.err;
    const auto lines = r.errLines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("plusfx: ")) << lines[0];
    EXPECT_NE(lines[0].find(says), std::string::npos) << lines[0] << "\n(expected: " << says << ")";
}

class Files : public harness::InFolder {
protected:
    void TearDown() override {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        InFolder::TearDown();
    }

    // A fresh file system of about `kib` KiB at dir/name, read-only if asked;
    // nothing, with the reason in `why`, when none can be mounted here.
    std::optional<fs::path> mountSmall(const std::string& name, long kib, bool readOnly,
                                       std::string& why) {
        const fs::path at = dir / name;
        fs::create_directory(at);
        const std::string size = "size=" + std::to_string(kib) + "k";
        if (mount("tmpfs", at.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, size.c_str()) == 0) {
            mounts.push_back(at);
            return at;
        }
        why = std::string("tmpfs: ") + std::strerror(errno);
        // A loop-mounted ext2 image, for hosts that allow loop devices only.
        const fs::path image = dir / (name + ".img");
        const std::string make = "(truncate -s " + std::to_string(kib) + "K '" + image.string() +
                                 "' && mkfs.ext2 -q -F -m 0 '" + image.string() +
                                 "' && mount -o loop" + (readOnly ? ",ro" : "") + " '" +
                                 image.string() + "' '" + at.string() + "') >/dev/null 2>&1";
        if (std::system(make.c_str()) == 0) {
            mounts.push_back(at);
            fs::remove_all(at / "lost+found");
            return at;
        }
        why += "; loop-mounted ext2 image: cannot be made";
        return std::nullopt;
    }

    std::vector<fs::path> mounts;
};

// ---------------------------------------------------------------------------
// Inputs.

TEST_F(Files, BadInputsGiveOneLineAndLeaveNothing) {
    writeAudio(dir / "good.wav", 4000);
    const std::string good = bytes(dir / "good.wav");
    writeBytes(dir / "empty.wav", "");
    writeBytes(dir / "header-cut.wav", good.substr(0, 20));
    std::string corrupt = good;
    for (std::size_t k = 4; k < 44; k += 3)
        corrupt[k] = static_cast<char>(0xff);  // chunk sizes and fields
    writeBytes(dir / "corrupt.wav", corrupt);
    writeBytes(dir / "text.flac", "this is not audio at all\n");
    writeAudio(dir / "mono.wav", 4000, 1);
    writeAudio(dir / "old.wav", 10, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 9);  // an earlier output

    struct Case {
        std::string input, className, says;
    } cases[] = {
        {"empty.wav", "+matrix~", "cannot read empty.wav"},
        {"header-cut.wav", "+matrix~", "header-cut.wav"},
        {"corrupt.wav", "+matrix~", "corrupt.wav"},
        {"text.flac", "+matrix~", "cannot read text.flac"},
        {"mono.wav", "+matrix~", "1 channel"},  // the class takes two
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto before = contents(dir);
        const Outcome r = runPlusfx({"-c", c.className, c.input, "-o", "old.wav"}, dir);
        expectOneLine(r, c.says);
        EXPECT_EQ(changes(before, contents(dir)), "");
    }
}

TEST_F(Files, MislabelledInputsRenderByTheirContent) {
    // An AIFF file and a FLAC file named .wav, and a WAV file named .aiff:
    // each renders as the correctly named file does.
    writeAudio(dir / "right.aiff", 3000, 2, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 3);
    fs::copy_file(dir / "right.aiff", dir / "aiff.wav");
    writeAudio(dir / "right.flac", 3000, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 4);
    fs::copy_file(dir / "right.flac", dir / "flac.wav");
    writeAudio(dir / "right.wav", 3000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 5);
    fs::copy_file(dir / "right.wav", dir / "wav.aiff");
    for (auto [right, wrong] :
         {std::pair{"right.aiff", "aiff.wav"}, std::pair{"right.flac", "flac.wav"},
          std::pair{"right.wav", "wav.aiff"}}) {
        SCOPED_TRACE(wrong);
        const std::string input = bytes(dir / wrong);
        const Outcome a = runPlusfx({"-c", "+matrix~", right, "-o", "a.w64", "-f", "double"}, dir);
        const Outcome b = runPlusfx({"-c", "+matrix~", wrong, "-o", "b.w64", "-f", "double"}, dir);
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_TRUE(bytes(dir / "a.w64") == bytes(dir / "b.w64"));
        EXPECT_TRUE(bytes(dir / wrong) == input);
    }
}

// ---------------------------------------------------------------------------
// Outputs.

TEST_F(Files, OutputsThatCannotBeWritten) {
    writeAudio(dir / "in.wav", 4000);
    const std::string input = bytes(dir / "in.wav");
    fs::create_symlink("in.wav", dir / "link.wav");
    fs::create_hard_link(dir / "in.wav", dir / "hard.wav");
    fs::create_directory(dir / "sub");
    fs::create_symlink("../in.wav", dir / "sub" / "up.wav");

    struct Case {
        std::string output, says;
    } cases[] = {
        {"link.wav", "is the input file"},  // a symbolic link to the input
        {"hard.wav", "is the input file"},  // a second name of the input
        {"sub/up.wav", "is the input file"},  // a link in another folder
        {"sub", "is a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto before = contents(dir);
        expectOneLine(runPlusfx({"-c", "+matrix~", "in.wav", "-o", c.output}, dir), c.says);
        EXPECT_EQ(changes(before, contents(dir)), "");
        EXPECT_EQ(contents(dir / "sub").size(), 1u);
        EXPECT_TRUE(bytes(dir / "in.wav") == input);
    }

    std::string why;
    const auto ro = mountSmall("ro", 1024, true, why);
    if (!ro) GTEST_SKIP() << "no read-only file system for the last case: " << why;
    expectOneLine(runPlusfx({"-c", "+matrix~", "in.wav", "-o", (*ro / "out.wav").string()}, dir),
                  "cannot write " + (*ro / "out.wav").string());
    EXPECT_TRUE(fs::is_empty(*ro));
    EXPECT_TRUE(bytes(dir / "in.wav") == input);
}

// Fills the file system at `at` up to `room` bytes left.
void fillUpTo(const fs::path& at, std::uintmax_t room) {
    {
        std::ofstream filler(at / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    fs::resize_file(at / "filler",
                    fs::file_size(at / "filler") -
                        std::min<std::uintmax_t>(room, fs::file_size(at / "filler")));
}

TEST_F(Files, FullDiskMidRenderLeavesNoPartialOutput) {
    std::string why;
    const auto disk = mountSmall("disk", 1024, false, why);
    if (!disk) GTEST_SKIP() << "no small file system can be mounted here: " << why;
    // About 3 MB of output into a 1 MiB file system, over an earlier output.
    writeAudio(dir / "in.wav", 200000, 2, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
    const std::string input = bytes(dir / "in.wav");
    writeAudio(*disk / "out.wav", 1000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 7);
    const auto before = contents(*disk);
    const std::string out = (*disk / "out.wav").string();
    expectOneLine(runPlusfx({"-c", "+matrix~", "in.wav", "-o", out}, dir), "cannot write " + out);
    EXPECT_EQ(changes(before, contents(*disk)), "");
    EXPECT_TRUE(bytes(dir / "in.wav") == input);

    // A file system full before the render starts: the same.
    fillUpTo(*disk, 0);
    const auto full = contents(*disk);
    writeAudio(dir / "small.wav", 100);
    expectOneLine(runPlusfx({"-c", "+matrix~", "small.wav", "-o", out}, dir),
                  "cannot write " + out);
    EXPECT_EQ(changes(full, contents(*disk)), "");
}

// ---------------------------------------------------------------------------
// Interrupts.

// Waits, as long as it takes, until a render's temporary file appears in
// the folder; false when the process ends first.
bool underWay(const fs::path& folder, pid_t pid) {
    for (;;) {
        std::error_code ec;
        for (auto e = fs::directory_iterator(folder, ec); !ec && e != fs::directory_iterator();
             e.increment(ec))
            if (e->path().filename().string().find(".plusfx-") != std::string::npos) return true;
        if (harness::hasEnded(pid)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(Files, InterruptKeepsTheEarlierOutputAndTheInput) {
    writeAudio(dir / "whole.wav", 60000);
    const std::string whole = bytes(dir / "whole.wav");
    writeAudio(dir / "out.wav", 100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8);  // an earlier render
    writeBytes(dir / "p.png", "an earlier picture");
    writeBytes(dir / "p.csv", "its table");
    const auto before = contents(dir);
    // Every signal that ends a process by default and comes from outside it,
    // for the render; the usual two for the plot.
    const std::vector<int> ending = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                     SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                                     SIGPWR,  SIGXCPU, SIGRTMIN,  SIGRTMAX};
    struct Case {
        std::vector<std::string> args;
        bool staging;  // a temporary file shows that the command is under way
        std::vector<int> signals;
    } cases[] = {
        {{"render", "-c", "+matrix~", "in.wav", "-o", "out.wav"}, true, ending},
        {{"plot", "-c", "+matrix~", "in.wav", "-o", "p.png", "--data", "p.csv"},
         false,
         {SIGINT, SIGTERM}},
    };
    for (const auto& c : cases)
        for (int signal : c.signals) {
            SCOPED_TRACE(c.args[0] + " " + std::to_string(signal));
            // The input comes through a pipe held open, so the command is
            // still waiting for audio when the signal arrives; the signal
            // ends it all the same, as it would one fed by a stalled program.
            ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0600), 0);
            Launch how;
            how.render = false;
            const Child child = start(c.args, dir, how);
            const int pipe = open((dir / "in.wav").c_str(), O_WRONLY);
            ASSERT_GE(pipe, 0);
            ASSERT_EQ(write(pipe, whole.data(), whole.size() / 2),
                      static_cast<ssize_t>(whole.size() / 2));
            if (c.staging) {
                EXPECT_TRUE(underWay(dir, child.pid));
            }
            kill(child.pid, signal);
            // The pipe stays open until the command has ended: one that waits
            // on for input after the signal never ends.
            const Outcome r = finish(child);
            close(pipe);
            fs::remove(dir / "in.wav");
            expectOneLine(r, "interrupted", 128 + signal);
            EXPECT_EQ(changes(before, contents(dir)), "");
        }
}

TEST_F(Files, InterruptedBatchLeavesOnlyWholeOutputs) {
    // Four inputs on four workers; one of them a pipe that never ends, so the
    // batch is under way when the signal arrives. Each output is either
    // absent or exactly what an uninterrupted render gives.
    fs::create_directory(dir / "in");
    for (const char* name : {"f0.wav", "f1.wav", "f2.wav"})
        writeAudio(dir / "in" / name, 300000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, name[1]);
    ASSERT_EQ(
        runPlusfx({"-c", "+matrix~", "in/f0.wav", "in/f1.wav", "in/f2.wav", "-d", "clean"}, dir)
            .status,
        0);
    const auto clean = contents(dir / "clean");
    writeAudio(dir / "stalled.wav", 1000);
    const std::string stalled = bytes(dir / "stalled.wav");
    ASSERT_EQ(mkfifo((dir / "in" / "f3.wav").c_str(), 0600), 0);

    const Child child = start({"-c", "+matrix~", "in/f0.wav", "in/f1.wav", "in/f2.wav", "in/f3.wav",
                               "-d", "out", "-j", "4"},
                              dir);
    const int pipe = open((dir / "in" / "f3.wav").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    ASSERT_EQ(write(pipe, stalled.data(), stalled.size() / 2),
              static_cast<ssize_t>(stalled.size() / 2));
    EXPECT_TRUE(underWay(dir / "out", child.pid));
    kill(child.pid, SIGINT);
    // As above: the pipe stays open until the batch has ended.
    const Outcome r = finish(child);
    close(pipe);
    expectOneLine(r, "interrupted", 128 + SIGINT);
    for (const auto& [name, content] : contents(dir / "out")) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(clean.count(name)) << "an output that is not a whole render";
        EXPECT_TRUE(content == clean.at(name)) << "a partial output";
    }
}

// ---------------------------------------------------------------------------
// Hostile use: what a file, an option or the surroundings hold may make a
// render fail, each with one line and nothing left behind, but never end the
// process, hang it, or lose a render.

// An AIFF file whose sample rate (an 80-bit float in its COMM chunk) is set
// to the given ten bytes.
void writeAiffRate(const fs::path& path, const std::string& rate) {
    writeAudio(path, 1000, 2, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2);
    std::string b = bytes(path);
    const auto comm = b.find("COMM");
    ASSERT_NE(comm, std::string::npos);
    b.replace(comm + 16, 10, rate);
    writeBytes(path, b);
}

// A run the command refuses: the arguments after "render" (or, when the
// first is "-", after the program's name), a piece of the one line it gives,
// and its exit status.
struct Refusal {
    std::vector<std::string> args;
    std::string says;
    int status;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << testing::PrintToString(r.args); }

std::vector<Refusal> refusals() {
    const std::string bundle = std::string(PLUSFX_BUNDLE_DIR) + "/+matrix~.so";
    const std::string longName(251, 'a');
    return {
        // Sample rates the host does not run at, from the file or asked for.
        {{"-c", "+matrix~", "radio.wav", "-o", "out.wav"},
         "radio.wav: the classes run at 1000 to 10000000 Hz, not 16000000 Hz",
         1},
        {{"-c", "+matrix~", "slow.wav", "-o", "out.wav"},
         "slow.wav: the classes run at 1000 to 10000000 Hz, not 999 Hz",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-j", "1.5"},
         "--jobs: '1.5' is not a whole number from 1 to 1024",
         2},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-j", "0"}, "is not a whole number", 2},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-j", "2000"}, "is not a whole number", 2},
        {{"-c", "+matrix~", "nan.aiff", "-o", "out.wav"},
         "nan.aiff has a sample rate that is not a finite number",
         1},
        {{"-c", "+matrix~", "inf.aiff", "-o", "out.wav"},
         "inf.aiff has a sample rate that is not a finite number",
         1},
        {{"-c", "+tapewarp~", "in.wav", "-o", "out.wav", "--at", "0 rebuild rate=5e-324"},
         "the classes run at 1000",
         1},
        {{"-c", "+tapewarp~", "in.wav", "-o", "out.wav", "--at", "0 rebuild rate=1e-300"},
         "the classes run at 1000",
         1},
        {{"-c", "+tapewarp~", "in.wav", "-o", "out.wav", "-m", "octave 1", "--at",
          "0 rebuild rate=1e-10"},
         "the classes run at 1000",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--at", "0 rebuild rate=999.5"},
         "not 999.5 Hz",
         1},
        {{"-c", "+matrix~", "-o", "out.wav", "--rate", "999"},
         "'999' is not a whole number from 1000",
         2},
        // Cut short.
        {{"-c", "+matrix~", "cut.aiff", "-o", "out.wav"}, "cut.aiff is truncated", 1},
        {{"-c", "+matrix~", "cut.au", "-o", "out.wav"}, "cut.au is truncated", 1},
        {{"-c", "+matrix~", "cut.w64", "-o", "out.wav"}, "cut.w64 is truncated", 1},
        {{"-c", "+matrix~", "cut.rf64", "-o", "out.wav"}, "cut.rf64 is truncated", 1},
        // Score and block files.
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-s", "/dev/zero"},
         "/dev/zero is not a regular file",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--block-file", "/dev/zero"},
         "not a regular file",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-s", "big/huge.txt"},
         "huge.txt is larger than 16 MiB",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-s", "."}, ". is a folder", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-s", "nul.txt"},
         "nul.txt:1: '1\\x002' is not a number",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-s", "none.txt"},
         "cannot read none.txt: No such file or directory",
         1},
        // The system's reason.
        {{"-c", "+matrix~", "in.wav", "-d", "blocker/sub"},
         "cannot make the folder blocker/sub: Not a directory",
         1},
        // Classes, by either name.
        {{"-c", "nosuch", "in.wav", "-o", "out.wav"}, "neither", 1},
        {{"-c", "nosuch", "in.wav", "-o", "out.wav"}, "+nosuch~.so", 1},
        // Memory: 16 instances of the delay hold more than 64 MiB.
        {{"-c", "+tapewarp~", "many.wav", "-o", "out.wav", "--max-memory", "64M"},
         "more than the --max-memory limit of 64.0 MiB",
         1},
        {{"-c", "+tapewarp~", "many.wav", "-o", "out.wav", "--max-memory", "lots"},
         "'lots' is not a size",
         2},
        // A malformed command line.
        {{"-", "bogus"}, "'bogus' is not a command", 2},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-d", "outs"},
         "give -o or --out-dir, not both",
         2},
        {{"in.wav", "-o", "out.wav"}, "name a class with --class", 2},
        {{"-c", "+matrix~", "--bundle", bundle, "in.wav", "-o", "out.wav"}, "not both", 2},
        {{"-c", "+matrix~", "in.wav", "many.wav"}, "give --out-dir", 2},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--before", "rebuild"},
         "--before takes no rebuild",
         2},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--rate", "48000"},
         "--rate sets the rate",
         2},
        // No output replaces a file the command reads, or another output.
        {{"-c", "+matrix~", "in.wav", "-o", "o2.wav", "--stats-json", "in.wav"},
         "in.wav is the input file",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "o2.wav", "--stats-json", "to-input.json"},
         "is the input file",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "o2.wav", "--stats-json", "o2.wav"},
         "named for two outputs",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "o2.wav", "-s", "auto.txt", "--stats-json", "auto.txt"},
         "is the score",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "blocks.txt", "--block-file", "blocks.txt"},
         "is the block file",
         1},
        {{"-c", "+matrix~", "in.wav", "-d", "."}, "./in.wav is the input file in.wav", 1},
        {{"-c", "+matrix~", "in.wav", "-d", "fresh", "--stats-json", "in.wav"},
         "is the input file",
         1},  // no folder made
        {{"-", "plot", "-c", "+compand~", "-o", "p.png", "-s", "auto.txt", "--data", "auto.txt"},
         "is the score",
         1},
        {{"-", "plot", "-c", "+matrix~", "in.wav", "-o", "p.png", "--data", "to-input.json"},
         "is the input file",
         1},
        {{"--bundle", bundle, "in.wav", "-o", "o2.wav", "--stats-json", bundle},
         "is the bundle",
         1},
        {{"-c", "matrix", "--bundles", PLUSFX_BUNDLE_DIR, "in.wav", "--stats-json", bundle},
         "is the bundle",
         1},
        {{"-c", "+matrix~", "links/loop", "-o", "out.wav"},
         "cannot read links/loop: Too many levels of symbolic links",
         1},
        // Empty names.
        {{"-c", "+matrix~", "in.wav", "-o", ""}, "--output: an empty name", 2},
        {{"-c", "+matrix~", "in.wav", "-d", ""}, "--out-dir: an empty name", 2},
        {{"-c", "+matrix~", "in.wav", "-o", "o2.wav", "--stats-json", ""},
         "--stats-json: an empty name",
         2},
        {{"-", "plot", "-c", "+compand~", "-o", "p.png", "--data", ""}, "--data: an empty name", 2},
        // Paths the file system refuses to look at.
        {{"-c", longName, "in.wav", "-o", "out.wav"}, "File name too long", 1},
        {{"-c", "matrix", "--bundles", "links/loop", "in.wav", "-o", "out.wav"}, "links/loop", 1},
        {{"-", "plot", "-c", "matrix", "--bundles", "links/loop", "-o", "p.png"}, "links/loop", 1},
        {{"-", "info", "--bundles", "links/loop"}, "cannot list links/loop", 1},
        {{"-", "info", "--bundles", "links"}, "links holds no class bundles", 1},
        {{"-", "info", longName}, "File name too long", 1},
        // Wording.
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--max-memory", "1.5"},
         "'1.5' is not a whole number of bytes",
         2},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--max-memory", "12345678901234567890123"},
         "more memory than any machine has",
         2},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-n", "2="},
         "'2=' has no value after '='",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-s", "long.txt"},
         "(5000000 characters)",
         1},
        // Classes, settings and bundles.
        {{"-c", "+nope~", "in.wav", "-o", "out.wav"}, "unknown class '+nope~'", 1},
        {{"-c", "+compand~", "in.wav", "-o", "out.wav", "--set", "thresh=-20"},
         "has no setting 'thresh' (its settings: ratio, threshold, attack",
         1},
        {{"-c", "+compand~", "in.wav", "-o", "out.wav", "--set", "ratio"},
         "expected NAME=VALUE",
         1},
        {{"-c", "+compand~", "in.wav", "-o", "out.wav", "--set", "ratio=x"},
         "'x' is not a number",
         1},
        {{"-c", "../bundles/+matrix~", "in.wav", "-o", "out.wav"}, "is not a class name", 1},
        {{"--bundle", "nothing.so", "in.wav", "-o", "out.wav"}, "no bundle at nothing.so", 1},
        // Inputs and outputs.
        {{"-c", "+matrix~", "missing.wav", "-o", "out.wav"}, "cannot read missing.wav", 1},
        {{"-c", "+matrix~", "garbage.wav", "-o", "out.wav"}, "cannot read garbage.wav", 1},
        {{"-c", "+matrix~", "short.wav", "-o", "out.wav"}, "short.wav is truncated", 1},
        {{"-c", "+matrix~", "three.wav", "-o", "out.wav"},
         "3 channels, not a multiple of the 2",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "folder"}, "folder is a folder", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "in.wav"}, "in.wav is the input file", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "./in.wav"}, "is the input file", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "nowhere/out.wav"}, "cannot write nowhere/out.wav", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.mp9"}, "cannot tell the file type of out.mp9", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.flac", "-f", "float"},
         "cannot hold float samples",
         1},
        // Actions.
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-m", "ft2 abc"},
         "'abc' is not a number",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-m", "ft2 nan"},
         "'nan' is not a number",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-n", "2=-inf"},
         "'-inf' is not a number",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--at", "10 ft2 1e999"},
         "'1e999' is not a number",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-m", "bogus 1"},
         "does not understand 'bogus'",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-m", "ft2"},
         "'ft2' takes 1 number, not 0",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-m", "clear 1"},
         "'clear' takes no numbers",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-m", "dsp64"},
         "is sent by the host only",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-n", "5=1"}, "has no inlet 5", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--at", "soon ft2 1"},
         "'soon' is not a sample offset",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--at", "9 rebuild chain=fast"},
         "chain must be 64 or older",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--at", "9 rebuild rate=0"},
         "the classes run at 1000 to 10000000 Hz, not 0 Hz",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-s", "bad-score.txt"},
         "bad-score.txt:3: 'soon'",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-s", "no-score.txt"},
         "cannot read no-score.txt",
         1},
        // Block lengths and options.
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-b", "0"}, "block length '0'", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--block=-64"}, "block length '-64'", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-b", "1048577"},
         "block length '1048577'",
         1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-b", "64.5"}, "block length '64.5'", 1},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "-b", "64,x"}, "block length 'x'", 1},
        {{"-c", "+matrix~", "-o", "out.wav", "--rate", "inf"}, "'inf' is not a number", 2},
        {{"-c", "+matrix~", "in.wav", "-o", "out.wav", "--chain", "32"}, "--chain", 2},
    };
}

// The files the refused runs read: hostile inputs, lists and links.
class Refusals : public Files, public testing::WithParamInterface<Refusal> {
protected:
    void SetUp() override {
        Files::SetUp();
        writeAudio(dir / "in.wav", 4000);
        writeAudio(dir / "radio.wav", 1000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, 16000000);
        writeAudio(dir / "slow.wav", 1000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, 999);
        writeAiffRate(dir / "nan.aiff", std::string("\x7f\xff\xc0\0\0\0\0\0\0\0", 10));
        writeAiffRate(dir / "inf.aiff", std::string("\x7f\xff\x80\0\0\0\0\0\0\0", 10));
        // Containers whose header states the audio's length, cut in half.
        for (const auto& [name, format] :
             {std::pair{"cut.aiff", SF_FORMAT_AIFF}, std::pair{"cut.au", SF_FORMAT_AU},
              std::pair{"cut.w64", SF_FORMAT_W64}, std::pair{"cut.rf64", SF_FORMAT_RF64}}) {
            writeAudio(dir / name, 8000, 2, format | SF_FORMAT_PCM_24, 4);
            fs::resize_file(dir / name, fs::file_size(dir / name) / 2);
        }
        writeBytes(dir / "nul.txt", std::string("0 ft2 1\0"
                                                "2\n",
                                                10));
        // In a folder of its own, which the listings below do not read.
        fs::create_directory(dir / "big");
        writeBytes(dir / "big" / "huge.txt", "");
        fs::resize_file(dir / "big" / "huge.txt", (16 << 20) + 1);
        writeBytes(dir / "blocker", "a file where a folder is asked for");
        writeAudio(dir / "many.wav", 100, 16);
        writeBytes(dir / "auto.txt", "0 clear\n");
        writeBytes(dir / "blocks.txt", "64\n");
        writeBytes(dir / "long.txt", "0 " + std::string(5000000, 'x') + "\n");
        fs::create_symlink("in.wav", dir / "to-input.json");
        fs::create_directory(dir / "links");
        fs::create_symlink("loop", dir / "links" / "loop");
        writeAudio(dir / "three.wav", 100, 3);
        writeAudio(dir / "short.wav", 1000, 2, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
        fs::resize_file(dir / "short.wav", fs::file_size(dir / "short.wav") / 2);
        writeBytes(dir / "garbage.wav", "RIFF but not really a wave file");
        writeBytes(dir / "bad-score.txt", "# fine\n0 ft2 1\nsoon ft2 2\n");
        fs::create_directory(dir / "folder");
    }
};

// Each gives one line and its exit status, and leaves every file as it was.
TEST_P(Refusals, GiveOneLineAndLeaveEveryFileAsItWas) {
    const Refusal& c = GetParam();
    const auto before = contents(dir);
    const bool command = c.args.front() == "-";
    const std::vector<std::string> args(c.args.begin() + (command ? 1 : 0), c.args.end());
    Launch how;
    how.render = !command;
    const Outcome r = runPlusfx(args, dir, how);
    expectOneLine(r, c.says, c.status);
    EXPECT_LT(r.err.size(), 400u);
    EXPECT_EQ(changes(before, contents(dir)), "");
}

INSTANTIATE_TEST_SUITE_P(Files, Refusals, testing::ValuesIn(refusals()));

TEST_F(Files, ABatchOutlivesARefusedRate) {
    fs::create_directory(dir / "in");
    writeAudio(dir / "in" / "a.wav", 3000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1);
    writeAudio(dir / "in" / "radio.wav", 1000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 16000000);
    writeAudio(dir / "in" / "b.wav", 3000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3);
    const Outcome r =
        runPlusfx({"-c", "+tapewarp~", "in/a.wav", "in/radio.wav", "in/b.wav", "-d", "out"}, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto lines = r.errLines();
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_NE(lines[0].find("radio.wav: the classes run at 1000 to 10000000 Hz, not 16000000 Hz"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "plusfx: 1 of 3 files failed");
    std::vector<std::string> names;
    for (const auto& [name, content] : contents(dir / "out")) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "b.wav"}));
}

TEST_F(Files, NoAcceptedRateMakesTheDelaySpin) {
    // The most wrap passes a sample can take: the shortest loop and the
    // fastest heads, at the lowest rate, after the highest rate left the
    // heads' phase a long loop away. The CPU limit of every run ends a spin.
    writeAudio(dir / "in.wav", 20000, 1);
    const Outcome r = runPlusfx({"-c",
                                 "+tapewarp~",
                                 "in.wav",
                                 "-o",
                                 "out.wav",
                                 "-m",
                                 "time 5000",
                                 "-m",
                                 "loopDepth 100",
                                 "-m",
                                 "octave 3",
                                 "-m",
                                 "pitchFactor 34",
                                 "--at",
                                 "0 rebuild rate=10000000",
                                 "--at",
                                 "8000 rebuild rate=1000",
                                 "--at",
                                 "8000 time 1",
                                 "--at",
                                 "8000 loopDepth 10"},
                                dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out.wav"));
}

TEST_F(Files, AClosedStandardErrorLosesNoRender) {
    // A batch whose messages go to a pipe nobody reads any more (as with
    // "2>&1 | head -1"): the good files render, nothing is left behind.
    fs::create_directory(dir / "in");
    writeAudio(dir / "in" / "a.wav", 3000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1);
    writeBytes(dir / "in" / "bad.wav", "not audio");
    writeAudio(dir / "in" / "b.wav", 3000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3);
    const std::vector<std::string> args{"-c",       "+matrix~", "in/a.wav", "in/bad.wav",
                                        "in/b.wav", "-j",       "1"};
    ASSERT_EQ(runPlusfx(
                  [&] {
                      auto a = args;
                      a.insert(a.end(), {"-d", "clean"});
                      return a;
                  }(),
                  dir)
                  .status,
              1);
    auto unread = args;
    unread.insert(unread.end(), {"-d", "out"});
    Launch how;
    how.unreadErr = true;
    const Outcome r = runPlusfx(unread, dir, how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(changes(contents(dir / "clean"), contents(dir / "out")), "");
}

TEST_F(Files, NotANumberIsSilenceInIntegerFormats) {
    // Frames: finite, not-a-number, infinite, finite. Through the matrix a
    // not-a-number stays one; integer outputs hold 0 for it, an infinity at
    // full scale.
    const double nan = std::nan(""), inf = INFINITY;
    const std::vector<double> frames{0.5, 0.25, nan, 0.25, inf, 0.0, -0.5, 0.25};
    harness::writeAudio(dir / "in.wav", frames, 2);
    for (const auto& [out, format] : {std::pair{"out.wav", "pcm16"}, std::pair{"out.aiff", "pcm24"},
                                      std::pair{"out.au", "pcm32"}, std::pair{"out.flac", "pcm16"},
                                      std::pair{"out24.flac", "pcm24"}}) {
        SCOPED_TRACE(out);
        const Outcome r = runPlusfx({"-c", "+matrix~", "in.wav", "-o", out, "-f", format}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        SF_INFO got{};
        SNDFILE* g = sf_open((dir / out).c_str(), SFM_READ, &got);
        ASSERT_NE(g, nullptr);
        std::vector<double> y(8);
        ASSERT_EQ(sf_readf_double(g, y.data(), 4), 4);
        sf_close(g);
        EXPECT_GT(y[0], 0.3);  // mid of 0.5 and 0.25
        EXPECT_EQ(y[2], 0.0);  // not a number: silence, not a full-scale click
        EXPECT_EQ(y[3], 0.0);
        EXPECT_GT(y[4], 0.99);  // an infinity: full scale
        EXPECT_LT(y[6], -0.1);
    }
}

TEST_F(Files, OutputNamesUpToTheLongestGetATemporary) {
    writeAudio(dir / "in.wav", 2000);
    const long longest = pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 20);
    // ASCII, and a name of two-byte characters cut inside one for the temporary.
    std::string twoByte;
    while (twoByte.size() + 2 + 4 <= static_cast<std::size_t>(longest)) twoByte += "\xc3\xa9";
    for (const std::string& name :
         {std::string(static_cast<std::size_t>(longest) - 4, 'a') + ".wav", twoByte + ".wav"}) {
        SCOPED_TRACE(name.size());
        const Outcome r = runPlusfx({"-c", "+matrix~", "in.wav", "-o", name}, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(dir / name));
        EXPECT_EQ(contents(dir).size(), 2u);  // the input and the output, no temporary
        fs::remove(dir / name);
    }
    // The statistics, a picture and its table alike.
    const std::string stem(static_cast<std::size_t>(longest) - 5, 'b');
    const std::vector<std::string> others[] = {
        {"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", stem + ".json"},
        {"plot", "-c", "+compand~", "-k", "step", "-o", stem + ".png", "--data", stem + ".csv"},
    };
    for (const auto& args : others) {
        SCOPED_TRACE(args[0]);
        Launch how;
        how.render = false;
        const Outcome r = runPlusfx(args, dir, how);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto& [file, content] : contents(dir))
            EXPECT_EQ(file.find(".plusfx-"), std::string::npos) << file;
        EXPECT_TRUE(fs::exists(dir / (stem + (args[0] == "plot" ? ".png" : ".json"))));
    }
}

TEST_F(Files, ASignalAfterTheLastRenameIsSuccess) {
    writeAudio(dir / "in.wav", 2000);
    writeAudio(dir / "out.wav", 10, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 9);
    Launch how;
    how.before = [] {
        setenv("LD_PRELOAD", PLUSFX_SIGNAL_AFTER_RENAME, 1);
        // The preloaded library comes before the sanitizer's runtime.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    };
    const Outcome r = runPlusfx({"-c", "+matrix~", "in.wav", "-o", "out.wav"}, dir, how);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Outcome clean = runPlusfx({"-c", "+matrix~", "in.wav", "-o", "clean.wav"}, dir);
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_TRUE(bytes(dir / "out.wav") == bytes(dir / "clean.wav"));
}

TEST_F(Files, AReplacedOutputKeepsItsModeAndOwner) {
    writeAudio(dir / "in.wav", 2000);
    writeAudio(dir / "out.wav", 10, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 9);
    const std::string old = bytes(dir / "out.wav");
    fs::create_hard_link(dir / "out.wav", dir / "link.wav");
    ASSERT_EQ(chmod((dir / "out.wav").c_str(), 0640), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / "out.wav").c_str(), 4242, 4343), 0);
    }
    const Outcome r = runPlusfx({"-c", "+matrix~", "in.wav", "-o", "out.wav"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((dir / "out.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
    // A new file: the other name of the old one keeps the old content.
    EXPECT_TRUE(bytes(dir / "link.wav") == old);
    EXPECT_FALSE(bytes(dir / "out.wav") == old);
}

TEST_F(Files, RunningOutOfMemoryIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "AddressSanitizer's operator new ends the process where it would throw std::bad_alloc";
#endif
    // 64 channels through the matrix in blocks of 2^20 samples: over a GiB,
    // in an address space of one GiB; the estimate let through.
    writeAudio(dir / "wide.wav", 100, 64);
    Launch how;
    how.before = [] {
        const rlimit space{1u << 30, 1u << 30};
        setrlimit(RLIMIT_AS, &space);
    };
    const Outcome r = runPlusfx(
        {"-c", "+matrix~", "wide.wav", "-o", "out.wav", "-b", "1048576", "--max-memory", "1T"}, dir,
        how);
    expectOneLine(r, "wide.wav: out of memory; render fewer files at once");
    EXPECT_EQ(contents(dir).size(), 1u);
}

TEST_F(Files, BatchRendersShareTheMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory alone takes most of the limit, which bounds "
                    "the process";
#endif
    // Two stereo files through the delay hold about 45 MiB each: under a
    // 60 MiB limit the second waits for the first, and both render.
    fs::create_directory(dir / "in");
    writeAudio(dir / "in" / "a.wav", 3000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1);
    writeAudio(dir / "in" / "b.wav", 3000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2);
    const Outcome r = runPlusfx(
        {"-c", "+tapewarp~", "in/a.wav", "in/b.wav", "-d", "out", "-j", "2", "--max-memory", "60M"},
        dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents(dir / "out").size(), 2u);
}

TEST_F(Files, ARenderTooLargeForTheMachineIsRefusedBeforeItStarts) {
    // 1024 channels in blocks of 2^20 samples: tens of GiB.
    std::ifstream meminfo("/proc/meminfo");
    long long kib = -1;
    for (std::string line; std::getline(meminfo, line);)
        if (line.starts_with("MemAvailable:")) kib = std::atoll(line.c_str() + 13);
    if (kib < 0) GTEST_SKIP() << "no MemAvailable in /proc/meminfo";
    if (kib > (40ll << 20)) GTEST_SKIP() << "this machine has more than 40 GiB available";
    writeAudio(dir / "wide.wav", 10, 1024);
    const Outcome r =
        runPlusfx({"-c", "+matrix~", "wide.wav", "-o", "out.wav", "-b", "1048576"}, dir);
    expectOneLine(r, "of memory available (--max-memory sets the limit)");
    EXPECT_NE(r.err.find("wide.wav needs about "), std::string::npos) << r.err;
    EXPECT_EQ(contents(dir).size(), 1u);
}

// ---------------------------------------------------------------------------
// Every file the command writes is staged alike: complete or absent, and
// what it replaces is kept whole until then, with its mode.

// The writers of the command, each with the files it replaces.
struct Writer {
    std::vector<std::string> args;  // the first is the command
    std::vector<std::string> outputs;
};

const Writer writers[] = {
    {{"plot", "-c", "+compand~", "-k", "step", "-o", "p.png"}, {"p.png"}},
    {{"plot", "-c", "+compand~", "-k", "step", "-o", "p.svg"}, {"p.svg"}},
    {{"plot", "-c", "+compand~", "-k", "step", "-o", "p.pdf", "--data", "p.csv"},
     {"p.pdf", "p.csv"}},
    {{"render", "-c", "+matrix~", "IN", "-o", "o.wav", "--stats-json", "s.json"},
     {"o.wav", "s.json"}},
};

std::vector<std::string> inFolder(std::vector<std::string> args, const fs::path& folder,
                                  const fs::path& input) {
    for (std::size_t k = 1; k < args.size(); ++k)
        if (args[k] == "IN")
            args[k] = input.string();
        else if (args[k - 1] == "-o" || args[k - 1] == "--data" || args[k - 1] == "--stats-json")
            args[k] = (folder / args[k]).string();
    return args;
}

TEST_F(Files, AFullDiskKeepsEveryEarlierFileWhole) {
    writeAudio(dir / "in.wav", 48000);
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.args[0] + " " + w.outputs[0]);
        std::string why;
        const auto disk = mountSmall("disk-" + w.outputs[0], 512, false, why);
        if (!disk) GTEST_SKIP() << "no small file system can be mounted here: " << why;
        for (const auto& name : w.outputs) writeBytes(*disk / name, "the earlier " + name);
        fillUpTo(*disk, 2048);
        const auto before = contents(*disk);
        Launch how;
        how.render = false;
        const Outcome r = runPlusfx(inFolder(w.args, *disk, dir / "in.wav"), dir, how);
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_FALSE(r.errLines().empty());
        for (const auto& line : r.errLines())  // the render's, and the statistics' after it
            EXPECT_TRUE(line.starts_with("plusfx: cannot write " + disk->string())) << line;
        // Both files of a picture and its table, or neither.
        EXPECT_EQ(changes(before, contents(*disk)), "");
    }
}

TEST_F(Files, AReplacedFileKeepsItsMode) {
    writeAudio(dir / "in.wav", 4800);
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.args[0] + " " + w.outputs[0]);
        for (const auto& name : w.outputs) {
            writeBytes(dir / name, "earlier");
            ASSERT_EQ(chmod((dir / name).c_str(), 0600), 0);
        }
        Launch how;
        how.render = false;
        const Outcome r = runPlusfx(inFolder(w.args, dir, dir / "in.wav"), dir, how);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& name : w.outputs) {
            struct stat st {};
            ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
            EXPECT_NE(bytes(dir / name), "earlier") << name;
        }
    }
}

TEST_F(Files, AnOutputStandardOutputCannotTakeIsAFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    writeAudio(dir / "in.wav", 4800);
    const std::vector<std::string> cases[] = {
        {"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats"},
        {"info", "+matrix~"},
        {"info"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Launch how;
        how.render = false;
        how.out = "/dev/full";
        expectOneLine(runPlusfx(args, dir, how),
                      "cannot write to standard output: No space left on device");
    }
}

// ---------------------------------------------------------------------------
// The memory limit bounds the whole process: its peak resident set, as the
// system counts it, stays under --max-memory whether the command renders or
// refuses.

TEST_F(Files, PeakMemoryStaysUnderTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are not the command's";
#endif
    writeAudio(dir / "wide.wav", 4800, 256);
    std::string score;
    while (score.size() < (4u << 20)) score += "0 clear\n";
    writeBytes(dir / "long-score.txt", score);
    fs::create_directory(dir / "many");
    std::vector<std::string> batch{"-c", "+matrix~", "-d",           "out",
                                   "-j", "32",       "--max-memory", "60M"};
    for (int k = 0; k < 64; ++k) {
        const std::string name = "many/f" + std::to_string(k) + ".wav";
        writeAudio(dir / name, 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, static_cast<unsigned>(k));
        batch.push_back(name);
    }
    struct Case {
        std::vector<std::string> args;
        long limitMib;
    } cases[] = {
        // The meters of 128 channel groups hold far more than the limit.
        {{"-c", "+matrix~", "wide.wav", "-o", "o.wav", "--stats", "--max-memory", "200M"}, 200},
        // Half a million actions.
        {{"-c", "+matrix~", "wide.wav", "-o", "o.wav", "-s", "long-score.txt", "--max-memory",
          "40M"},
         40},
        // 64 files on 32 threads.
        {batch, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Outcome r = runPlusfx(c.args, dir);
        EXPECT_TRUE(r.status == 0 || (r.status == 1 && r.errLines().size() == 1)) << r.err;
        EXPECT_LE(r.peakKib, c.limitMib * 1024) << r.err;
    }
}

// ---------------------------------------------------------------------------

TEST_F(Files, CompressedInputsRenderToWav) {
    // Libsndfile reads these containers but the command does not write them:
    // without -o an input renders to STEM-CLASS.wav, with -o to what it names.
    struct Case {
        std::string name;
        int format;
    } cases[] = {
        {"x.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"x.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
        {"x.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SF_INFO info{0, 48000, 2, c.format, 0, 0};
        if (!sf_format_check(&info)) continue;  // this libsndfile cannot write it for the test
        writeAudio(dir / c.name, 48000, 2, c.format);
        const Outcome named = runPlusfx({"-c", "+matrix~", c.name, "-o", "m.wav"}, dir);
        EXPECT_EQ(named.status, 0) << named.err;
        EXPECT_EQ(named.err, "");
        const Outcome unnamed = runPlusfx({"-c", "+matrix~", c.name}, dir);
        EXPECT_EQ(unnamed.status, 0) << unnamed.err;
        EXPECT_EQ(unnamed.err, "");
        EXPECT_TRUE(fs::exists(dir / "x-matrix.wav"));
        EXPECT_TRUE(bytes(dir / "x-matrix.wav") == bytes(dir / "m.wav"));
        fs::remove(dir / "x-matrix.wav");
        fs::remove(dir / "m.wav");
    }
}

TEST_F(Files, FileNamesReachTheTerminalAndTheStatisticsEscaped) {
    // A name with an escape sequence and one that is not UTF-8: each error
    // line shows them as \xNN, and the statistics' JSON stays valid UTF-8.
    for (const std::string& name :
         {std::string("a\x1b[31mred.wav"), std::string("b\xff\xfe.wav")}) {
        SCOPED_TRACE(name.substr(0, 1));
        writeBytes(dir / name, "not audio");
        const Outcome r = runPlusfx({"-c", "+matrix~", name, "-o", "o.wav"}, dir);
        EXPECT_EQ(r.status, 1);
        writeAudio(dir / name, 480);
        const Outcome good =
            runPlusfx({"-c", "+matrix~", name, "-o", "o.wav", "--stats-json", "s.json"}, dir);
        EXPECT_EQ(good.status, 0) << good.err;
        const std::string json = bytes(dir / "s.json");
        for (const std::string& text : {r.err, json}) {
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
            EXPECT_EQ(text.find('\xff'), std::string::npos) << text;
        }
        EXPECT_NE(r.err.find("\\x"), std::string::npos) << r.err;
        EXPECT_TRUE(json.find("\\u001b") != std::string::npos ||
                    json.find("\\ufffd\\ufffd") != std::string::npos)
            << json;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// What is not a regular file is never staged and renamed over: the standard
// streams (by any name), devices and pipes are written in place; a link is
// followed to its file; a write-protected file, a link to nothing, a pipe
// nobody reads are refused; and a failed command keeps what it would have
// replaced.

// A pipe's reader on a thread of its own: everything written to it, once the
// writer has closed it.
struct PipeReader {
    explicit PipeReader(const fs::path& pipe) : fifo(pipe), thread([this] { got = bytes(fifo); }) {}
    // Once the writer has ended: a reader still waiting for one (the pipe
    // was never opened) is let go by a writer that writes nothing.
    std::string wait() {
        if (const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
        thread.join();
        return got;
    }
    fs::path fifo;
    std::string got;
    std::thread thread;
};

TEST_F(Files, OutputsThatAreNoRegularFileAreWrittenInPlace) {
    writeAudio(dir / "in.wav", 4800);
    fs::create_symlink("/dev/stdout", dir / "to-stdout");
    fs::create_symlink("/proc/self/fd/2", dir / "to-stderr");
    fs::create_symlink("/dev/null", dir / "to-null.wav");
    fs::create_symlink("nowhere.json", dir / "dangling.json");
    ASSERT_EQ(mkfifo((dir / "read.fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "unread.fifo").c_str(), 0600), 0);
    writeBytes(dir / "target.json", "earlier");
    fs::create_symlink("target.json", dir / "link.json");
    writeBytes(dir / "locked.json", "earlier");
    ASSERT_EQ(chmod((dir / "locked.json").c_str(), 0444), 0);
    writeBytes(dir / "earlier.json", "earlier");
    // The folder is the ordinary user's to write in; the file is not.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const auto asNobody = [] {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    };

    enum class Where { StandardOutput, StandardError, Fifo, Nowhere, File, Refused };
    struct Case {
        std::vector<std::string> args;
        Where where;
        std::string says;  // the refusal, or the file that gets the JSON
        bool ordinaryUser = false;
    } cases[] = {
        {{"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", "to-stdout"},
         Where::StandardOutput,
         ""},
        {{"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", "/proc/self/fd/1"},
         Where::StandardOutput,
         ""},
        {{"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", "to-stderr"},
         Where::StandardError,
         ""},
        {{"plot", "-c", "+matrix~", "-o", "p.png", "--data", "to-stdout"},
         Where::StandardOutput,
         ""},
        {{"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", "read.fifo"},
         Where::Fifo,
         ""},
        {{"render", "-c", "+matrix~", "in.wav", "-o", "to-null.wav"}, Where::Nowhere, ""},
        {{"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", "link.json"},
         Where::File,
         "target.json"},
        {{"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", "unread.fifo"},
         Where::Refused,
         "nobody reads the pipe"},
        {{"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", "dangling.json"},
         Where::Refused,
         "is a link to nothing"},
        {{"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", "locked.json"},
         Where::Refused,
         "cannot write locked.json: the file is write-protected",
         true},
        {{"render", "-c", "+matrix~", "missing.wav", "-o", "o.wav", "--stats-json", "earlier.json"},
         Where::Refused,
         "no such file"},
        {{"render", "-c", "+matrix~", "in.wav", "-o", "o.wav", "--stats-json", "earlier.json", "-m",
          "nonsense"},
         Where::Refused,
         "nonsense"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        fs::remove(dir / "o.wav");
        fs::remove(dir / "p.png");
        fs::remove(dir / "stdout");
        writeBytes(dir / "stdout", "");
        const auto before = contents(dir);
        std::optional<PipeReader> reader;
        if (c.where == Where::Fifo) reader.emplace(dir / "read.fifo");
        Launch how;
        how.render = false;
        how.out = (dir / "stdout").string();
        if (c.ordinaryUser) how.before = asNobody;
        const Outcome r = runPlusfx(c.args, dir, how);
        const std::string fifo = reader ? reader->wait() : "";
        // Every special name is still what it was.
        EXPECT_TRUE(fs::is_symlink(dir / "to-stdout") && fs::is_symlink(dir / "to-null.wav") &&
                    fs::is_symlink(dir / "link.json") && fs::is_fifo(dir / "read.fifo") &&
                    fs::is_fifo(dir / "unread.fifo") && fs::is_character_file("/dev/null"));
        const std::string json = c.where == Where::StandardOutput  ? bytes(dir / "stdout")
                                 : c.where == Where::StandardError ? r.err
                                 : c.where == Where::Fifo          ? fifo
                                 : c.where == Where::File          ? bytes(dir / c.says)
                                                                   : "";
        if (c.where == Where::Refused) {
            expectOneLine(r, c.says);
            EXPECT_EQ(changes(before, contents(dir)), "");
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.where != Where::Nowhere) {
            EXPECT_TRUE(json.find(c.args[0] == "plot" ? "," : "\"files\"") != std::string::npos)
                << json;
        }
        for (const auto& [name, content] : contents(dir))
            EXPECT_EQ(name.find(".plusfx-"), std::string::npos) << name;
    }
}

TEST_F(Files, StandardInputIsKnownByWhatItIs) {
    writeAudio(dir / "a.wav", 4800);
    writeAudio(dir / "b.wav", 4800, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 7);
    writeBytes(dir / "empty", "");
    writeBytes(dir / "score.txt", "0 ft3 6\n");
    writeBytes(dir / "blocks.txt", "64\n");
    ASSERT_EQ(runPlusfx({"-c", "+matrix~", "b.wav", "-o", "clean-b.wav"}, dir).status, 0);
    ASSERT_EQ(
        runPlusfx({"-c", "+matrix~", "b.wav", "-o", "clean-s.wav", "-s", "score.txt"}, dir).status,
        0);
    struct Case {
        std::vector<std::string> args;
        std::string in;  // what standard input is
        std::string says;  // the refusal, or nothing
        std::string same;  // the output's twin rendered from files
        std::string dash;  // a file named "-" in the folder, with this content
    } cases[] = {
        {{"-", "-o", "a.wav"}, "a.wav", "a.wav is the input file (standard input)", "", ""},
        {{"-", "-o", "o.wav"}, "b.wav", "", "clean-b.wav", ""},
        {{"-", "-o", "o.wav"}, "b.wav", "", "clean-b.wav", "a.wav"},  // not the file "-"
        {{"-", "-o", "o.wav"}, "b.wav", "", "clean-b.wav", "garbage"},
        {{"-", "-o", "-"}, "b.wav", "- is standard input", "", "a.wav"},
        {{"-", "-o", "o.wav"}, "empty", "cannot read standard input: it is empty", "", ""},
        {{"-", "-o", "o.wav"}, "/dev/null", "cannot read standard input", "", ""},
        {{"-"}, "b.wav", "give -o", "", ""},
        {{"b.wav", "-o", "o.wav", "-s", "-"}, "score.txt", "", "clean-s.wav", ""},
        {{"b.wav", "-o", "o.wav", "--block-file", "-"}, "blocks.txt", "", "clean-b.wav", ""},
        {{"-", "-o", "o.wav", "-s", "-"}, "score.txt", "can be read only once", "", ""},
        {{"b.wav", "-o", "o.wav", "-s", "-"}, "empty", "", "clean-b.wav", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " as standard input; " + c.dash);
        fs::remove(dir / "o.wav");
        fs::remove(dir / "-");
        if (!c.dash.empty()) {
            if (c.dash == "garbage")
                writeBytes(dir / "-", "garbage");
            else
                fs::copy_file(dir / c.dash, dir / "-");
        }
        std::vector<std::string> args{"-c", "+matrix~"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto before = contents(dir);
        Launch how;
        how.in = c.in.starts_with("/") ? c.in : (dir / c.in).string();
        const Outcome r = runPlusfx(args, dir, how);
        if (!c.says.empty()) {
            expectOneLine(r, c.says, r.status == 2 ? 2 : 1);
            EXPECT_EQ(changes(before, contents(dir)), "");
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(bytes(dir / "o.wav") == bytes(dir / c.same));
    }
}

// A limit the input's header already shows is passed is refused before any
// sample is rendered: a file-size limit far below the output's size shows
// that nothing was written on the way.
TEST_F(Files, ALimitKnownFromTheHeaderIsCheckedFirst) {
    // An 8-bit stereo WAV whose data (a sparse file, zeros) takes 550 MB:
    // as 64-bit float it would take 4.4 GB.
    constexpr std::uint32_t data = 550'000'000;
    std::string header = "RIFF....WAVEfmt ";
    auto put32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) header += static_cast<char>(v >> (8 * k) & 0xff);
    };
    auto put16 = [&](std::uint16_t v) {
        header += static_cast<char>(v & 0xff);
        header += static_cast<char>(v >> 8);
    };
    put32(16), put16(1), put16(2), put32(48000), put32(96000), put16(2), put16(8);
    header += "data";
    put32(data);
    header.replace(4, 4,
                   std::string{static_cast<char>((data + 36) & 0xff),
                               static_cast<char>((data + 36) >> 8 & 0xff),
                               static_cast<char>((data + 36) >> 16 & 0xff),
                               static_cast<char>((data + 36) >> 24 & 0xff)});
    writeBytes(dir / "long.wav", header);
    fs::resize_file(dir / "long.wav", header.size() + data);
    Launch how;
    how.before = [] {
        const rlimit size{64 << 20, 64 << 20};
        setrlimit(RLIMIT_FSIZE, &size);
    };
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"-c", "+matrix~", "long.wav", "-o", "o.wav", "-f", "double"}, "holds at most 4 GB"},
        {{"-c", "+matrix~", "long.wav", "-o", "o.aiff", "-f", "double"}, "holds at most 4 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[4]);
        const auto before = contents(dir);
        expectOneLine(runPlusfx(c.args, dir, how), c.says);
        EXPECT_EQ(changes(before, contents(dir)), "");
    }
}

// A score saved by an editor that begins UTF-8 with a byte-order mark reads
// as the same score without it.
TEST_F(Files, AScoreMayBeginWithAByteOrderMark) {
    writeAudio(dir / "in.wav", 4800);
    writeBytes(dir / "plain.txt", "0 ft3 6\n");
    writeBytes(dir / "marked.txt",
               "\xEF\xBB\xBF"
               "0 ft3 6\n");
    for (const char* score : {"plain.txt", "marked.txt"}) {
        SCOPED_TRACE(score);
        const Outcome r = runPlusfx(
            {"-c", "+matrix~", "in.wav", "-o", std::string(score) + ".wav", "-s", score}, dir);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(bytes(dir / "plain.txt.wav") == bytes(dir / "marked.txt.wav"));
}
