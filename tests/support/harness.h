// Shared test helpers: every test drives the real bundles through the
// stand-in host.
#pragma once

#include "drive.h"
#include "standin_testing.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace harness {

using plusfx::drive::Signal;
using plusfx::standin::Chain;

// Loads the class's bundle from the build's bundle folder (once) and creates
// an instance; fails the test when either does not work.
std::unique_ptr<plusfx::standin::Instance> make(const std::string& className);

// Runs the instance's installed routine over whole signals (one per signal
// inlet), block by block, taking block lengths from `sizes` in a cycle.
std::vector<Signal> render(plusfx::standin::Instance& x, const std::vector<Signal>& in,
                           const std::vector<long>& sizes);

// Builds the chain with the largest of `sizes` as its block length and
// renders: the usual way a test runs a class.
std::vector<Signal> run(plusfx::standin::Instance& x, Chain chain, double sampleRate,
                        const std::vector<Signal>& in, const std::vector<long>& sizes = {64});

// Takes this thread's console lines since the last take and returns the
// error lines (or the plain lines) among them; the others are discarded.
// plusfx::standin::takeConsole() gives both kinds in order.
std::vector<std::string> errors();
std::vector<std::string> posts();

// Bit pattern of a double, for exact comparisons that also tell -0 from 0.
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The same of a float: the samples of Pd and of the LV2 ports.
inline std::uint32_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }

// The words of a space-separated list, such as the build's list of classes.
std::vector<std::string> words(const std::string& list);

// How a program started by startProgram ended and what it printed.
struct Outcome {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out, err;
    long peakKib = 0;  // the most memory it held (its peak resident set)
    std::vector<std::string> errLines() const;
};

// A program under way, its output and errors going to these pipes (-1: to
// no pipe of ours).
struct Child {
    pid_t pid;
    int out, err;
};

// How startProgram starts a program, beyond its folder.
struct Launch {
    std::function<void()> before = {};  // runs in the child just before the program (a limit)
    long cpuSeconds = 0;  // the most CPU time it may take, after which SIGXCPU ends it; 0: no limit
    std::string in = {};  // a file for its standard input; empty: /dev/null
    std::string out = {};  // a file for its standard output; empty: read into Outcome::out
    bool unreadErr = false;  // its standard error a pipe whose reader has gone
    // NAME=VALUE entries for its environment, over this process's.
    std::vector<std::string> environment = {};
};

// Starts a program with the arguments in the folder `cwd`, its input from
// /dev/null unless Launch::in names a file; a program named without a folder
// is looked for on PATH. No shell.
Child startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd, const Launch& how = {});

// Reads the child's output and errors until both close, then waits for it.
Outcome finish(Child c);

// Runs a program with the arguments in the current folder and waits for it,
// passing on what it printed; returns its exit status, or 128 + the signal
// that ended it, or 127 when it could not be started.
int runProgram(const std::string& program, const std::vector<std::string>& args);
// Whether the process has ended; it stays waitable for finish().
bool hasEnded(pid_t pid);

// A test with a new folder of its own, `dir`, removed with what it holds
// after the test.
class InFolder : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path dir;
};

// Expects two signals to be the same bit for bit, naming the first difference.
void expectSameBits(const Signal& a, const Signal& b, const std::string& what = "");

}  // namespace harness
