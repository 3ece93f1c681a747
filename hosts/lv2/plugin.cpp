// The LV2 side of an LV2 plugin made of one plusfx class. The class and the
// host operations it calls (hosts/embedded/host_ops.cpp, shared with the Pd build) are
// linked into the same shared object; what the host operations need done
// reaches this file through the internal interface in hosts/embedded/bridge.h.
//
// What an LV2 host sees: instantiate creates the class's instance at the
// host's rate; activate builds its 64-bit chain and then sends every control
// port's value as the port's message, so that the classes that return to
// their defaults at each build keep what the knobs show; run sends the
// controls that changed since the last block, then runs the class's routine
// on the block, widening the host's 32-bit samples to doubles and rounding
// the results back, all in one vectorised pass. A block in which no control
// port moved costs a look at each port and the passes over the samples:
// live users run blocks of 32 frames, where every instruction per call
// counts as much as one per frame at 512. Setters that rebuild a
// table go to the host's worker thread where the host offers one, as a
// message thread would take them.
// Console lines reach the host's log from instantiate, activate and cleanup;
// on the audio thread and the worker's they go nowhere.

#include "../rates.h"
#include "bridge.h"
#include "plugins.h"
#include "samples.h"
#include "wide.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace plusfx::lv2 {
namespace {

using embedded::ClassEntry;
using embedded::Guest;
using embedded::InstalledRoutine;
using embedded::MethodEntry;

// The class that the bundle's ext_main registered.
const ClassEntry* registered = nullptr;

// A message for the worker thread: one control's value, or the "clear"
// trigger with the value of every control to send again after it. The
// response to a "clear" carries back what the build after it installed.
struct Job {
    std::uint32_t control;  // an index into the plugin's controls, or clearJob
    float value;
    std::array<float, maxControls> values;
    InstalledRoutine installed;
};
// The worker passes a job as bytes, copied in and out with memcpy.
static_assert(std::is_trivially_copyable_v<Job>);
constexpr std::uint32_t clearJob = maxControls;

struct Instance;

// One vector of a block through the class: its conversions and routine for
// the plugin's inputs and outputs, in the processor's widest vectors.
using Block = void (*)(Instance& p, std::size_t at, long n);

// Whether a watched port moved since the last block (movedAmong).
using MovedCheck = bool (*)(const Instance& p);

// A port's word when nothing is connected: the "clear" trigger at rest.
constexpr float atRest = 0;

// One plugin instance: the guest (the class's record, its signal counts and
// the routine that run calls, `live`) and what the LV2 side keeps beside it.
struct Instance : Guest {
    Instance() { signalLimit = 2; }
    const Plugin* plugin = nullptr;
    double rate = 0;
    long maxBlock = fallbackBlock;
    Block block = nullptr;  // chosen once the class's inlets and outlets are known
    float latency = 0;  // what the latency port reports

    // The class's handlers: one setter per control, "clear" and "dsp64".
    std::array<const MethodEntry*, maxControls> setters{};
    const MethodEntry* clear = nullptr;
    const MethodEntry* dsp64 = nullptr;

    // Port buffers, as the host connected them.
    std::array<const float*, 2> audioIn{};
    std::array<float*, 2> audioOut{};
    std::array<const float*, maxControls> controls{};
    const float* clearPort = nullptr;
    float* latencyPort = nullptr;
    std::size_t inputCount = 0, audioCount = 0;  // the first ports: the audio inputs, then outputs

    // Per control: the last value that was a number, and the value the class
    // was last sent (not a number when it must be sent again).
    std::array<float, maxControls> held{};
    std::array<float, maxControls> sent{};
    float clearLast = 0;

    // The words each block looks at: the control ports (a port stands for
    // its default until the host connects it), then the trigger's where the
    // plugin has one (at rest while unconnected); what they held when the
    // changes were last delivered, as bits; and whether something is still
    // due: a control or "clear" the worker's queue had no room for, or
    // controls to send again after a "clear" on the worker. Until a port
    // moves or something is due, a block sends nothing.
    std::array<const float*, maxControls + 1> watched{};
    std::array<std::uint32_t, maxControls + 1> seen{};
    std::size_t watchedCount = 0;
    MovedCheck portsMoved = nullptr;  // for watchedCount ports
    bool due = true;
    std::size_t controlCount = 0;

