// One file's render as it stands: its input, its output and the instances,
// one per group of channels, with their DSP chain and the meters of --stats.
#pragma once

#include "audio.h"
#include "batch.h"
#include "convert.h"
#include "drive.h"
#include "pipeline.h"
#ifdef PLUSFX_STATS
#include "stats.h"
#else
namespace plusfx::command {
// A build without the statistics: no plan asks for them (Plan::stats stays
// null), so these are never made.
struct FileStats {
    FileStats(int, int, int, double) {}
    static std::uint64_t bytesFor(int, int, int, double, std::int64_t, std::int64_t) { return 0; }
    void add(int, const double* const*, const double* const*, std::int64_t) {}
};
class StatsReport {
public:
    void finish(std::size_t, const std::optional<std::string>&, const std::string&, double,
                const FileStats&) {}
};
}  // namespace plusfx::command
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plusfx::command {

// The sentence of a rate no host runs at.
inline std::string rateRefused(double rate) { return rates::refusal(rate).text; }

// One vector per channel, `capacity` frames each: a block split into its
// channels for the meters of --stats.
struct Planar {
    Planar(int channels, std::int64_t capacity)
        : samples(std::make_unique_for_overwrite<double[]>(
              static_cast<std::size_t>(capacity * channels))) {
        for (int c = 0; c < channels; ++c) vectors.push_back(samples.get() + c * capacity);
    }
    // The first `frames` frames of the block, split; `planes`: its channels
    // lie one after another, so far apart, else interleaved.
    const double* const* take(Block& b, std::int64_t frames, std::int64_t planes) {
        const int channels = static_cast<int>(vectors.size());
        b.withFrames([&](auto* from) {
            if (!planes) return deinterleave(from, channels, vectors.data(), frames);
            for (int c = 0; c < channels; ++c)
                gather(from + c * planes, 1, 0, 1, vectors.data() + c, 0, frames);
        });
        return vectors.data();
    }

    std::unique_ptr<double[]> samples;  // each block's frames are split into it before use
    std::vector<double*> vectors;  // into samples
};

// One file's render: its input, its output and the instances, one per group
// of channels, with the state of their DSP chain.
struct Patch {
    Patch(Shared& shared, const Job& j) : s(shared), job(j), label(labelOf(j)) {}

    Shared& s;
    const Job& job;
    std::string label;  // the input, as error lines name it
    std::unique_ptr<Reservation>
        memory;  // this render's share of the memory limit, held while it runs
    std::string prefix;  // before each console line: the input in a batch
    std::unique_ptr<Source> source;
    std::unique_ptr<Output> output;
    int ins = 0, outs = 0;  // channels of one group, in and out
    int groups = 0;
    std::vector<std::unique_ptr<standin::Instance>> instances;
    drive::Build build;
    std::vector<double*> in, out;  // the host's vectors, group by group
    std::unique_ptr<FileStats> stats;  // --stats: this file's meters, one pair per group
    std::unique_ptr<Planar> meteredIn, meteredOut;  // --stats: the block the meters take

    void console() {
        for (const auto& line : standin::takeConsole()) s.report.say(prefix + line.text);
    }

    // Every instance's DSP chain built again, and the host's vectors taken anew.
    void buildChain() {
        Action rebuild;
        rebuild.kind = Action::Kind::Rebuild;
        deliver(rebuild);
    }

    void deliver(const Action& a) {
        for (auto& x : instances)
            if (!drive::deliver(*x, a, build)) throw Failure(rateRefused(build.rate));
        if (a.kind != Action::Kind::Rebuild) return;
        in.clear();
        out.clear();
        for (auto& x : instances) {
            for (int k = 0; k < x->signalInlets(); ++k) in.push_back(x->inputVector(k));
            for (int k = 0; k < x->signalOutlets(); ++k) out.push_back(x->outputVector(k));
        }
    }
};

// Opens the input and the output, creates one instance per group of
// channels, delivers the actions asked for before the first build, and builds
// the chain: everything up to the first sample.
std::unique_ptr<Patch> buildPatch(Shared& s, const Job& job);

}  // namespace plusfx::command
