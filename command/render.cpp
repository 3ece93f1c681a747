// One file's render: the patch built, then the instances run over every
// block of the input, vector by vector, with the timed actions between them.
#include "render.h"

#include "batch.h"
#include "interrupts.h"
#include "patch.h"
#include "stages.h"

#include <algorithm>
#include <optional>

namespace plusfx::command {

namespace {

// Runs shorter than this many frames (between two timed actions close
// together) are run for every group on the render's own thread: waking the
// other threads would cost more than it saves.
constexpr std::int64_t parallelRun = 4096;

// A file at a rate no host runs at is refused before anything is made.
void checkRate(const Source& source, const std::string& label) {
    if (!standin::rateAccepted(source.rate)) throw Failure(label + ": " + rateRefused(source.rate));
}

// What a render holds, about, by the time it streams: each instance with its
// buffers and the host's vectors, the blocks of both rings and the writer's
// joined block (taken as doubles), the copies of a block the meters of
// --stats take and the meters themselves, and what the file library and the
// render's threads keep.
std::uint64_t estimateBytes(const Plan& p, const Source& source, int groups, int outChannels,
                            long maxBlock) {
    constexpr std::uint64_t librariesAllowance = 2 << 20;
    const int channels = source.channels;
    const auto vectors = static_cast<std::uint64_t>(p.info.signalInlets + p.info.signalOutlets) *
                         static_cast<std::uint64_t>(maxBlock) * sizeof(double);
    const auto perInstance =
        p.instanceBytes + static_cast<std::uint64_t>(p.info.recordSize) + vectors;
    const auto frames = static_cast<std::uint64_t>(
        blockFrames(std::max(channels, outChannels), maxBlock, source.frames));
    const auto blockBytes =
        frames * static_cast<std::uint64_t>(channels + outChannels) * sizeof(double);
    const auto joined =
        groups > 1 ? frames * static_cast<std::uint64_t>(outChannels) * sizeof(double) : 0;
    const auto rings = ringBlocks * blockBytes + joined;
    const auto meters =
        p.stats ? blockBytes + FileStats::bytesFor(groups, p.info.signalInlets,
                                                   p.info.signalOutlets, source.rate, source.frames,
                                                   static_cast<std::int64_t>(frames))
                : 0;
    return static_cast<std::uint64_t>(groups) * perInstance + rings + meters + librariesAllowance;
}

// Where the render stands: the position in the input, the next block length
// and the next timed action.
struct Cursor {
    explicit Cursor(const Plan& p) : cycle(p.blocks), timed(p.timed) {}
    std::int64_t position = 0;
    std::int64_t lastStart = 0;  // where the last vector run so far starts
    drive::Cycle cycle;
    drive::Timeline timed;
};

// The input and output blocks a run of vectors reads and writes: the
// current pair from `start`, and the next pair for a vector that crosses
// into it. The host's vectors are filled from the input's frames and emptied
// into the output's in one conversion each.
struct Window {
    int inChannels = 0, outChannels = 0;  // of the file, in and out
    // The output's channels lie one after another, this far apart (see
    // Writer); 0: its frames are interleaved.
    std::int64_t outPlanes = 0;
    std::int64_t start = 0, end = 0;
    Block *in = nullptr, *out = nullptr, *nextIn = nullptr, *nextOut = nullptr;