    // The class's double vectors: the outputs, then the inputs (makeVectors).
    std::vector<double> scratch;
    std::array<double*, 2> ins{}, outs{};

    const LV2_Worker_Schedule* worker = nullptr;
    const LV2_Log_Log* log = nullptr;
    LV2_URID errorType = 0, noteType = 0;
};

// ---------------------------------------------------------------------------
// Console lines. Only the thread that holds the voice reaches a log: one
// running instantiate, activate or cleanup. Everywhere else a line is dropped
// after one atomic load, so the audio thread never waits or calls the host.

std::mutex voiceLock;
std::atomic<pthread_t> speaker{};  // the thread holding the voice, or none
const Instance* voice = nullptr;  // whose log, read by the speaker alone

template <class F>
void speaking(const Instance& p, F&& f) {
    std::lock_guard<std::mutex> hold(voiceLock);
    voice = &p;
    speaker.store(pthread_self(), std::memory_order_release);
    f();
    speaker.store(pthread_t{}, std::memory_order_release);
    voice = nullptr;
}

// ---------------------------------------------------------------------------
// Sending messages to the class.

// Builds the class's 64-bit chain; what it installs lands in `slot`.
void build(Instance& p, InstalledRoutine& slot) {
    embedded::build(p, *p.dsp64, p.rate, p.maxBlock, slot);
}

// The value a control port asks for, as the class may take it: within the
// class's range, and the last number when the port holds none.
float wanted(Instance& p, std::size_t k) {
    const Control& c = p.plugin->controls[k];
    const float v = p.controls[k] ? *p.controls[k] : c.initial;
    if (!std::isnan(v)) p.held[k] = std::clamp(v, c.minimum, c.maximum);
    return p.held[k];
}

void send(Instance& p, std::size_t k, float v) {
    call(p, *p.setters[k], static_cast<double>(v));
    p.sent[k] = v;
}

// Every control's value, as at activation: after a build or a "clear".
void sendAll(Instance& p) {
    for (std::size_t k = 0; k < p.plugin->controls.size(); ++k) send(p, k, wanted(p, k));
}

// "clear", then the chain built again (a class may give up the host's rate
// in its clear) and every control sent again with the values given. Leaves
// the record of what was sent alone: the worker thread calls it too.
void clearWith(Instance& p, InstalledRoutine& slot, const std::array<float, maxControls>& values) {
    call(p, *p.clear);
    build(p, slot);
    for (std::size_t k = 0; k < p.plugin->controls.size(); ++k)
        call(p, *p.setters[k], static_cast<double>(values[k]));
}

bool schedule(Instance& p, const Job& job) {
    return p.worker->schedule_work(p.worker->handle, sizeof job, &job) == LV2_WORKER_SUCCESS;
}

// "clear" with every control's value: at once without a worker, else on its
// thread. False when the worker's queue has no room.
bool startClear(Instance& p) {
    Job job{clearJob, 0, {}, {}};
    for (std::size_t k = 0; k < p.plugin->controls.size(); ++k) job.values[k] = wanted(p, k);
    if (!p.worker)
        clearWith(p, p.live, job.values);
    else if (!schedule(p, job))
        return false;
    p.sent = job.values;
    return true;
}

// A port's value as bits: a value that is not a number compares as itself.
std::uint32_t bitsOf(const float* port) { return std::bit_cast<std::uint32_t>(*port); }

// Whether any of the first watched ports holds other bits than when the
// changes were last delivered: a load and an exclusive or per port,
// unrolled for each count of ports, so that no port costs a test of the
// count. The instance keeps the one for its plugin (movedCheck).
template <std::size_t... K>
bool movedAmong(const Instance& p, std::index_sequence<K...>) {
    return ((bitsOf(p.watched[K]) ^ p.seen[K]) | ... | 0u) != 0;
}

template <std::size_t... N>
constexpr auto movedChecks(std::index_sequence<N...>) {
    return std::array<MovedCheck, sizeof...(N)>{
        [](const Instance& p) { return movedAmong(p, std::make_index_sequence<N>{}); }...};
}

// By the count of watched ports, none to every control and the trigger.
constexpr auto movedCheck = movedChecks(std::make_index_sequence<maxControls + 2>{});

// Before a block: a rising "clear" trigger, then every control whose value
// changed. Heavy ones go to the worker where there is one; when its queue is
// full, they and a "clear" stay due and are tried again before the next
// block. False when something stays due. Out of line: a block in which
// nothing moved keeps run() small.
[[gnu::noinline]] bool deliverChanges(Instance& p) {
    for (std::size_t k = 0; k < p.watchedCount; ++k) p.seen[k] = bitsOf(p.watched[k]);
    bool delivered = true;
    if (p.clearPort) {
        const float trigger = *p.clearPort;
        const bool rising = trigger > 0 && !(p.clearLast > 0);
        if (!rising || startClear(p))
            p.clearLast = trigger;
        else
            delivered = false;
    }
    for (std::size_t k = 0; k < p.controlCount; ++k) {
        const float v = wanted(p, k);
        if (v == p.sent[k]) continue;
        if (!p.worker || !p.plugin->controls[k].heavy)
            send(p, k, v);
        else if (schedule(p, Job{static_cast<std::uint32_t>(k), v, {}, {}}))
            p.sent[k] = v;
        else
            delivered = false;
    }
    return delivered;
}

using embedded::loops::narrow;
using embedded::loops::silence;
using embedded::loops::widen;

// One channel in: the host's samples, or silence from a port it left
// unconnected.
[[gnu::always_inline]] inline void take(const float* from, double* to, std::size_t n) {
    if (from)
        widen(from, to, n);
    else
        silence(to, n);
}

// One vector of at most maxBlock samples through the installed routine, for
// a plugin of Ins inputs and Outs outputs; both channels of a stereo plugin
// in one loop each way. Each pass reads the pointers it needs into locals,
// so that nothing its loop writes can move them, and the routine's call
// keeps no more than the instance and the span alive across it. A port the
// host left unconnected is silence in, nothing out.
template <int Ins>
[[gnu::always_inline]] inline void takeInputs(const Instance& p, std::size_t at, std::size_t n) {
    const float* const left = p.audioIn[0];
    const float* const right = p.audioIn[1];
    double* const in0 = p.ins[0];
    double* const in1 = p.ins[1];
    if (Ins == 1)
        take(left ? left + at : nullptr, in0, n);
    else if (left && right)
        widen(left + at, right + at, in0, in1, n);
    else {
        take(left ? left + at : nullptr, in0, n);
        take(right ? right + at : nullptr, in1, n);
    }
}

template <int Outs>
[[gnu::always_inline]] inline void giveOutputs(const Instance& p, std::size_t at, std::size_t n) {
    float* const left = p.audioOut[0];
    float* const right = p.audioOut[1];
    const double* const out0 = p.outs[0];
    const double* const out1 = p.outs[1];
    if (Outs == 2 && left && right)
        narrow(out0, out1, left + at, right + at, n);
    else {
        if (left) narrow(out0, left + at, n);
        if (Outs == 2 && right) narrow(out1, right + at, n);
    }
}

template <int Ins, int Outs>
[[gnu::always_inline]] inline void convertAndRun(Instance& p, std::size_t at, long n) {
    const auto length = static_cast<std::size_t>(n);
    takeInputs<Ins>(p, at, length);
    if (p.live.routine)
        p.live.run(&p.live, p.ins.data(), Ins, p.outs.data(), Outs, n);
    else
        for (int k = 0; k < Outs; ++k) silence(p.outs[k], length);
    giveOutputs<Outs>(p, at, length);
}

template <int Ins, int Outs>
Block blockFor() {
    constexpr auto f = [](Instance& p, std::size_t at, long n)
                           PLUSFX_INLINE { convertAndRun<Ins, Outs>(p, at, n); };
    return plusfx::widest_function<decltype(f), Instance&, std::size_t, long>();
}

// The class's inlets and outlets, one or two of each (bind checked them).
Block chooseBlock(const Instance& p) {
    if (p.signalIns == 1) return p.signalOuts == 1 ? blockFor<1, 1>() : blockFor<1, 2>();
    return p.signalOuts == 1 ? blockFor<2, 1>() : blockFor<2, 2>();
}

// ---------------------------------------------------------------------------
// LV2 entry points.

const LV2_Feature* feature(const LV2_Feature* const* features, const char* uri) {
    for (auto f = features; f && *f; ++f)
        if (std::strcmp((*f)->URI, uri) == 0) return *f;
    return nullptr;
}

// The largest vector prepared for, whatever the host states: longer blocks
// are processed in vectors of this length.
constexpr std::int32_t largestBlock = 1 << 20;

// The host's bufsz:maxBlockLength, or the fallback when it states none.
long maxBlockOf(const LV2_Feature* const* features, const LV2_URID_Map* map) {
    const LV2_Feature* f = feature(features, LV2_OPTIONS__options);
    if (!f || !map) return fallbackBlock;
    const LV2_URID key = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const LV2_URID integer = map->map(map->handle, LV2_ATOM__Int);
    for (auto o = static_cast<const LV2_Options_Option*>(f->data); o && (o->key || o->value); ++o)
        if (o->key == key && o->type == integer && o->size == sizeof(std::int32_t)) {
            const auto n = *static_cast<const std::int32_t*>(o->value);
            if (n > 0) return std::min(n, largestBlock);
        }
    return fallbackBlock;
}

void destroy(Instance* p) {
    if (p->record) speaking(*p, [p] { p->entry->release(p->record); });
    delete p;
}

// Looks up the class's handlers for the plugin's ports; false when the class
// does not have them or asked for other signal inlets and outlets.
bool bind(Instance& p) {
    p.clear = p.entry->find("clear");
    p.dsp64 = p.entry->find("dsp64");
    if (!p.clear || !p.dsp64 || !p.dsp64->hostOnly) return false;
    for (std::size_t k = 0; k < p.plugin->controls.size(); ++k) {
        const MethodEntry* m = p.entry->find(p.plugin->controls[k].message);
        if (!m || m->hostOnly || m->numbers != 1) return false;
        p.setters[k] = m;
    }
    return p.signalIns == static_cast<int>(p.plugin->inputs.size()) &&
           p.signalOuts == static_cast<int>(p.plugin->outputs.size());
}

// What the host offers: the maximum block length, the worker, the log.
void takeFeatures(Instance& p, const LV2_Feature* const* features) {
    const LV2_Feature* mapping = feature(features, LV2_URID__map);
    const auto* map = mapping ? static_cast<const LV2_URID_Map*>(mapping->data) : nullptr;
    p.maxBlock = maxBlockOf(features, map);
    if (const LV2_Feature* f = feature(features, LV2_WORKER__schedule))
        p.worker = static_cast<const LV2_Worker_Schedule*>(f->data);
    if (const LV2_Feature* f = feature(features, LV2_LOG__log); f && map) {
        p.log = static_cast<const LV2_Log_Log*>(f->data);
        p.errorType = map->map(map->handle, LV2_LOG__Error);
        p.noteType = map->map(map->handle, LV2_LOG__Note);
    }
}

// The class's double vectors, maxBlock samples each, the outputs at the
// lower addresses: a class that checks each output against each input for
// overlap then has its answer at the first comparison that can give it
// (every output ends before any input begins); false without memory.
bool makeVectors(Instance& p) {
    const std::size_t vector = static_cast<std::size_t>(p.maxBlock);
    try {
        p.scratch.assign((p.signalIns + p.signalOuts) * vector, 0.0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int k = 0; k < p.signalOuts; ++k) p.outs[k] = p.scratch.data() + k * vector;
    for (int k = 0; k < p.signalIns; ++k) p.ins[k] = p.scratch.data() + (p.signalOuts + k) * vector;
    return true;
}

// A rate no host runs the classes at: one line in the host's log, if it
// offers one, and no instance.
void refuseRate(const ClassEntry& entry, double rate, const LV2_Feature* const* features) {
    const LV2_Feature* mapping = feature(features, LV2_URID__map);
    const LV2_Feature* logging = feature(features, LV2_LOG__log);
    if (!mapping || !logging) return;
    const auto* map = static_cast<const LV2_URID_Map*>(mapping->data);
    const auto* log = static_cast<const LV2_Log_Log*>(logging->data);
    log->printf(log->handle, map->map(map->handle, LV2_LOG__Error), "%s: %s\n", entry.name.c_str(),
                rates::refusal(rate).text);
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    const Plugin* plugin = registered ? pluginOf(registered->name) : nullptr;
    if (!plugin) return nullptr;
    if (!rates::accepted(rate)) {
        refuseRate(*registered, rate, features);
        return nullptr;
    }
    auto* p = new (std::nothrow) Instance;
    if (!p) return nullptr;
    p->plugin = plugin;
    p->entry = registered;
    p->rate = rate;
    p->controlCount = plugin->controls.size();
    takeFeatures(*p, features);
    for (std::size_t k = 0; k < plugin->controls.size(); ++k) {
        p->held[k] = p->sent[k] = plugin->controls[k].initial;
        p->controls[k] = &plugin->controls[k].initial;
    }
    speaking(*p, [p] { embedded::create(*p); });
    if (!p->record || !bind(*p) || !makeVectors(*p)) {
        destroy(p);
        return nullptr;
    }
    p->block = chooseBlock(*p);
    p->latency = static_cast<float>(plugin->latency);
    p->inputCount = plugin->inputs.size();
    p->audioCount = plugin->inputs.size() + plugin->outputs.size();
    p->watchedCount = p->controlCount + (plugin->clearTrigger ? 1 : 0);
    p->portsMoved = movedCheck[p->watchedCount];
    for (std::size_t k = 0; k < p->watchedCount; ++k) p->watched[k] = &atRest;
    for (std::size_t k = 0; k < p->controlCount; ++k) p->watched[k] = p->controls[k];
    return p;
}

// Hosts may connect the audio ports before every block: they come first.
void connect_port(LV2_Handle h, std::uint32_t port, void* data) {
    auto& p = *static_cast<Instance*>(h);
    std::size_t k = port;
    if (k < p.inputCount) {
        p.audioIn[k] = static_cast<const float*>(data);
        return;
    }
    if (k < p.audioCount) {
        p.audioOut[k - p.inputCount] = static_cast<float*>(data);
        return;
    }
    const Plugin& d = *p.plugin;
    k -= p.audioCount;
    p.due = true;  // a control port connected elsewhere is looked at in the next block
    if (k < d.controls.size()) {
        p.controls[k] = data ? static_cast<const float*>(data) : &d.controls[k].initial;
        p.watched[k] = p.controls[k];
        return;
    }
    k -= d.controls.size();
    if (d.clearTrigger && k == 0) {
        p.clearPort = static_cast<const float*>(data);
        p.watched[p.controlCount] = data ? p.clearPort : &atRest;
        return;
    }
    k -= d.clearTrigger ? 1 : 0;
    if (d.latency && k == 0) p.latencyPort = static_cast<float*>(data);
}

void activate(LV2_Handle h) {
    auto& p = *static_cast<Instance*>(h);
    speaking(p, [&p] {
        build(p, p.live);
        sendAll(p);
    });
    p.clearLast = p.clearPort ? *p.clearPort : 0;
    p.due = true;  // the first block looks at every port
}

// A block longer than the host's stated maximum, in vectors of that length.
[[gnu::noinline]] void runLonger(Instance& p, std::uint32_t count) {
    for (std::size_t at = 0; at < count; at += static_cast<std::size_t>(p.maxBlock))
        p.block(p, at, std::min(static_cast<long>(count - at), p.maxBlock));
}

// Runs the block: the changes first, then the class's routine over the
// whole block, or over vectors of at most maxBlock samples for a host that
// exceeds the maximum it stated. No allocation, no lock, no call into the
// host but the worker's schedule_work.
void run(LV2_Handle h, std::uint32_t count) {
    auto& p = *static_cast<Instance*>(h);
    if (p.due || p.portsMoved(p)) [[unlikely]]
        p.due = !deliverChanges(p);
    if (p.latencyPort) *p.latencyPort = p.latency;
    if (static_cast<long>(count) <= p.maxBlock) [[likely]]
        p.block(p, 0, static_cast<long>(count));
    else
        runLonger(p, count);
}

void deactivate(LV2_Handle) {}

void cleanup(LV2_Handle h) { destroy(static_cast<Instance*>(h)); }

// The worker thread: heavy setters, and "clear" with every control sent again.
LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function respond,
                       LV2_Worker_Respond_Handle target, std::uint32_t size, const void* data) {
    auto& p = *static_cast<Instance*>(h);
    Job job;
    if (size != sizeof job) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&job, data, sizeof job);
    if (job.control == clearJob) {
        clearWith(p, job.installed, job.values);
        return respond(target, sizeof job, &job);
    }
    if (job.control >= p.plugin->controls.size()) return LV2_WORKER_ERR_UNKNOWN;
    call(p, *p.setters[job.control], static_cast<double>(job.value));
    return LV2_WORKER_SUCCESS;
}

