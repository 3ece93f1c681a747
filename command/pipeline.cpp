#include "pipeline.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace plusfx::command {

namespace {
// How often a waiting side looks at the interrupt flag: a signal handler
// cannot wake a condition variable.
constexpr auto interruptPoll = std::chrono::milliseconds(20);
}  // namespace

Ring::Ring(std::size_t blocks, int channels, std::int64_t capacity, bool singles,
           const std::atomic<int>& interrupt)
    : blocks_(blocks), capacity_(capacity), interrupt_(interrupt) {
    const auto samples = static_cast<std::size_t>(capacity * channels);
    for (Block& b : blocks_) b.allocate(samples, singles);
}

template <class Ready>
bool Ring::await(Ready ready) {
    std::unique_lock lock(mutex_);
    while (!stopped_ && interrupt_.load() == 0 && !ready()) moved_.wait_for(lock, interruptPoll);
    return !stopped_ && interrupt_.load() == 0;
}

Block* Ring::claim(std::size_t ahead) {
    const std::size_t slot = published_ + ahead;  // only this thread moves published_
    if (!await([&] { return slot - released_ < blocks_.size(); })) return nullptr;
    Block& b = blocks_[slot % blocks_.size()];
    b.frames = 0;
    b.last = false;
    b.failure = nullptr;
    return &b;
}

void Ring::publish() {
    {
        std::lock_guard lock(mutex_);
        ++published_;
    }
    moved_.notify_all();
}

Block* Ring::peek(std::size_t ahead) {
    const std::size_t slot = released_ + ahead;  // only this thread moves released_
    if (!await([&] { return slot < published_; })) return nullptr;
    return &blocks_[slot % blocks_.size()];
}

void Ring::release() {
    {
        std::lock_guard lock(mutex_);
        ++released_;
    }
    moved_.notify_all();
}

bool Ring::filled(std::size_t ahead) {
    std::lock_guard lock(mutex_);
    return released_ + ahead < published_;
}

void Ring::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    moved_.notify_all();
}

Team::Team(int groups, int threads, std::atomic<int>& spare)
    : groups_(groups), threads_(std::max(1, std::min(groups, threads))), spare_(spare) {}

Team::~Team() {
    {
        std::lock_guard lock(mutex_);
        leaving_ = true;
    }
    started_.notify_all();
    for (auto& t : members_) t.join();
}

// Groups index, index + n, ... belong to the thread numbered index of the n
// that run them.
void Team::share(int index) {
    try {
        for (int g = index; g < groups_; g += helping_ + 1) task_.call(task_.work, g);
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
    }
}

// As many spare cores as this run can use, taken from the shared count.
int Team::takeSpare() {
    int free = spare_.load();
    int take = 0;
    do take = std::clamp(free, 0, threads_ - 1);
    while (take > 0 && !spare_.compare_exchange_weak(free, free - take));
    return take;
}

bool Team::start(Task task) {
    int helpers = takeSpare();
    if (helpers == 0) return false;
    {
        std::lock_guard lock(mutex_);
        // Helpers start when first lent a core, so a batch that keeps every
        // core busy starts none.
        try {
            while (static_cast<int>(members_.size()) < helpers)
                members_.emplace_back(&Team::member, this, static_cast<int>(members_.size()) + 1,
                                      round_);
        } catch (const std::system_error&) {
            // No more threads to be had: the run makes do with those there are.
            spare_ += helpers - static_cast<int>(members_.size());
            helpers = static_cast<int>(members_.size());
        }
        task_ = task;
        failure_ = nullptr;
        helping_ = helpers;
        busy_ = helpers;
        ++round_;
    }
    started_.notify_all();
    share(0);
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return busy_ == 0; });
    helping_ = 0;
    spare_ += helpers;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return true;
}

void Team::member(int index, std::uint64_t seen) {
    while (true) {
        {
            std::unique_lock lock(mutex_);
            started_.wait(lock, [&] { return leaving_ || round_ != seen; });
            if (leaving_) return;
            seen = round_;
            if (index > helping_) continue;
        }
        share(index);
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        finished_.notify_one();
    }
}

}  // namespace plusfx::command
