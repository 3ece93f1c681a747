// A small LV2 host on lilv for the tests: the build's plusfx.lv2 bundle
// loaded alone, and one plugin instance with its ports, the features a DAW
// offers (URID map, log, options with the maximum block length, a worker)
// and a record of what the plugin logged.
#pragma once

#include <lilv/lilv.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lv2test {

// The lilv world with the build's bundle loaded, made once for the process.
LilvWorld* world();
const LilvPlugin* plugin(const std::string& uri);

// A URI node of the world, kept for the life of the process.
const LilvNode* node(const char* uri);

enum class Worker {
    None,  // no worker feature: heavy setters run in run()
    Synchronous,  // schedule_work runs work() at once; responses follow the block
    Threaded,  // a thread of its own runs work(), as in a DAW; responses follow a block
};

struct Setup {
    double rate = 48000;
    long maxBlock = 1024;  // stated as bufsz:maxBlockLength; 0 states none
    Worker worker = Worker::None;
    int refusals = 0;  // schedule_work refuses this many jobs first, as a full queue does
};

struct LogLine {
    bool error;
    std::string text;
    bool inRun;  // logged while run() or the worker's calls in it were running
};

// Allocations (malloc and its relatives, free) and mutex locks counted over
// the whole program while watching, that is inside a plugin's run() but not
// in the worker's calls it makes. canWatch() is false in sanitizer builds,
// whose runtimes bring their own allocator.
bool canWatch();
void watch(bool on);
long allocationsWatched();
long locksWatched();

// One plugin instance. Audio ports are connected to the caller's buffers at
// each run; control ports to values the host holds, each at its default
// until set.
class Host {
public:
    Host(const LilvPlugin* p, const Setup& setup);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool instantiated() const { return instance_ != nullptr; }
    void set(const std::string& symbol, float value);
    float get(const std::string& symbol) const;
    void activate();
    void deactivate();
    // Runs n samples from the inputs into the outputs (one pointer per audio
    // port, each at the first sample of the block), then delivers the
    // worker's responses.
    void run(const std::vector<const float*>& in, const std::vector<float*>& out, std::uint32_t n);

    // Waits until the worker thread has done every job scheduled so far.
    void drainWorker();

    const std::vector<LogLine>& log() const { return log_; }

    struct Features;

private:
    std::uint32_t index(const std::string& symbol) const;

    const LilvPlugin* plugin_;
    LilvInstance* instance_ = nullptr;
    std::unique_ptr<Features> features_;
    std::vector<float> values_;  // one per port: the control ports' values
    std::vector<std::uint32_t> audioIns_, audioOuts_;
    std::vector<LogLine> log_;
    bool running_ = false;
    bool active_ = false;
};

}  // namespace lv2test