    // `count` channels from channel `first` over the `n` frames from `at`,
    // into one vector each.
    void read(int first, int count, std::int64_t at, std::int64_t n, double* const* to) const {
        const std::int64_t head = std::clamp<std::int64_t>(end - at, 0, n);
        in->withFrames([&](auto* frames) {
            gather(frames + (at - start) * inChannels, inChannels, first, count, to, 0, head);
        });
        if (head < n)
            nextIn->withFrames([&](auto* frames) {
                gather(frames, inChannels, first, count, to, head, n - head);
            });
    }
    void write(int first, int count, std::int64_t at, std::int64_t n,
               const double* const* from) const {
        const std::int64_t head = std::clamp<std::int64_t>(end - at, 0, n);
        put(*out, first, count, at - start, from, 0, head);
        if (head < n) put(*nextOut, first, count, 0, from, head, n - head);
    }

private:
    // `n` samples from index `at` of the vectors into the block's frames
    // from `to`.
    void put(Block& b, int first, int count, std::int64_t to, const double* const* from,
             std::int64_t at, std::int64_t n) const {
        b.withFrames([&](auto* frames) {
            if (!outPlanes)
                return scatter(from, count, at, frames + to * outChannels, outChannels, first, n);
            for (int k = 0; k < count; ++k)
                scatter(from + k, 1, at, frames + (first + k) * outPlanes + to, 1, 0, n);
        });
    }
};

[[noreturn]] void halted() {
    stopIfInterrupted();
    throw Failure("the render stopped");  // the writer's failure takes its place
}

// Group g's instance over one vector of `n` frames from `at`: its channels
// converted into the host's vectors, the routine, its outputs converted back.
void runVector(Patch& x, const Window& w, int g, std::int64_t at, std::int64_t n) {
    w.read(g * x.ins, x.ins, at, n, x.in.data() + g * x.ins);
    x.instances[g]->performInPlace(n);
    w.write(g * x.outs, x.outs, at, n, x.out.data() + g * x.outs);
}

// Group g's instance over `frames` frames from `from`, vector by vector in the
// block-length cycle from where `cycle` stands.
void runGroup(Patch& x, const Window& w, int g, std::int64_t from, drive::Cycle cycle,
              std::int64_t frames) {
    for (std::int64_t at = from, end = from + frames; at < end;) {
        const std::int64_t n = std::min<std::int64_t>(cycle.next(), end - at);
        runVector(x, w, g, at, n);
        at += n;
    }
}

// Every group over the same frames on this thread, each vector through every
// group in turn: the channels of all groups are converted in one pass each
// way (the wide, packed conversion of whole frames), not a strided pass per
// group.
void runGroupsInTurn(Patch& x, const Window& w, std::int64_t from, drive::Cycle cycle,
                     std::int64_t frames) {
    for (std::int64_t at = from, end = from + frames; at < end;) {
        const std::int64_t n = std::min<std::int64_t>(cycle.next(), end - at);
        w.read(0, w.inChannels, at, n, x.in.data());
        for (auto& instance : x.instances) instance->performInPlace(n);
        w.write(0, w.outChannels, at, n, x.out.data());
        at += n;
    }
}

// The vectors from the cursor to the end of the window's block, or to the
// next timed action, whichever comes first: their frames (the last vector
// of the input cut short). Peeks at the next pair of blocks for a vector
// that crosses into them.
std::int64_t gatherRun(Pipeline& pipe, Window& w, Cursor& c) {
    const std::int64_t from = c.position;
    while (c.position < w.end) {
        if (c.position > from && c.timed.due(c.position)) break;
        std::int64_t n = c.cycle.peek();
        if (c.position + n > w.end) {
            if (w.in->last) {
                n = w.end - c.position;
            } else {
                if (!w.nextIn) {
                    w.nextIn = pipe.input(1);
                    w.nextOut = pipe.output().claim(1);
                    if (!w.nextIn || !w.nextOut) halted();
                    if (w.nextIn->failure) std::rethrow_exception(w.nextIn->failure);
                }
                n = std::min(n, w.end + w.nextIn->frames - c.position);
            }
        }
        c.cycle.next();
        c.lastStart = c.position;
        c.position += n;
    }
    return c.position - from;
}

// The meters of --stats over one block, group by group: the input as the
// instances took it, the output as they made it (before any narrowing).
void measure(Patch& x, const Window& w) {
    const std::int64_t frames = w.in->frames;
    const double* const* from = x.meteredIn->take(*w.in, frames, 0);
    const double* const* to = x.meteredOut->take(*w.out, frames, w.outPlanes);
    for (int g = 0; g < x.groups; ++g) x.stats->add(g, from + g * x.ins, to + g * x.outs, frames);
}

// The instances over every block of the input, the timed actions delivered
// before the first vector at or after their offset, on the render's thread.
void processBlocks(Patch& x, Pipeline& pipe, Team& team, Cursor& c) {
    Window w{.inChannels = x.groups * x.ins,
             .outChannels = x.groups * x.outs,
             .outPlanes = pipe.planes() ? pipe.output().capacity() : 0};
    while (true) {
        w.in = pipe.input(0);
        w.out = pipe.output().claim();
        if (!w.in || !w.out) halted();
        if (w.in->failure) std::rethrow_exception(w.in->failure);
        w.end = w.start + w.in->frames;
        w.nextIn = w.nextOut = nullptr;
        while (c.position < w.end) {
            if (c.timed.due(c.position)) {
                while (c.timed.due(c.position)) x.deliver(c.timed.take());
                x.console();
            }
            const std::int64_t from = c.position;
            const drive::Cycle cycle = c.cycle;
            const std::int64_t frames = gatherRun(pipe, w, c);
            auto group = [&](int g) { runGroup(x, w, g, from, cycle, frames); };
            if (frames < parallelRun || !team.run(group))
                runGroupsInTurn(x, w, from, cycle, frames);
        }
        if (x.stats) measure(x, w);
        w.out->frames = w.in->frames;
        w.out->last = w.in->last;
        const bool last = w.in->last;
        pipe.output().publish();
        pipe.input().release();
        pipe.written();
        if (last) return;
        w.start = w.end;
    }
}

// Streams the input through the patch into the output and commits it.
void streamFile(Patch& x, Slot& slot) {
    const Plan& p = x.s.plan;
    slot.frames = x.source->frames;
    const double fileRate = x.source->rate;  // the source moves to the reading stage
    const std::int64_t capacity =
        blockFrames(x.groups * std::max(x.ins, x.outs), x.build.maxBlock, x.source->frames);
    Team team(x.groups, static_cast<int>(x.s.threads), x.s.spareCores);
    Cursor c(p);
    if (x.stats) {
        x.meteredIn = std::make_unique<Planar>(x.groups * x.ins, capacity);
        x.meteredOut = std::make_unique<Planar>(x.groups * x.outs, capacity);
    }
    {
        Pipeline pipe(x, slot, capacity);
        try {
            processBlocks(x, pipe, team, c);
            pipe.finish();
        } catch (...) {
            pipe.fail();
        }
    }
    stopIfInterrupted();
    x.output->commit();
    if (x.stats)
        p.stats->finish(static_cast<std::size_t>(&x.job - x.s.jobs.data()),
                        x.job.input ? std::optional(x.job.input->string()) : std::nullopt,
                        x.job.output.string(), fileRate, *x.stats);
    // An action is delivered before a vector: one timed after the start of
    // the last vector has none to come before.
    if (const std::size_t left = c.timed.left())
        x.s.report.say("plusfx: note: " + x.label + " ends at sample " +
                       std::to_string(c.position) + "; " + std::to_string(left) + " action" +
                       (left == 1 ? "" : "s") + " timed after sample " +
                       std::to_string(c.lastStart) + ", where its last vector starts, " +
                       (left == 1 ? "was" : "were") + " not delivered");
}
}  // namespace

std::unique_ptr<Patch> buildPatch(Shared& s, const Job& job) {
    const Plan& p = s.plan;
    auto patch = std::make_unique<Patch>(s, job);
    Patch& x = *patch;
    if (s.batch) x.prefix = x.label + ": ";
    x.source = job.input ? Source::file(*job.input) : Source::generated(p.defaultRate);
    x.ins = p.info.signalInlets;
    x.outs = p.info.signalOutlets;
    const int channels = x.source->channels;
    if (channels % x.ins != 0)
        throw Failure(x.label + " has " + std::to_string(channels) + " channel" +
                      (channels == 1 ? "" : "s") + ", not a multiple of the " +
                      std::to_string(x.ins) + " signal inlets of " + p.info.name);
    if (x.outs < 1) throw Failure(p.info.name + " has no signal outlet");
    x.groups = channels / x.ins;
    const int outChannels = x.groups * x.outs;
    const int fileRate = static_cast<int>(x.source->rate);
    checkRate(*x.source, x.label);
    x.memory = std::make_unique<Reservation>(
        s, estimateBytes(p, *x.source, x.groups, outChannels, drive::Cycle(p.blocks).longest()),
        x.label, x.groups);
    if (job.input) checkOutputs({job.output}, {{*job.input, "the input file"}});
    x.output = std::make_unique<Output>(
        job.output, outputFormat(job.output, x.source->format, p.subtype, outChannels, fileRate),
        outChannels, fileRate, x.source->frames);

    x.build = {p.chain, x.source->rate, drive::Cycle(p.blocks).longest()};
    for (int g = 0; g < x.groups; ++g) {
        std::string error;
        x.instances.push_back(standin::Instance::create(p.info.name, &error));
        if (!x.instances.back()) {
            standin::clearConsole();
            throw Failure(error);
        }
    }
    if (p.stats) x.stats = std::make_unique<FileStats>(x.groups, x.ins, x.outs, x.source->rate);
    for (const Action& a : p.before) x.deliver(a);
    x.buildChain();
    x.console();
    return patch;
}

void renderJob(Shared& s, const Job& job, Slot& slot) {
    const auto patch = buildPatch(s, job);
    streamFile(*patch, slot);
}

}  // namespace plusfx::command
