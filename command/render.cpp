#include "render.h"

#include "audio.h"
#include "stats.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace pfx {

namespace {

// Frames read from the input and written to the output in one call; a
// vector never straddles the end of this block (it grows to the longest
// block length asked for).
constexpr std::int64_t kChunk = 1 << 16;

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int signal) { caught.store(signal); }

struct Interrupted {};

void stopIfInterrupted() {
    if (caught.load() != 0) throw Interrupted{};
}

// Standard error, shared by the workers: whole lines, and on a terminal one
// progress line that other lines are printed above.
class Report {
public:
    Report() : terminal_(isatty(STDERR_FILENO) == 1) {}

    void say(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "%s%s\n", shown_ ? "\r\033[K" : "", line.c_str());
        if (shown_) std::fprintf(stderr, "%s", progress_.c_str());
        std::fflush(stderr);
    }
    bool terminal() const { return terminal_; }
    void progress(std::string text) {
        std::lock_guard lock(mutex_);
        progress_ = std::move(text);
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
    Report report;
    std::atomic<std::size_t> next{0}, finished{0}, failed{0};
    std::atomic<unsigned> working{0};  // workers still in their loop
    std::vector<Slot> slots;
    std::mutex mutex;
    std::condition_variable allDone;
};

std::string labelOf(const Job& job) {
    return job.input ? job.input->string() : std::string("the default signal");
}

// The instances of one file, one per group of channels, and the state of
// their DSP chain.
struct Patch {
    Shared& s;
    std::string prefix;  // before each console line: the input in a batch
    std::vector<std::unique_ptr<standin::Instance>> instances;
    standin::Chain chain;
    double rate;
    long maxBlock;
    std::vector<double*> in, out;  // the host's vectors, group by group

    void console() {
        for (const auto& line : standin::takeConsole()) s.report.say(prefix + line.text);
    }

    void build() {
        in.clear();
        out.clear();
        for (auto& x : instances) {
            x->dsp(chain, rate, maxBlock);
            for (int k = 0; k < x->signalInlets(); ++k) in.push_back(x->inputVector(k));
            for (int k = 0; k < x->signalOutlets(); ++k) out.push_back(x->outputVector(k));
        }
    }

    void deliver(const Action& a) {
        switch (a.kind) {
            case Action::Kind::Message:
                for (auto& x : instances) x->message(a.name, a.args);
                break;
            case Action::Kind::Number:
                for (auto& x : instances) x->number(a.inlet, a.args[0]);
                break;
            case Action::Kind::Rebuild:
                if (a.chain) chain = *a.chain;
                if (a.rate) rate = *a.rate;
                build();
                break;
        }
    }
};

void renderJob(Shared& s, const Job& job, Slot& slot) {
    const Plan& p = s.plan;
    const std::string label = labelOf(job);
    auto source = job.input ? Source::file(*job.input) : Source::generated(p.defaultRate);
    const int ins = p.info.signalInlets, outs = p.info.signalOutlets;
    const int channels = source->channels;
    if (channels % ins != 0)
        throw Failure(label + " has " + std::to_string(channels) + " channel" +
                      (channels == 1 ? "" : "s") + ", not a multiple of the " +
                      std::to_string(ins) + " signal inlets of " + p.info.name);
    if (outs < 1) throw Failure(p.info.name + " has no signal outlet");
    const int groups = channels / ins;
    const int outChannels = groups * outs;
    const int fileRate = static_cast<int>(source->rate);
    checkOutputPath(job.output, job.input ? &*job.input : nullptr);
    Output output(job.output, outputFormat(job.output, source->format, p.subtype, outChannels, fileRate),
                  outChannels, fileRate);
    slot.frames = source->frames;

    Patch patch{s, s.batch ? label + ": " : "", {}, p.chain, source->rate,
                *std::max_element(p.blocks.begin(), p.blocks.end()), {}, {}};
    for (int g = 0; g < groups; ++g) {
        std::string error;
        patch.instances.push_back(standin::Instance::create(p.info.name, &error));
        if (!patch.instances.back()) {
            standin::clearConsole();
            throw Failure(error);
        }
    }
    std::unique_ptr<FileStats> stats;
    if (p.stats) stats = std::make_unique<FileStats>(groups, ins, outs, source->rate);
    for (const Action& a : p.before) patch.deliver(a);
    patch.build();
    patch.console();

    const std::int64_t chunk = std::max<std::int64_t>(kChunk, patch.maxBlock);
    std::vector<double> inBlock(chunk * channels), outBlock(chunk * outChannels);
    std::int64_t have = 0, at = 0, filled = 0, position = 0;
    bool end = false;
    std::size_t turn = 0, next = 0;
    while (true) {
        std::int64_t n = p.blocks[turn++ % p.blocks.size()];
        if (at + n > have && !end) {
            stopIfInterrupted();
            std::memmove(inBlock.data(), inBlock.data() + at * channels,
                         sizeof(double) * (have - at) * channels);
            have -= at;
            at = 0;
            const std::int64_t want = chunk - have;
            const std::int64_t got = source->read(inBlock.data() + have * channels, want);
            have += got;
            end = got < want;
        }
        n = std::min(n, have - at);
        if (n <= 0) break;
        if (next < p.timed.size() && p.timed[next].offset <= position) {
            while (next < p.timed.size() && p.timed[next].offset <= position)
                patch.deliver(p.timed[next++]);
            patch.console();
        }
        if (filled + n > chunk) {
            output.write(outBlock.data(), filled);
            slot.done += filled;
            filled = 0;
        }
        const double* from = inBlock.data() + at * channels;
        for (int c = 0; c < channels; ++c) {
            double* v = patch.in[c];
            for (std::int64_t i = 0; i < n; ++i) v[i] = from[i * channels + c];
        }
        for (auto& x : patch.instances) x->performInPlace(n);
        if (stats)
            for (int g = 0; g < groups; ++g) stats->add(g, &patch.in[g * ins], &patch.out[g * outs], n);
        double* to = outBlock.data() + filled * outChannels;
        for (int c = 0; c < outChannels; ++c) {
            const double* v = patch.out[c];
            for (std::int64_t i = 0; i < n; ++i) to[i * outChannels + c] = v[i];
        }
        at += n;
        position += n;
        filled += n;
    }
    output.write(outBlock.data(), filled);
    slot.done += filled;
    stopIfInterrupted();
    output.commit();
    if (stats)
        p.stats->finish(static_cast<std::size_t>(&job - s.jobs.data()),
                        job.input ? std::optional(job.input->string()) : std::nullopt,
                        job.output.string(), source->rate, *stats);
    if (const std::size_t left = p.timed.size() - next)
        s.report.say("plusfx: note: " + label + " ends at sample " + std::to_string(position) +
                     "; " + std::to_string(left) + " later action" + (left == 1 ? " was" : "s were") +
                     " not delivered");
}

