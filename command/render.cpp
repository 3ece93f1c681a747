#include "render.h"

#include "audio.h"
#include "convert.h"
#include "memory.h"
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

#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace plusfx::command {

namespace {

// Samples in one block of the pipeline, all channels together: what is read
// from the input, handed on and written to the output in one piece (512 KiB
// of floats; larger blocks gain nothing, smaller ones pay for more hand-overs).
// A block holds at least minBlockFrames frames, and never fewer than the
// longest vector asked for, so that a vector spans at most two blocks.
constexpr std::int64_t blockSamples = 1 << 17;
constexpr std::int64_t minBlockFrames = 1 << 12;
// Samples read into a block, and so handed on and written, while the
// render's own thread reads and writes (a batch that keeps every core busy,
// --jobs 1): one stage after another on one core, a smaller block keeps the
// input's and the output's frames in that core's cache between the stages
// (a one-job batch of stereo files: 1.0-1.1 s against 1.4-1.7 s for whole
// blocks). Reading and writing threads fill whole blocks.
constexpr std::int64_t sameThreadSamples = 1 << 15;
// Blocks in each of the two rings: one being filled, one or two in use, one
// spare to even out the stages' pace.
constexpr std::size_t ringBlocks = 4;
// Runs shorter than this many frames (between two timed actions close
// together) are run for every group on the render's own thread: waking the
// other threads would cost more than it saves.
constexpr std::int64_t parallelRun = 4096;
// More threads than any machine has cores: --jobs beyond it changes nothing.
constexpr unsigned mostThreads = 4096;

// Standard error, shared by the workers: whole lines, and on a terminal one
// progress line that other lines are printed above.
class Report {
public:
    Report() : terminal_(isatty(STDERR_FILENO) == 1) {}

