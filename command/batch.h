// A command's renders as a batch: the workers that take the files one after
// another (render.cpp renders each), the console lines they share with one
// progress line, and the memory the renders may hold at once.
#pragma once

#include "render.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plusfx::command {

// Standard error, shared by the workers: whole lines, and on a terminal one
// progress line that other lines are printed above.
class Report {
public:
    Report();
    void say(const std::string& line);
    bool terminal() const { return terminal_; }
    void progress(std::string text);
    void endProgress();

private:
    // The line cut to the terminal's width (at a character's start), so that
    // it never wraps: a wrapped line is not taken back by "\r".
    static std::string fitted(std::string text);

    std::mutex mutex_;
    bool terminal_;
    bool shown_ = false;
    std::string progress_;
};

// What one worker is rendering, for the progress display.
struct Slot {
    std::atomic<std::int64_t> done{0}, frames{0};
};

struct Shared {
    const Plan& plan;
    const std::vector<Job>& jobs;
    bool batch;
    unsigned threads;  // --jobs: the cores the command may use
    // Cores no file's worker is using, lent to the channel groups of the
    // files under way: the ones --jobs leaves over, and those of workers
    // that have run out of files.
    std::atomic<int> spareCores{0};
    Report report{};
    std::atomic<std::size_t> next{0}, finished{0}, failed{0};
    std::atomic<unsigned> working{0};  // workers still in their loop
    std::vector<Slot> slots{};
    std::mutex mutex{};
    std::condition_variable allDone{};
    // Memory: what the renders may hold at once (the limit, --max-memory or
    // what the machine has available, less what the process held when they
    // began; nothing when unknown), and what the renders under way hold by
    // their estimates.
    std::optional<std::uint64_t> memoryLimit{};
    std::uint64_t heldBefore = 0;  // what the process held when the renders began
    std::uint64_t reserved = 0;  // under mutex
    unsigned holding = 0;  // renders holding a reservation, under mutex
    std::condition_variable memoryFreed{};
};

// A render's share of the memory limit, held while it runs. A render that
// fits the limit alone waits for others to finish when it does not fit
// beside them; one that would not fit even alone is refused.
class Reservation {
public:
    Reservation(Shared& s, std::uint64_t bytes, const std::string& label, int instances);
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

private:
    Shared& s_;
    std::uint64_t bytes_ = 0;
    bool held_ = false;
};

// The input as error lines name it.
std::string labelOf(const Job& job);

// One file's render, from opening its input to committing its output
// (render.cpp); a failure is thrown.
void renderJob(Shared& s, const Job& job, Slot& slot);

}  // namespace plusfx::command