void work(Shared& s, Slot& slot) {
    for (std::size_t k; (k = s.next++) < s.jobs.size();) {
        if (caught.load() != 0) break;
        try {
            renderJob(s, s.jobs[k], slot);
        } catch (const Interrupted&) {
            break;
        } catch (const std::exception& e) {
            // A read cut short by the signal is the interruption, not a fault of the file.
            if (caught.load() != 0) break;
            ++s.failed;
            // In a batch, each line names its file.
            const std::string what = e.what(), label = labelOf(s.jobs[k]);
            s.report.say("plusfx: " + (s.batch && what.find(label) == std::string::npos ? label + ": " : "") + what);
        }
        slot.done = 0;
        slot.frames = 0;
        ++s.finished;
    }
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
        text += "  (" + std::to_string(finished) + " of " + std::to_string(s.jobs.size()) +
                " files)";
    return text;
}

}  // namespace

void catchInterrupts() {
    struct sigaction a {};
    a.sa_handler = onSignal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;  // no restart: a blocked read returns and the render sees the signal
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &a, nullptr);
    // Past a file-size limit a write fails with an error instead of ending
    // the process.
    ::signal(SIGXFSZ, SIG_IGN);
}

int renderAll(const Plan& plan, const std::vector<Job>& jobs, unsigned threads) {
    Shared s{plan, jobs, jobs.size() > 1, {}, {}, {}, {}, {}, {}, {}, {}};
    const unsigned workers = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(jobs.size())));
    s.slots = std::vector<Slot>(workers);
    s.working = workers;
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < workers; ++k) pool.emplace_back(work, std::ref(s), std::ref(s.slots[k]));

    // Progress on a terminal, once a render has run for half a second.
    const auto start = std::chrono::steady_clock::now();
    {
        std::unique_lock lock(s.mutex);
        while (!s.allDone.wait_for(lock, std::chrono::milliseconds(200), [&] {
            return s.finished == jobs.size() || caught.load() != 0;
        })) {
            if (s.report.terminal() && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500)) {
                lock.unlock();
                s.report.progress(progressText(s));
                lock.lock();
            }
        }
    }
    if (const int signal = caught.load()) {
        // Workers stop at their next vector. One that waits on its input (a
        // stalled pipe: the file library retries a read the signal cut
        // short) cannot, so after a moment the render ends without it.
        std::unique_lock lock(s.mutex);
        if (!s.allDone.wait_for(lock, std::chrono::milliseconds(500), [&] { return s.working == 0; })) {
            removeTemporaries();
            s.report.endProgress();
            s.report.say("plusfx: interrupted");
            std::fflush(stderr);
            std::_Exit(128 + signal);
        }
    }
    for (auto& t : pool) t.join();
    s.report.endProgress();
    if (const int signal = caught.load()) {
        s.report.say("plusfx: interrupted");
        return 128 + signal;
    }
    if (s.failed > 0 && s.batch)
        s.report.say("plusfx: " + std::to_string(s.failed) + " of " + std::to_string(jobs.size()) +
                     " files failed");
    return s.failed > 0 ? 1 : 0;
}

}  // namespace pfx
