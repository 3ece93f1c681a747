// Shared test helpers: every test drives the real bundles through the
// stand-in host.
#pragma once

#include "drive.h"
#include "standin_testing.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace harness {

using drive::Signal;
using standin::Chain;

// Loads the class's bundle from the build's bundle folder (once) and creates
// an instance; fails the test when either does not work.
std::unique_ptr<standin::Instance> make(const std::string& className);

// Runs the instance's installed routine over whole signals (one per signal
// inlet), block by block, taking block lengths from `sizes` in a cycle.
std::vector<Signal> render(standin::Instance& x, const std::vector<Signal>& in,
                           const std::vector<long>& sizes);

// Builds the chain with the largest of `sizes` as its block length and
// renders: the usual way a test runs a class.
std::vector<Signal> run(standin::Instance& x, Chain chain, double sampleRate,
                        const std::vector<Signal>& in, const std::vector<long>& sizes = {64});

// Takes this thread's console lines since the last take and returns the
// error lines (or the plain lines) among them; the others are discarded.
// standin::takeConsole() gives both kinds in order.
std::vector<std::string> errors();
std::vector<std::string> posts();

// Bit pattern of a double, for exact comparisons that also tell -0 from 0.
inline std::uint64_t bits(double v) {
    std::uint64_t b;
    static_assert(sizeof b == sizeof v);
    __builtin_memcpy(&b, &v, sizeof b);
    return b;
}

// The words of a space-separated list, such as the build's list of classes.
std::vector<std::string> words(const std::string& list);

// Runs a program with the arguments (no shell, its output and errors going
// where this process's go) and waits for it; returns its exit status, or
// 128 + the signal that ended it, or 127 when it could not be started.
int runProgram(const std::string& program, const std::vector<std::string>& args);

// How a program started by startProgram ended and what it printed.
struct Outcome {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out, err;
    std::vector<std::string> errLines() const;
};

// A program under way, its output and errors going to these pipes.
struct Child {
    pid_t pid;
    int out, err;
};

// Starts a program with the arguments in the folder `cwd`, its input from
// /dev/null; `before` runs in the child just before the program starts (to
// set a limit, say). No shell.
Child startProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd, const std::function<void()>& before = {});

// Reads the child's output and errors until both close, then waits for it.
Outcome finish(Child c);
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
