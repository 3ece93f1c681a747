// Rendering: files (or the default signal) streamed through instances of one
// class, vector by vector, with the user's actions delivered between vectors;
// many files spread over worker threads with one progress display.
#pragma once

#include "actions.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plusfx::command {

class StatsReport;

// The rate of the default signal and of plot's test signals, unless --rate says.
constexpr double defaultSampleRate = 48000;

// What every file of one command gets; read-only while files render.
struct Plan {
    standin::ClassInfo info;
    standin::Chain chain = standin::Chain::Bits64;
    std::vector<long> blocks{64};  // block lengths, used in a cycle
    std::vector<Action> before;  // before the first DSP build
    std::vector<Action> timed;  // after it, by offset (stable)
    std::optional<int> subtype;  // the output sample format asked for
    double defaultRate = defaultSampleRate;  // the rate of the default signal
    StatsReport* stats = nullptr;  // --stats, --stats-json: where each file's figures go
    std::size_t instanceBytes = 0;  // what one instance holds: record and buffers
    std::optional<std::uint64_t> maxMemory;  // --max-memory, in bytes
};

// What one instance of the class holds (its record and the buffers it
// allocates), measured by creating one.
std::size_t measureInstance(const standin::ClassInfo& info);

struct Job {
    std::optional<std::filesystem::path> input;  // nothing: the default signal
    std::filesystem::path output;
};

// Renders every job, `threads` at a time; each failing job is reported with
// one line on standard error. Returns the exit status: 0 when all succeeded,
// 1 when any failed, 128 + the signal when interrupted.
int renderAll(const Plan& plan, const std::vector<Job>& jobs, unsigned threads);

}  // namespace plusfx::command
