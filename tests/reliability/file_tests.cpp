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
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string err;
    std::vector<std::string> lines() const {
        std::vector<std::string> list;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);) list.push_back(l);
        return list;
    }
};

struct Child {
    pid_t pid;
    int err;
};

// Runs plusfx render with the arguments in the folder, standard output
// discarded; no shell.
Child start(std::vector<std::string> args, const fs::path& cwd) {
    args.insert(args.begin(), "render");
    int err[2];
    if (pipe(err) != 0) ADD_FAILURE() << "pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        close(err[1]);
        close(null);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(PLUSFX_BINARY)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(PLUSFX_BINARY, argv.data());
        _exit(127);
    }
    close(err[1]);
    return {pid, err[0]};
}

Outcome finish(Child c) {
    Outcome r;
    char buffer[4096];
    for (ssize_t n; (n = read(c.err, buffer, sizeof buffer)) != 0;)
        if (n > 0) r.err.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    close(c.err);
    int status = 0;
    waitpid(c.pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Outcome plusfx(const std::vector<std::string>& args, const fs::path& cwd) {
    return finish(start(args, cwd));
}

// Stereo noise written with libsndfile in the given format.
void writeAudio(const fs::path& path, long frames, int channels = 2,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(-0.9, 0.9);
    std::vector<double> data(static_cast<std::size_t>(frames * channels));
    for (double& v : data) v = u(random);
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = 48000;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_double(f, data.data(), frames), frames);
    sf_close(f);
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
        all[e.path().filename().string()] = fs::is_regular_file(e.path()) ? bytes(e.path()) : "<folder>";
    return all;
}

// What differs between two listings: names added, removed or changed.
std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
    std::string list;
    for (const auto& [name, content] : after)
        if (!before.count(name)) list += " added " + name + ";";
        else if (before.at(name) != content) list += " changed " + name + ";";
    for (const auto& [name, content] : before)
        if (!after.count(name)) list += " removed " + name + ";";
    return list;
}

// Expects the outcome of a failed render: a non-zero exit and one line.
void expectOneLine(const Outcome& r, const std::string& says, int status = 1) {
    EXPECT_EQ(r.status, status) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with("plusfx: ")) << lines[0];
    EXPECT_NE(lines[0].find(says), std::string::npos) << lines[0] << "\n(expected: " << says << ")";
}