    void say(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "%s%s\n", shown_ ? "\r\033[K" : "", printable(line).c_str());
        if (shown_) std::fprintf(stderr, "%s", progress_.c_str());
        std::fflush(stderr);
    }
    bool terminal() const { return terminal_; }
    void progress(std::string text) {
        std::lock_guard lock(mutex_);
        progress_ = fitted(std::move(text));
        shown_ = true;
        std::fprintf(stderr, "\r\033[K%s", progress_.c_str());
        std::fflush(stderr);
    }
    void endProgress() {
        std::lock_guard lock(mutex_);
        if (shown_) std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_ = false;
    }

private:
    // The line cut to the terminal's width (at a character's start), so that
    // it never wraps: a wrapped line is not taken back by "\r".
    static std::string fitted(std::string text) {
        winsize size{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return text;
        std::size_t shown = 0, at = 0;
        for (; at < text.size(); ++at)
            if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && ++shown == size.ws_col)
                break;
        text.resize(at);
        return text;
    }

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

std::string labelOf(const Job& job) {
    return job.input ? readName(*job.input) : std::string("the default signal");
}

std::string rateRefused(double rate) { return rates::refusal(rate).text; }

// A file at a rate no host runs at is refused before anything is made.
void checkRate(const Source& source, const std::string& label) {
    if (!standin::rateAccepted(source.rate)) throw Failure(label + ": " + rateRefused(source.rate));
}

// Frames in one block of the pipeline for a file with this many channels
// (the wider side, in or out), this longest vector and this many frames by
// its header (0 or less: not known). A file shorter than a block gets one
// frame more than it holds, so that its first read is its last and nothing
// is allocated that it would not fill; a header that says too little costs
// more reads, nothing else.
std::int64_t blockFrames(int channels, long longestVector, std::int64_t fileFrames) {
    const std::int64_t full =
        std::max<std::int64_t>({blockSamples / channels, minBlockFrames, longestVector});
    if (fileFrames <= 0 || fileFrames >= full) return full;
    return std::max<std::int64_t>(fileFrames + 1, longestVector);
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

// The memory renders may take, for the line that refuses one.
std::string room(const Shared& s) {
    const std::string held = sizeText(static_cast<double>(s.heldBefore));
    if (s.plan.maxMemory)
        return "the --max-memory limit of " + sizeText(static_cast<double>(*s.plan.maxMemory)) +
               " leaves (" + held + " are in use before rendering)";
    return "the " + sizeText(static_cast<double>(*s.memoryLimit)) +
           " of memory available (--max-memory sets the limit)";
}

// A render's share of the memory limit, held while it runs. A render that
// fits the limit alone waits for others to finish when it does not fit
// beside them; one that would not fit even alone is refused.
class Reservation {
public:
    Reservation(Shared& s, std::uint64_t bytes, const std::string& label, int instances) : s_(s) {
        if (!s.memoryLimit) return;
        const std::uint64_t limit = *s.memoryLimit;
        if (bytes > limit)
            throw Failure(label + " needs about " + sizeText(static_cast<double>(bytes)) + " (" +
                          std::to_string(instances) + " instance" + (instances == 1 ? "" : "s") +
                          " of " + s.plan.info.name + (s.plan.stats ? ", the meters" : "") +
                          " and the sample blocks), more than " + room(s));
        std::unique_lock lock(s.mutex);
        while (s.holding > 0 && s.reserved + bytes > limit) {
            s.memoryFreed.wait_for(lock, std::chrono::milliseconds(100));
            stopIfInterrupted();
        }
        s.reserved += bytes;
        ++s.holding;
        bytes_ = bytes;
        held_ = true;
    }
    ~Reservation() {
        if (!held_) return;
        std::lock_guard lock(s_.mutex);
        s_.reserved -= bytes_;
        --s_.holding;
        s_.memoryFreed.notify_all();
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;

private:
    Shared& s_;
    std::uint64_t bytes_ = 0;
    bool held_ = false;
};

// What the renders may hold at once: the limit less what the process holds
// already (the class, the actions, the libraries).
void shareMemory(Shared& s) {
    const auto limit = memoryLimit(s.plan.maxMemory);
    s.heldBefore = residentBytes();
    if (limit) s.memoryLimit = *limit > s.heldBefore ? *limit - s.heldBefore : 0;
}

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

// The reading stage, shared with its thread. A read that waits on a stalled
// pipe cannot be called off, so a render that stops early leaves such a
// thread to end on its own; whatever it still uses lives here.
struct Reader {
    Reader(std::unique_ptr<Source> from, std::int64_t capacity, long longestVector)
        : source(std::move(from)),
          ring(ringBlocks, source->channels, capacity, source->singles, interruptFlag()),
          sameThread(
              std::min(capacity, std::max<std::int64_t>({sameThreadSamples / source->channels,
                                                         minBlockFrames, longestVector}))) {}

    std::unique_ptr<Source> source;
    Ring ring;
    const std::int64_t sameThread;  // frames read into a block by fill()
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;

    // Decodes ahead into the ring until the input ends, fails or the ring stops.
    void run() {
        while (Block* b = ring.claim())
            if (decode(*b, ring.capacity())) break;
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    }

    // Whether the header says the input fits in its first block: reading
    // and writing it on threads of their own would only cost their start.
    bool oneBlock() const { return source->frames > 0 && source->frames < ring.capacity(); }

    // On the render's own thread: decodes until the block `ahead` places on
    // is there or the input has ended.
    void fill(std::size_t ahead) {
        while (!done && !ring.filled(ahead)) {
            Block* b = ring.claim();
            if (!b) return;
            done = decode(*b, sameThread);
        }
    }

private:
    // One block decoded, `frames` frames or the input's last (or the read's
    // failure recorded in it), and handed on; true when it is the last.
    bool decode(Block& b, std::int64_t frames) {
        try {
            b.frames = b.withFrames([&](auto* into) { return source->readFrames(into, frames); });
            b.last = b.frames < frames;
        } catch (...) {
            b.failure = std::current_exception();
            b.last = true;
        }
        const bool last = b.last;
        ring.publish();
        return last;
    }
};

// The writing stage: encodes behind, block by block, until the last block or
// a failure, which stops both rings so the other stages stop too. Where a
// file's channel groups run side by side, each writes its channels of a
// block on its own, so the blocks hold one channel after another (no two
// threads writing the same cache lines); the writer joins them into frames.
struct Writer {
    Output& output;
    Ring ring;
    Ring& input;
    Slot& slot;
    std::exception_ptr failure;
    int planes = 0;  // channels held one after another; 0: frames interleaved
    Block joined;  // where they are: a block of frames for the file

    void run() {
        try {
            while (Block* b = ring.peek())
                if (encode(*b)) break;
        } catch (...) {
            failure = std::current_exception();
            ring.stop();
            input.stop();
        }
    }

    // On the render's own thread: encodes every block handed on so far (none
    // once the render is interrupted or stopped: peek then gives nothing).
    void drain() {
        while (ring.filled()) {
            Block* b = ring.peek();
            if (!b || encode(*b)) return;
        }
    }

    // One block encoded and given back; true when it was the last.
    bool encode(Block& b) {
        Block& frames = framesOf(b);
        frames.withFrames([&](auto* samples) { output.write(samples, b.frames); });
        slot.done += b.frames;
        const bool last = b.last;
        ring.release();
        return last;
    }

    // The block as the file takes it: its frames, joined here where its
    // channels lie one after another (the joined block holds the same type).
    Block& framesOf(Block& b) {
        if (!planes) return b;
        if (joined.singles)
            joinChannels(b.singles.get(), planes, ring.capacity(), joined.singles.get(), b.frames);
        else
            joinChannels(b.doubles.get(), planes, ring.capacity(), joined.doubles.get(), b.frames);
        return joined;
    }
};

// The three stages of a render: reading, the instances (on the render's own
// thread, with a team for the channel groups) and writing. Reading and
// writing run on threads of their own while the batch leaves two cores
// spare for them (taken from the batch's count and given back at the end),
// else on the render's own thread, a block at a time, between the runs:
// when the renders of a batch fill the machine, more threads would only
// take turns on the same cores. A render that began without them takes them
// between two blocks once the batch has cores to spare (its last files).
// A file that fits in one block is read and written on the render's thread:
// threads of their own would cost more to start than they could save.
class Pipeline {
public:
    Pipeline(Patch& x, Slot& slot, std::int64_t capacity)
        : reader_(std::make_shared<Reader>(std::move(x.source), capacity, x.build.maxBlock)),
          writer_{*x.output,
                  Ring(ringBlocks, x.groups * x.outs, capacity, writesSingles(x), interruptFlag()),
                  reader_->ring,
                  slot,
                  {},
                  x.groups > 1 ? x.groups * x.outs : 0,
                  {}},
          spare_(x.s.spareCores) {
        if (writer_.planes)
            writer_.joined.allocate(static_cast<std::size_t>(capacity * writer_.planes),
                                    writesSingles(x));
        if (!reader_->oneBlock()) spread();
    }
    ~Pipeline() {
        stop();
        if (threaded_) spare_ += stageThreads;
    }

    // The input's block `ahead` places on, read first on this thread where
    // there is no reading thread.
    Block* input(std::size_t ahead) {
        if (!threaded_) reader_->fill(ahead);
        return reader_->ring.peek(ahead);
    }
    Ring& input() { return reader_->ring; }
    Ring& output() { return writer_.ring; }
    // Whether the output's blocks hold one channel after another.
    bool planes() const { return writer_.planes > 0; }

    // After a block is handed on: written here where there is no writing
    // thread, then both stages moved to threads where the cores are there.
    void written() {
        if (threaded_) return;
        writer_.drain();
        if (!reader_->done) spread();
    }

    // Waits for the writer to write the last block.
    void finish() {
        if (writeThread_.joinable()) writeThread_.join();
        if (writer_.failure) std::rethrow_exception(writer_.failure);
    }

    // Stops every stage; rethrows the writer's failure, which came first in
    // the stream when there is one (the writer lags behind the others).
    [[noreturn]] void fail() {
        stop();
        if (writer_.failure) std::rethrow_exception(writer_.failure);
        throw;
    }

private:
    void stop() {
        input().stop();
        output().stop();
        if (writeThread_.joinable()) writeThread_.join();
        if (!readThread_.joinable()) return;
        std::unique_lock lock(reader_->mutex);
        if (reader_->ended.wait_for(lock, std::chrono::milliseconds(200),
                                    [&] { return reader_->done; })) {
            lock.unlock();
            readThread_.join();
        } else {
            readThread_.detach();
        }
    }

    static constexpr int stageThreads = 2;

    // Whether the output's blocks hold the file's own 32-bit floats; else
    // doubles, as the instances made them, where the meters of --stats take
    // them from there or the file holds any other sample format.
    static bool writesSingles(const Patch& x) { return x.output->singles() && !x.stats; }

    // Reading and writing on threads of their own from here on, when two of
    // the batch's cores are spare. Called where this thread is in neither
    // stage: the writer has written every block handed on.
    void spread() {
        if (!takeCores(spare_)) return;
        threaded_ = true;
        try {
            readThread_ = std::thread([r = reader_] { r->run(); });
            writeThread_ = std::thread([this] { writer_.run(); });
        } catch (...) {
            stop();  // no thread to be had: the one started ends first
            spare_ += stageThreads;
            threaded_ = false;
            throw;
        }
    }

    // Two of the batch's spare cores, when it has them.
    static bool takeCores(std::atomic<int>& spare) {
        int free = spare.load();
        while (free >= stageThreads)
            if (spare.compare_exchange_weak(free, free - stageThreads)) return true;
        return false;
    }

    std::shared_ptr<Reader> reader_;
    Writer writer_;
    std::atomic<int>& spare_;
    bool threaded_ = false;  // reading and writing run on their own threads
    std::thread readThread_, writeThread_;
};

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

void renderJob(Shared& s, const Job& job, Slot& slot) {
    const auto patch = buildPatch(s, job);
    streamFile(*patch, slot);
}

void work(Shared& s, Slot& slot) {
    for (std::size_t k; (k = s.next++) < s.jobs.size();) {
        if (interruptSignal() != 0) break;
        try {
            renderJob(s, s.jobs[k], slot);
        } catch (const Interrupted&) {
            break;
        } catch (const std::bad_alloc&) {
            ++s.failed;
            s.report.say(
                "plusfx: " + labelOf(s.jobs[k]) +
                ": out of memory; render fewer files at once (--jobs), with shorter blocks "
                "(--block) or with fewer channels");
        } catch (const std::exception& e) {
            // A read cut short by the signal is the interruption, not a fault of the file.
            if (interruptSignal() != 0) break;
            ++s.failed;
            // In a batch, each line names its file.
            const std::string what = e.what(), label = labelOf(s.jobs[k]);
            s.report.say("plusfx: " +
                         (s.batch && what.find(label) == std::string::npos ? label + ": " : "") +
                         what);
        }
        slot.done = 0;
        slot.frames = 0;
        ++s.finished;
    }
    ++s.spareCores;
    std::lock_guard lock(s.mutex);
    --s.working;
    s.allDone.notify_all();
}

std::string progressText(Shared& s) {
    const std::size_t finished = s.finished;
    double part = static_cast<double>(finished);
    for (const Slot& slot : s.slots)
        if (const std::int64_t frames = slot.frames; frames > 0)
            part += std::min(1.0, static_cast<double>(slot.done) / static_cast<double>(frames));
    const int percent = static_cast<int>(100.0 * part / static_cast<double>(s.jobs.size()));
    std::string text = "plusfx: " + std::to_string(std::clamp(percent, 0, 100)) + "%";
    if (s.batch)
        text +=
            "  (" + std::to_string(finished) + " of " + std::to_string(s.jobs.size()) + " files)";
    return text;
}

// Every thread allocates from the one heap: what a finished render gives
// back is what the next one takes, on whichever thread it runs. (A heap per
// thread would keep each thread's largest render for the life of the batch,
// past any memory limit.) Each file's blocks come from that heap and go back
// to it, so the next file reuses the same pages instead of faulting in fresh
// ones from the system. The heap grows 64 MiB at a time, address space only
// (its pages are had when first touched): each growth locks the heap's
// mapping, stalling every thread that touches a fresh page of it, so the
// first files of a batch, all starting at once, would otherwise take turns.
void shareOneHeap() {
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
}

// Progress on a terminal, once a render has run for half a second, until
// every file is done or the command is interrupted.
void showProgressUntilDone(Shared& s) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(s.mutex);
    while (!s.allDone.wait_for(lock, std::chrono::milliseconds(200), [&] {
        return s.finished == s.jobs.size() || interruptSignal() != 0;
    })) {
        if (s.report.terminal() &&
            std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500)) {
            lock.unlock();
            s.report.progress(progressText(s));
            lock.lock();
        }
    }
}

// The exit status once the workers are done, with its line. A signal that
// came once every file was done (during the last rename, say) interrupted
// nothing: the outputs are in place.
int outcome(Shared& s) {
    if (const int signal = interruptSignal(); signal && s.finished < s.jobs.size()) {
        settleInterrupt();
        s.report.say("plusfx: interrupted");
        return 128 + signal;
    }
    settleInterrupt();
    if (s.failed > 0 && s.batch)
        s.report.say("plusfx: " + std::to_string(s.failed) + " of " +
                     std::to_string(s.jobs.size()) + " files failed");
    return s.failed > 0 ? 1 : 0;
}

}  // namespace