// On the audio thread after a "clear" on the worker: the routine its build
// installed, and the controls that changed meanwhile sent again before the
// next block.
LV2_Worker_Status work_response(LV2_Handle h, std::uint32_t size, const void* data) {
    auto& p = *static_cast<Instance*>(h);
    Job job;
    if (size != sizeof job) return LV2_WORKER_ERR_UNKNOWN;
    std::memcpy(&job, data, sizeof job);
    p.live = job.installed;
    for (std::size_t k = 0; k < p.plugin->controls.size(); ++k)
        if (!(p.sent[k] == job.values[k])) p.sent[k] = NAN;
    p.due = true;
    return LV2_WORKER_SUCCESS;
}

const LV2_Worker_Interface workerInterface = {work, work_response, nullptr};

const void* extension_data(const char* uri) {
    return std::strcmp(uri, LV2_WORKER__interface) == 0 ? &workerInterface : nullptr;
}

// The class registers itself once, the first time the host asks.
const LV2_Descriptor* describe() {
    static const std::string uri = [] {
        ext_main(nullptr);
        const Plugin* plugin = registered ? pluginOf(registered->name) : nullptr;
        return plugin ? std::string(uriNamespace) + plugin->word : std::string();
    }();
    static const LV2_Descriptor descriptor = {
        uri.c_str(), instantiate, connect_port, activate, run, deactivate, cleanup, extension_data};
    return uri.empty() ? nullptr : &descriptor;
}

}  // namespace
}  // namespace plusfx::lv2

// ---------------------------------------------------------------------------
// The internal interface, for the host operations. Controls reach the class
// as messages by name, as at the leftmost inlet, so the layout of its float
// inlets goes unused.

namespace plusfx::embedded {

void declare(const ClassEntry& c) {
    if (!lv2::registered) lv2::registered = &c;
}

void print(bool error, const char* text) {
    using namespace plusfx::lv2;
    if (!pthread_equal(speaker.load(std::memory_order_acquire), pthread_self())) return;
    const Instance* p = voice;
    if (!p || !p->log) return;
    p->log->printf(p->log->handle, error ? p->errorType : p->noteType, "%s: %s\n",
                   p->entry->name.c_str(), text);
}

}  // namespace plusfx::embedded

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    return index == 0 ? plusfx::lv2::describe() : nullptr;
}