class Files : public testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "plusfx-files-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        dir = t;
    }
    void TearDown() override {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        fs::remove_all(dir);
    }

    // A fresh file system of about `kib` KiB at dir/name, read-only if asked;
    // nothing, with the reason in `why`, when none can be mounted here.
    std::optional<fs::path> mountSmall(const std::string& name, long kib, bool readOnly, std::string& why) {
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
                                 "' && mkfs.ext2 -q -F -m 0 '" + image.string() + "' && mount -o loop" +
                                 (readOnly ? ",ro" : "") + " '" + image.string() + "' '" + at.string() +
                                 "') >/dev/null 2>&1";
        if (std::system(make.c_str()) == 0) {
            mounts.push_back(at);
            fs::remove_all(at / "lost+found");
            return at;
        }
        why += "; loop-mounted ext2 image: cannot be made";
        return std::nullopt;
    }

    fs::path dir;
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
    for (std::size_t k = 4; k < 44; k += 3) corrupt[k] = static_cast<char>(0xff);  // chunk sizes and fields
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
        {"mono.wav", "+matrix~", "1 channel"},   // the class takes two
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto before = contents(dir);
        const Outcome r = plusfx({"-c", c.className, c.input, "-o", "old.wav"}, dir);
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
    for (auto [right, wrong] : {std::pair{"right.aiff", "aiff.wav"}, std::pair{"right.flac", "flac.wav"},
                                std::pair{"right.wav", "wav.aiff"}}) {
        SCOPED_TRACE(wrong);
        const std::string input = bytes(dir / wrong);
        const Outcome a = plusfx({"-c", "+matrix~", right, "-o", "a.w64", "-f", "double"}, dir);
        const Outcome b = plusfx({"-c", "+matrix~", wrong, "-o", "b.w64", "-f", "double"}, dir);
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
        {"link.wav", "is the input file"},     // a symbolic link to the input
        {"hard.wav", "is the input file"},     // a second name of the input
        {"sub/up.wav", "is the input file"},   // a link in another folder
        {"/dev/null", "not a regular file"},  // renaming would replace the device
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const auto before = contents(dir);
        expectOneLine(plusfx({"-c", "+matrix~", "in.wav", "-o", c.output}, dir), c.says);
        EXPECT_EQ(changes(before, contents(dir)), "");
        EXPECT_EQ(contents(dir / "sub").size(), 1u);
        EXPECT_TRUE(bytes(dir / "in.wav") == input);
    }

    std::string why;
    const auto ro = mountSmall("ro", 1024, true, why);
    if (!ro) GTEST_SKIP() << "no read-only file system for the last case: " << why;
    expectOneLine(plusfx({"-c", "+matrix~", "in.wav", "-o", (*ro / "out.wav").string()}, dir),
                  "cannot write " + (*ro / "out.wav").string());
    EXPECT_TRUE(fs::is_empty(*ro));
    EXPECT_TRUE(bytes(dir / "in.wav") == input);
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
    expectOneLine(plusfx({"-c", "+matrix~", "in.wav", "-o", out}, dir), "cannot write " + out);
    EXPECT_EQ(changes(before, contents(*disk)), "");
    EXPECT_TRUE(bytes(dir / "in.wav") == input);

    // A file system full before the render starts: the same.
    {
        std::ofstream filler(*disk / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    const auto full = contents(*disk);
    writeAudio(dir / "small.wav", 100);
    expectOneLine(plusfx({"-c", "+matrix~", "small.wav", "-o", out}, dir), "cannot write " + out);
    EXPECT_EQ(changes(full, contents(*disk)), "");
}

// ---------------------------------------------------------------------------
// Interrupts.

// Waits until a render's temporary file appears in the folder.
bool underWay(const fs::path& folder) {
    for (int k = 0; k < 3000; ++k) {
        std::error_code ec;
        for (auto e = fs::directory_iterator(folder, ec); !ec && e != fs::directory_iterator(); e.increment(ec))
            if (e->path().filename().string().find(".plusfx-") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Whether the process ends within five seconds (it stays waitable).
bool endsSoon(pid_t pid) {
    for (int k = 0; k < 500; ++k) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(Files, InterruptKeepsTheEarlierOutputAndTheInput) {
    writeAudio(dir / "whole.wav", 60000);
    const std::string whole = bytes(dir / "whole.wav");
    writeAudio(dir / "out.wav", 100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8);  // an earlier render
    const std::string earlier = bytes(dir / "out.wav");
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // The input comes through a pipe held open, so the render is still
        // waiting for audio when the signal arrives; the signal ends it all
        // the same, as it would a render fed by a stalled program.
        ASSERT_EQ(mkfifo((dir / "in.wav").c_str(), 0600), 0);
        const Child child = start({"-c", "+matrix~", "in.wav", "-o", "out.wav"}, dir);
        const int pipe = open((dir / "in.wav").c_str(), O_WRONLY);
        ASSERT_GE(pipe, 0);
        ASSERT_EQ(write(pipe, whole.data(), whole.size() / 2), static_cast<ssize_t>(whole.size() / 2));
        EXPECT_TRUE(underWay(dir));
        kill(child.pid, signal);
        EXPECT_TRUE(endsSoon(child.pid)) << "the render waits on for input after the signal";
        close(pipe);
        const Outcome r = finish(child);
        fs::remove(dir / "in.wav");
        expectOneLine(r, "interrupted", 128 + signal);
        const std::map<std::string, std::string> left{{"whole.wav", whole}, {"out.wav", earlier}};
        EXPECT_EQ(changes(left, contents(dir)), "");
    }
}

TEST_F(Files, InterruptedBatchLeavesOnlyWholeOutputs) {
    // Four inputs on four workers; one of them a pipe that never ends, so the
    // batch is under way when the signal arrives. Each output is either
    // absent or exactly what an uninterrupted render gives.
    fs::create_directory(dir / "in");
    for (const char* name : {"f0.wav", "f1.wav", "f2.wav"})
        writeAudio(dir / "in" / name, 300000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, name[1]);
    ASSERT_EQ(plusfx({"-c", "+matrix~", "in/f0.wav", "in/f1.wav", "in/f2.wav", "-d", "clean"}, dir).status, 0);
    const auto clean = contents(dir / "clean");
    writeAudio(dir / "stalled.wav", 1000);
    const std::string stalled = bytes(dir / "stalled.wav");
    ASSERT_EQ(mkfifo((dir / "in" / "f3.wav").c_str(), 0600), 0);

    const Child child = start({"-c", "+matrix~", "in/f0.wav", "in/f1.wav", "in/f2.wav", "in/f3.wav", "-d",
                               "out", "-j", "4"},
                              dir);
    const int pipe = open((dir / "in" / "f3.wav").c_str(), O_WRONLY);
    ASSERT_GE(pipe, 0);
    ASSERT_EQ(write(pipe, stalled.data(), stalled.size() / 2), static_cast<ssize_t>(stalled.size() / 2));
    EXPECT_TRUE(underWay(dir / "out"));
    kill(child.pid, SIGINT);
    EXPECT_TRUE(endsSoon(child.pid)) << "the batch waits on for input after the signal";
    close(pipe);
    const Outcome r = finish(child);
    expectOneLine(r, "interrupted", 128 + SIGINT);
    for (const auto& [name, content] : contents(dir / "out")) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(clean.count(name)) << "an output that is not a whole render";
        EXPECT_TRUE(content == clean.at(name)) << "a partial output";
    }
}

}  // namespace