std::size_t measureInstance(const standin::ClassInfo& info) {
    const std::size_t before = standin::heldBytes();
    std::string error;
    const auto x = standin::Instance::create(info.name, &error);
    const std::size_t bytes = standin::heldBytes() - before;
    standin::clearConsole();
    return x ? bytes : 0;
}

int renderAll(const Plan& plan, const std::vector<Job>& jobs, unsigned threads) {
    threads = std::min(threads, mostThreads);
    const unsigned workers =
        std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(jobs.size())));
    shareOneHeap();
    Shared s{.plan = plan, .jobs = jobs, .batch = jobs.size() > 1, .threads = threads};
    shareMemory(s);
    s.spareCores = std::max(0, static_cast<int>(threads) - static_cast<int>(workers));
    s.slots = std::vector<Slot>(workers);
    s.working = workers;
    // One worker and no progress line to show: the render runs on this
    // thread, which would otherwise only wait (a thread costs a start).
    if (workers == 1 && !s.report.terminal()) {
        work(s, s.slots[0]);
        return outcome(s);
    }
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < workers; ++k)
        pool.emplace_back(work, std::ref(s), std::ref(s.slots[k]));
    showProgressUntilDone(s);
    // Workers stop at their next vector once interrupted. One that waits on
    // its input (a stalled pipe: the file library retries a read the signal
    // cut short) cannot; the interrupt's watcher then ends the process.
    for (auto& t : pool) t.join();
    s.report.endProgress();
    return outcome(s);
}

}  // namespace plusfx::command
