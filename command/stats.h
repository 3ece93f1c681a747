// Level and loudness statistics of a render (--stats, --stats-json): for the
// input and the output of every channel group, the sample peak, the true
// peak, the RMS level, the integrated loudness and the loudness range
// (EBU R128, measured by libebur128), and the change from input to output.
#pragma once

#include "staged.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plusfx::command {

// The figures of one side (input or output) of one channel group, over its
// finite samples; not-a-number for a figure not measured at the file's rate.
struct Levels {
    double peak = 0, truePeak = 0, rms = 0;  // dBFS, dBTP, dBFS
    double loudness = 0, range = 0;  // LUFS, LU
    std::int64_t nonFinite = 0;  // samples left out: not finite numbers
};

// The rates at which the loudness and its range are measured: the
// K-weighting filters need their corners well inside the band, and the
// library its largest rate. The true peak is measured up to that largest rate.
inline constexpr double lowestLoudnessRate = 8000;

// One file's meters, one pair per channel group. add() for different groups
// may run on different threads at once; one group's calls come in order.
class FileStats {
public:
    FileStats(int groups, int ins, int outs, double rate);
    // What the meters of a file hold at most, about: `frames` of audio at
    // `rate` (0 when unknown), added `block` frames at a time.
    static std::uint64_t bytesFor(int groups, int ins, int outs, double rate, std::int64_t frames,
                                  std::int64_t block);
    ~FileStats();
    FileStats(const FileStats&) = delete;
    FileStats& operator=(const FileStats&) = delete;

    // One vector of a group after it ran: its input vectors (one per signal
    // inlet) and output vectors (one per signal outlet), n samples each.
    void add(int group, const double* const* in, const double* const* out, std::int64_t n);

    int groups() const { return static_cast<int>(groups_.size()); }
    double rate() const { return rate_; }
    int inputChannels() const { return ins_; }  // per group
    int outputChannels() const { return outs_; }
    Levels input(int group) const;
    Levels output(int group) const;

    struct Meter;

private:
    struct Group;
    std::vector<std::unique_ptr<Group>> groups_;
    int ins_, outs_;
    double rate_;
};

// Collects the statistics of every file of a command: prints each file's when
// it is done (standard output, whole at once) and writes them all as JSON.
class StatsReport {
public:
    // The JSON file is staged here, before any render, so that a file that
    // cannot be written is refused before the work; so is a loudness
    // library that cannot be loaded.
    StatsReport(bool print, std::optional<std::filesystem::path> json, std::size_t files);
    // A file's figures once it is rendered; `input` is nothing for the default signal.
    void finish(std::size_t file, const std::optional<std::string>& input,
                const std::string& output, double rate, const FileStats& stats);
    // Writes the JSON file, when one was asked for and a file was rendered.
    void write();

private:
    struct Entry {
        bool done = false;
        std::optional<std::string> input;
        std::string output;
        double rate = 0;
        int ins = 0, outs = 0;
        std::vector<Levels> in, out;
        std::vector<std::string> notes;  // what the figures leave out
    };
    bool print_;
    std::unique_ptr<Staged> json_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace plusfx::command
