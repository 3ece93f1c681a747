#include "render.h"

#include "audio.h"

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
#include <new>
#include <optional>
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
    // Memory: the limit renders share (--max-memory, else what the machine
    // has available at the start; nothing when unknown), and what the renders
    // under way hold by their estimates.
    std::optional<std::uint64_t> memoryLimit;
    std::uint64_t reserved = 0;    // under mutex
    unsigned holding = 0;          // renders holding a reservation, under mutex
    std::condition_variable memoryFreed;
};

std::string labelOf(const Job& job) {
    return job.input ? job.input->string() : std::string("the default signal");
}

std::string hertz(double rate) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", rate);
    return text;
}

std::string rateRange() {
    return "the classes run at " + hertz(standin::kLowestRate) + " to " + hertz(standin::kHighestRate) + " Hz";
}

std::string rateRefused(double rate) { return rateRange() + ", not " + hertz(rate) + " Hz"; }

// A file at a rate no host runs at is refused before anything is made.
void checkRate(const Source& source, const std::string& label) {
    if (!standin::rateAccepted(source.rate))
        throw Failure(label + " has a sample rate of " + hertz(source.rate) + " Hz; " + rateRange());
}

// What a render holds, about, by the time it streams: each instance with its
// buffers and the host's vectors, and the blocks of samples read and written.
std::uint64_t estimateBytes(const Plan& p, int groups, int channels, int outChannels, std::int64_t chunk,
                            long maxBlock) {
    const auto vectors = static_cast<std::uint64_t>(p.info.signalInlets + p.info.signalOutlets) *
                         static_cast<std::uint64_t>(maxBlock) * sizeof(double);
    const auto perInstance = p.instanceBytes + static_cast<std::uint64_t>(p.info.recordSize) + vectors;
    // Interleaved doubles in and out, the single-precision copies and a
    // cleaned copy of an output block.
    const auto blocks = static_cast<std::uint64_t>(chunk) *
                        (static_cast<std::uint64_t>(channels) * (sizeof(double) + sizeof(float)) +
                         static_cast<std::uint64_t>(outChannels) * (2 * sizeof(double) + sizeof(float)));
    return static_cast<std::uint64_t>(groups) * perInstance + blocks;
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
                          " of " + s.plan.info.name + " and the sample blocks), more than " +
                          (s.plan.maxMemory ? "the --max-memory limit of " + sizeText(static_cast<double>(limit))
                                            : "the " + sizeText(static_cast<double>(limit)) +
                                                  " of memory available (--max-memory sets the limit)"));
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

// The memory the machine has available now (MemAvailable), or nothing.
std::optional<std::uint64_t> availableMemory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return std::nullopt;
    std::optional<std::uint64_t> bytes;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) bytes = static_cast<std::uint64_t>(kib) * 1024;
    std::fclose(f);
    return bytes;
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
            if (!x->dsp(chain, rate, maxBlock)) throw Failure(rateRefused(rate));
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
    checkRate(*source, label);
    const int fileRate = static_cast<int>(source->rate);
    const long longest = *std::max_element(p.blocks.begin(), p.blocks.end());
    const std::int64_t chunkFrames = std::max<std::int64_t>(kChunk, longest);
    const Reservation memory(s, estimateBytes(p, groups, channels, outChannels, chunkFrames, longest), label,
                             groups);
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
        } catch (const std::bad_alloc&) {
            ++s.failed;
            s.report.say("plusfx: " + labelOf(s.jobs[k]) +
                         ": out of memory; render fewer files at once (--jobs), with shorter blocks "
                         "(--block) or with fewer channels");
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

std::size_t measureInstance(const standin::ClassInfo& info) {
    const std::size_t before = standin::heldBytes();
    std::string error;
    const auto x = standin::Instance::create(info.name, &error);
    const std::size_t bytes = standin::heldBytes() - before;
    standin::clearConsole();
    return x ? bytes : 0;
}

std::string sizeText(double bytes) {
    constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    while (bytes >= 1024 && u < 6) {
        bytes /= 1024;
        ++u;
    }
    char text[64];
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return text;
}

void catchInterrupts() {
    struct sigaction a {};
    a.sa_handler = onSignal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;  // no restart: a blocked read returns and the render sees the signal
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &a, nullptr);
    // A reader of standard error that goes away (a closed pipe) ends nothing:
    // the lines are lost, the renders go on.
    ::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails with an error instead of ending
    // the process.
    ::signal(SIGXFSZ, SIG_IGN);
}

int renderAll(const Plan& plan, const std::vector<Job>& jobs, unsigned threads) {
    Shared s{plan, jobs, jobs.size() > 1, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    s.memoryLimit = plan.maxMemory ? plan.maxMemory : availableMemory();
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
    // A signal that came once every file was done (during the last rename,
    // say) interrupted nothing: the outputs are in place.
    if (const int signal = caught.load(); signal && s.finished < jobs.size()) {
        s.report.say("plusfx: interrupted");
        return 128 + signal;
    }
    if (s.failed > 0 && s.batch)
        s.report.say("plusfx: " + std::to_string(s.failed) + " of " + std::to_string(jobs.size()) +
                     " files failed");
    return s.failed > 0 ? 1 : 0;
}

}  // namespace pfx
