// The three stages of a render (reading, the instances on the render's own
// thread, writing), built from the pipeline's blocks and rings, and the size
// of their blocks.
#pragma once

#include "audio.h"
#include "batch.h"
#include "interrupts.h"
#include "patch.h"
#include "pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace plusfx::command {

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
// Frames in one block of the pipeline for a file with this many channels
// (the wider side, in or out), this longest vector and this many frames by
// its header (0 or less: not known). A file shorter than a block gets one
// frame more than it holds, so that its first read is its last and nothing
// is allocated that it would not fill; a header that says too little costs
// more reads, nothing else.
inline std::int64_t blockFrames(int channels, long longestVector, std::int64_t fileFrames) {
    const std::int64_t full =
        std::max<std::int64_t>({blockSamples / channels, minBlockFrames, longestVector});
    if (fileFrames <= 0 || fileFrames >= full) return full;
    return std::max<std::int64_t>(fileFrames + 1, longestVector);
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

}  // namespace plusfx::command
