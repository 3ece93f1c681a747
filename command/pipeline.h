// The pieces of a render's pipeline: blocks of interleaved frames handed from
// one thread to the next through a bounded ring, and a small team of threads that
// runs the instances of one file's channel groups side by side. Everything is
// allocated when a render starts; passing a block on allocates nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plusfx::command {

// Frames of a file, interleaved as the file gives or takes them: 32-bit
// floats for a file of them (widened or narrowed, exactly, where the host's
// vectors are filled and emptied), doubles for any other sample format
// (libsndfile converting). One of the two holds `capacity` frames.
struct Block {
    std::int64_t frames = 0;  // frames held
    bool last = false;  // nothing follows this block
    std::exception_ptr failure;  // the stage that fills it failed here: no samples
    std::unique_ptr<float[]> singles;
    std::unique_ptr<double[]> doubles;

    // Room for `samples` samples, 32-bit floats when `single`. Left as it
    // comes: a stage writes every frame it hands on before any is read, so
    // the pages of a large block are touched only as far as a file fills it.
    void allocate(std::size_t samples, bool single) {
        if (single)
            singles = std::make_unique_for_overwrite<float[]>(samples);
        else
            doubles = std::make_unique_for_overwrite<double[]>(samples);
    }
    // Calls f with the frames: a float* or a double*.
    template <class F>
    decltype(auto) withFrames(F f) {
        return singles ? f(singles.get()) : f(doubles.get());
    }
};

// A ring of blocks passed in order from one producer thread to one consumer
// thread. Each side may hold the next two of its blocks at once (a vector
// that crosses from one block into the next needs both). A side that waits
// wakes when the other moves, when the ring is stopped, or when `interrupt`
// becomes non-zero.
class Ring {
public:
    // Blocks of `capacity` frames of `channels` samples, 32-bit floats when
    // `singles`, else doubles.
    Ring(std::size_t blocks, int channels, std::int64_t capacity, bool singles,
         const std::atomic<int>& interrupt);
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // Producer: the free block `ahead` places after the next one to fill;
    // null when the ring is stopped or the render interrupted.
    Block* claim(std::size_t ahead = 0);
    void publish();  // hands the next block to fill over to the consumer
    // Consumer: the filled block `ahead` places after the next one to take;
    // null when the ring is stopped or the render interrupted.
    Block* peek(std::size_t ahead = 0);
    void release();  // gives the next filled block back to the producer
    // Wakes both sides for good: every later claim and peek returns null.
    void stop();
    // Whether the filled block `ahead` places after the next one to take is
    // there, so that peek would not wait for it.
    bool filled(std::size_t ahead = 0);
    std::int64_t capacity() const { return capacity_; }  // frames per channel of a block

private:
    template <class Ready>
    bool await(Ready ready);

    std::vector<Block> blocks_;
    std::int64_t capacity_;
    const std::atomic<int>& interrupt_;
    std::mutex mutex_;
    std::condition_variable moved_;
    std::size_t published_ = 0, released_ = 0;  // blocks ever handed over each way
    bool stopped_ = false;
};

// Threads that run one routine for each of `groups` indexes at once, the
// caller's own thread taking its share. Up to `threads` - 1 helpers join a
// run, each only while it holds one of the `spare` cores (shared by every
// render of a batch, and given back after the run); without any, the run is
// left to the caller. run() returns when every group is done, so what
// the caller does between two runs (messages, DSP builds) happens before and
// after every group's work, as in a sequential render.
class Team {
public:
    Team(int groups, int threads, std::atomic<int>& spare);
    ~Team();
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // Calls work(g) for every group g, spread over the threads, and returns
    // true; the first exception thrown is rethrown here once all are done.
    // Returns false, having called nothing, when no helper is to be had.
    // `work` is taken by reference, so nothing is allocated per run.
    template <class Work>
    bool run(Work& work) {
        return start({[](void* w, int g) { (*static_cast<Work*>(w))(g); }, &work});
    }
    int threads() const { return threads_; }

private:
    struct Task {
        void (*call)(void*, int);
        void* work;
    };
    bool start(Task task);
    int takeSpare();
    void member(int index, std::uint64_t seen);  // seen: the last run it need not join
    void share(int index);

    int groups_, threads_;
    std::atomic<int>& spare_;
    int helping_ = 0;  // members joining this run
    std::vector<std::thread> members_;
    std::mutex mutex_;
    std::condition_variable started_, finished_;
    Task task_{};
    std::uint64_t round_ = 0;  // runs begun
    int busy_ = 0;  // members still working on this run
    bool leaving_ = false;
    std::exception_ptr failure_;
};

}  // namespace plusfx::command
