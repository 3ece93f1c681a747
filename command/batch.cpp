#include "batch.h"

#include "audio.h"
#include "interrupts.h"
#include "memory.h"

#include <malloc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

namespace plusfx::command {

Report::Report() : terminal_(isatty(STDERR_FILENO) == 1) {}

void Report::say(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s%s\n", shown_ ? "\r\033[K" : "", printable(line).c_str());
    if (shown_) std::fprintf(stderr, "%s", progress_.c_str());
    std::fflush(stderr);
}

void Report::progress(std::string text) {
    std::lock_guard lock(mutex_);
    progress_ = fitted(std::move(text));
    shown_ = true;
    std::fprintf(stderr, "\r\033[K%s", progress_.c_str());
    std::fflush(stderr);
}

void Report::endProgress() {
    std::lock_guard lock(mutex_);
    if (shown_) std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

std::string Report::fitted(std::string text) {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return text;
    std::size_t shown = 0, at = 0;
    for (; at < text.size(); ++at)
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && ++shown == size.ws_col) break;
    text.resize(at);
    return text;
}

std::string labelOf(const Job& job) {
    return job.input ? readName(*job.input) : std::string("the default signal");
}

namespace {

// The memory renders may take, for the line that refuses one.
std::string room(const Shared& s) {
    const std::string held = sizeText(static_cast<double>(s.heldBefore));
    if (s.plan.maxMemory)
        return "the --max-memory limit of " + sizeText(static_cast<double>(*s.plan.maxMemory)) +
               " leaves (" + held + " are in use before rendering)";
    return "the " + sizeText(static_cast<double>(*s.memoryLimit)) +
           " of memory available (--max-memory sets the limit)";
}

}  // namespace

Reservation::Reservation(Shared& s, std::uint64_t bytes, const std::string& label, int instances)
    : s_(s) {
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

Reservation::~Reservation() {
    if (!held_) return;
    std::lock_guard lock(s_.mutex);
    s_.reserved -= bytes_;
    --s_.holding;
    s_.memoryFreed.notify_all();
}

namespace {

// More threads than any machine has cores: --jobs beyond it changes nothing.
constexpr unsigned mostThreads = 4096;

// What the renders may hold at once: the limit less what the process holds
// already (the class, the actions, the libraries).
void shareMemory(Shared& s) {
    const auto limit = memoryLimit(s.plan.maxMemory);
    s.heldBefore = residentBytes();
    if (limit) s.memoryLimit = *limit > s.heldBefore ? *limit - s.heldBefore : 0;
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
