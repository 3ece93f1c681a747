// The VST3 face of a plusfx class: one bundle per class, holding one class
// that is its own edit controller (a single-component effect). The main bus
// is stereo, or mono for a mono class where the host asks (on stereo a mono
// class runs one instance per channel). Parameters are the class's rows
// (ids in the rows' order, then the "clear" trigger where the class offers
// one); the host's parameter queues are delivered at their points' sample
// offsets inside a block. The state is every row's value; the latency is the
// class's own.
//
// The interfaces are travesty's: each is a table of functions, and an
// interface pointer points at the object's field that holds its table.

#include "instance.h"

#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace plusfx::vst3 {
namespace {

using namespace plusfx::daw;

// travesty's failure codes as results: on Windows they are COM's HRESULTs,
// written as unsigned numbers above INT32_MAX that stand for negative ones.
constexpr v3_result code(long long e) {
    return static_cast<v3_result>(static_cast<std::uint32_t>(e));
}
constexpr v3_result noInterface = code(V3_NO_INTERFACE);
constexpr v3_result internalError = code(V3_INTERNAL_ERR);
constexpr v3_result notImplemented = code(V3_NOT_IMPLEMENTED);
constexpr v3_result invalidArgument = code(V3_INVALID_ARG);
constexpr v3_result noMemory = code(V3_NOMEM);

// ---------------------------------------------------------------------------
// Strings and ids.

// UTF-8 into VST3's UTF-16 strings (the rows' text is within the BMP).
void utf16(const char* from, int16_t* to, std::size_t size) {
    std::size_t n = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(from);
    while (*s && n + 1 < size) {
        unsigned c = *s++;
        if (c >= 0xe0 && s[0] && s[1]) {
            c = (c & 0x0f) << 12 | (s[0] & 0x3f) << 6 | (s[1] & 0x3f);
            s += 2;
        } else if (c >= 0xc0 && s[0]) {
            c = (c & 0x1f) << 6 | (s[0] & 0x3f);
            s += 1;
        }
        to[n++] = static_cast<int16_t>(c);
    }
    to[n] = 0;
}

// VST3's UTF-16 back into ASCII text; false for anything else.
bool ascii(const int16_t* from, char* to, std::size_t size) {
    std::size_t n = 0;
    for (; from[n]; ++n) {
        if (n + 1 >= size || from[n] < 0 || from[n] > 0x7e) return false;
        to[n] = static_cast<char>(from[n]);
    }
    to[n] = 0;
    return true;
}

void text(char* to, std::size_t size, const std::string& from) {
    std::snprintf(to, size, "%s", from.c_str());
}

// The class's id: "plusfx:" and its word, zero-padded to 16 bytes.
void classId(v3_tuid id) {
    const std::string& name = carried()->entry->name;
    std::memset(id, 0, sizeof(v3_tuid));
    const std::string key = "plusfx:" + name.substr(1, name.size() - 2);
    std::memcpy(id, key.data(), std::min<std::size_t>(key.size(), sizeof(v3_tuid)));
}

bool same(const v3_tuid a, const v3_tuid b) { return std::memcmp(a, b, sizeof(v3_tuid)) == 0; }

// ---------------------------------------------------------------------------
// Normalised values, as VST3 hosts exchange them: whole steps for stepped
// parameters, a log taper where the row has one.

double toNormal(const Facts& f, double v) {
    v = std::clamp(v, f.lower, f.upper);
    if (f.logarithmic && !f.stepped) return std::log(v / f.lower) / std::log(f.upper / f.lower);
    return (v - f.lower) / (f.upper - f.lower);
}

// How many low bits of a float's significand are zero: round values ("-20",
// "0.25") have many, the floats around them few.
int roundness(float x) {
    const auto bits = std::bit_cast<std::uint32_t>(x) & 0x7fffffu;
    return bits == 0 ? 32 : __builtin_ctz(bits);
}

// Hosts keep a parameter as a float and many keep its normalised value as a
// float too (Ardour does), which holds fewer steps than the range: several
// floats near the plain value map to the normalised float the host sent.
// Of those the roundest is the value the user set, so a host's -20 or 0.25
// reaches the class as exactly that. A normalised value that is no float
// came from a host working in doubles: its plain value's nearest float.
double toPlain(const Facts& f, double n) {
    n = std::clamp(n, 0.0, 1.0);
    if (f.stepped) return f.lower + std::round(n * (f.upper - f.lower));
    const double v = f.logarithmic ? f.lower * std::pow(f.upper / f.lower, n)
                                   : f.lower + n * (f.upper - f.lower);
    const auto sent = static_cast<float>(n);
    float best = static_cast<float>(v);
    if (static_cast<double>(sent) != n) return best;
    constexpr int reach = 64;  // floats each side: wider than any range's spread
    float x = best;
    for (int k = 0; k < reach; ++k) x = std::nextafter(x, -INFINITY);
    int bestRoundness = -1;
    for (int k = 0; k <= 2 * reach; ++k, x = std::nextafter(x, INFINITY)) {
        if (static_cast<float>(toNormal(f, x)) != sent || roundness(x) <= bestRoundness) continue;
        best = x;
        bestRoundness = roundness(x);
    }
    return best;
}

// ---------------------------------------------------------------------------
// The plugin object.

struct Plugin {
    // The interface tables, each field one interface pointer's target.
    const v3_component_cpp* component;
    const v3_audio_processor_cpp* processor;
    const v3_edit_controller_cpp* controller;
    std::atomic<std::uint32_t> refs{1};

    Instance* instance = nullptr;
    int channels = 2;  // the main bus's
    bool active = false;
    bool setUp = false;  // the host gave its rate and block length
    bool prepared = false;  // the chains are built at them
    double rate = 44100;
    long maxBlock = 4096;
    Values shown{};  // the controller's plain values, as the host set them
    v3_component_handler** handler = nullptr;
};

template <class T>
Plugin& self(void* interface) {
    return *reinterpret_cast<Plugin*>(static_cast<char*>(interface) - T::offset);
}

struct AtComponent {
    static constexpr std::size_t offset = offsetof(Plugin, component);
};
struct AtProcessor {
    static constexpr std::size_t offset = offsetof(Plugin, processor);
};
struct AtController {
    static constexpr std::size_t offset = offsetof(Plugin, controller);
};

v3_result queryPlugin(Plugin& p, const v3_tuid iid, void** obj) {
    if (same(iid, v3_funknown_iid) || same(iid, v3_plugin_base_iid) || same(iid, v3_component_iid))
        *obj = &p.component;
    else if (same(iid, v3_audio_processor_iid))
        *obj = &p.processor;
    else if (same(iid, v3_edit_controller_iid))
        *obj = &p.controller;
    else {
        *obj = nullptr;
        return noInterface;
    }
    p.refs.fetch_add(1, std::memory_order_relaxed);
    return V3_OK;
}

void release(Plugin* p) {
    if (p->handler) v3_cpp_obj_unref(p->handler);
    destroy(p->instance);
    delete p;
}

uint32_t unrefPlugin(Plugin& p) {
    const std::uint32_t left = p.refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) release(&p);
    return left;
}

template <class At>
v3_result V3_API query(void* s, const v3_tuid iid, void** obj) {
    return queryPlugin(self<At>(s), iid, obj);
}
template <class At>
uint32_t V3_API ref(void* s) {
    return self<At>(s).refs.fetch_add(1, std::memory_order_relaxed) + 1;
}
template <class At>
uint32_t V3_API unref(void* s) {
    return unrefPlugin(self<At>(s));
}

// Reads a whole stream of at most maxState bytes.
bool readAll(v3_bstream** stream, std::string& out) {
    char buffer[maxState + 1];
    int32_t have = 0;
    while (have < static_cast<int32_t>(sizeof buffer)) {
        int32_t got = 0;
        const v3_result r =
            v3_cpp_obj(stream)->read(stream, buffer + have, sizeof buffer - have, &got);
        if (r != V3_OK || got <= 0) break;
        have += got;
    }
    out.assign(buffer, static_cast<std::size_t>(have));
    return out.size() <= maxState;
}

// ---------------------------------------------------------------------------
// IComponent.

v3_result V3_API initialize(void* s, v3_funknown**) {
    Plugin& p = self<AtComponent>(s);
    if (p.instance) return V3_OK;
    p.instance = create(p.channels);
    if (!p.instance) return internalError;
    for (std::size_t k = 0; k < maxParameters; ++k)
        p.shown[k] = p.instance->values[k].load(std::memory_order_relaxed);
    return V3_OK;
}

v3_result V3_API terminate(void*) { return V3_OK; }

v3_result V3_API controllerClass(void*, v3_tuid) { return notImplemented; }
v3_result V3_API ioMode(void*, int32_t) { return V3_OK; }

int32_t V3_API busCount(void*, int32_t media, int32_t) { return media == V3_AUDIO ? 1 : 0; }

v3_result V3_API busInfo(void* s, int32_t media, int32_t direction, int32_t index,
                         v3_bus_info* info) {
    if (media != V3_AUDIO || index != 0) return invalidArgument;
    const Plugin& p = self<AtComponent>(s);
    *info = {};
    info->media_type = V3_AUDIO;
    info->direction = direction;
    info->channel_count = p.channels;
    utf16(direction == V3_INPUT ? "Input" : "Output", info->bus_name, 128);
    info->bus_type = V3_MAIN;
    info->flags = V3_DEFAULT_ACTIVE;
    return V3_OK;
}

v3_result V3_API routing(void*, v3_routing_info*, v3_routing_info*) { return notImplemented; }
v3_result V3_API activateBus(void*, int32_t, int32_t, int32_t, v3_bool) { return V3_OK; }

v3_result V3_API setActive(void* s, v3_bool state) {
    Plugin& p = self<AtComponent>(s);
    if (!state) {
        p.active = false;
        return V3_OK;
    }
    // A host that skipped setupProcessing gets the defaults; a rate refused
    // there is not tried (and reported) again.
    if (!p.prepared && !p.setUp && p.instance)
        p.prepared = prepare(*p.instance, p.rate, p.maxBlock);
    // Activation starts from silence, as VST3 hosts expect of it.
    if (p.prepared) reset(*p.instance);
    p.active = p.prepared;
    return p.prepared ? V3_OK : V3_FALSE;
}

v3_result V3_API setState(void* s, v3_bstream** stream) {
    Plugin& p = self<AtComponent>(s);
    std::string state;
    if (!p.instance || !readAll(stream, state) || !loadState(*p.instance, state, !p.active))
        return V3_FALSE;
    return V3_OK;
}

v3_result V3_API getState(void* s, v3_bstream** stream) {
    Plugin& p = self<AtComponent>(s);
    if (!p.instance) return V3_FALSE;
    std::string state = saveState(*p.instance);
    int32_t done = 0;
    while (done < static_cast<int32_t>(state.size())) {
        int32_t put = 0;
        if (v3_cpp_obj(stream)->write(stream, state.data() + done,
                                      static_cast<int32_t>(state.size()) - done, &put) != V3_OK ||
            put <= 0)
            return V3_FALSE;
        done += put;
    }
    return V3_OK;
}

const v3_component_cpp componentTable = {{query<AtComponent>, ref<AtComponent>, unref<AtComponent>},
                                         {initialize, terminate},
                                         {controllerClass, ioMode, busCount, busInfo, routing,
                                          activateBus, setActive, setState, getState}};

// ---------------------------------------------------------------------------
// IAudioProcessor.

int channelsOf(v3_speaker_arrangement a) { return __builtin_popcountll(a); }

// A bus of the class's channels, or for a mono class mono or stereo; the
// instance is made again for another channel count, keeping its values.
v3_result V3_API setArrangements(void* s, v3_speaker_arrangement* ins, int32_t numIns,
                                 v3_speaker_arrangement* outs, int32_t numOuts) {
    Plugin& p = self<AtProcessor>(s);
    if (numIns != 1 || numOuts != 1 || channelsOf(ins[0]) != channelsOf(outs[0])) return V3_FALSE;
    const int channels = channelsOf(ins[0]);
    if (channels != 2 && (channels != 1 || carried()->stereo)) return V3_FALSE;
    if (channels == p.channels || p.active) return channels == p.channels ? V3_OK : V3_FALSE;
    Instance* remade = create(channels);
    if (!remade) return V3_FALSE;
    if (p.instance) {
        loadState(*remade, saveState(*p.instance), true);
        destroy(p.instance);
    }
    p.instance = remade;
    p.channels = channels;
    p.prepared = false;
    return V3_OK;
}

v3_result V3_API getArrangement(void* s, int32_t, int32_t index, v3_speaker_arrangement* a) {
    if (index != 0) return invalidArgument;
    *a = self<AtProcessor>(s).channels == 2 ? (V3_SPEAKER_L | V3_SPEAKER_R) : V3_SPEAKER_M;
    return V3_OK;
}

v3_result V3_API sampleSize(void*, int32_t size) {
    if (size == V3_SAMPLE_32) return V3_OK;
    return notImplemented;
}

uint32_t V3_API latencySamples(void*) {
    return static_cast<uint32_t>(carried()->rows->about.latency);
}

v3_result V3_API setupProcessing(void* s, v3_process_setup* setup) {
    Plugin& p = self<AtProcessor>(s);
    if (setup->symbolic_sample_size != V3_SAMPLE_32 || setup->max_block_size < 1) return V3_FALSE;
    p.rate = setup->sample_rate;
    p.maxBlock = setup->max_block_size;
    p.setUp = true;
    p.prepared = p.instance && prepare(*p.instance, p.rate, p.maxBlock);
    return p.prepared ? V3_OK : V3_FALSE;
}

v3_result V3_API setProcessing(void*, v3_bool) { return V3_OK; }

// The points of every parameter queue, in order of offset, each delivered
// where it falls between spans of the block. No allocation, lock or call
// into the host but reading its queues.
// Only the first n entries are ever read: the rest stay unset, since
// clearing them would cost every call more than the block's own work at
// small blocks.
struct Queues {
    std::array<v3_param_value_queue**, maxParameters> queue;
    std::array<v3_param_id, maxParameters> id;
    std::array<int32_t, maxParameters> next, count;
    int32_t n = 0;
};

void gather(const Plugin& p, v3_param_changes** changes, int32_t n, Queues& q) {
    for (int32_t k = 0; k < n && q.n < static_cast<int32_t>(maxParameters); ++k) {
        v3_param_value_queue** queue = v3_cpp_obj(changes)->get_param_data(changes, k);
        if (!queue) continue;
        const v3_param_id id = v3_cpp_obj(queue)->get_param_id(queue);
        if (id >= p.instance->c->parameters) continue;
        q.queue[q.n] = queue;
        q.id[q.n] = id;
        q.next[q.n] = 0;
        q.count[q.n] = v3_cpp_obj(queue)->get_point_count(queue);
        ++q.n;
    }
}

// A block with parameter changes (n queues): spans between their points,
// each point delivered where it falls.
[[gnu::noinline]] void processChanges(const Plugin& p, v3_param_changes** changes, int32_t n,
                                      const float* const* ins, float* const* outs,
                                      std::size_t frames) {
    Instance& instance = *p.instance;
    Queues q;
    gather(p, changes, n, q);
    std::size_t at = 0;
    for (;;) {
        int32_t first = -1, offset = 0, point = 0;
        double value = 0;
        for (int32_t k = 0; k < q.n; ++k) {
            if (q.next[k] >= q.count[k]) continue;
            int32_t o = 0;
            double v = 0;
            if (v3_cpp_obj(q.queue[k])->get_point(q.queue[k], q.next[k], &o, &v) != V3_OK) {
                q.next[k] = q.count[k];
                continue;
            }
            if (first < 0 || o < offset) first = k, offset = o, value = v, point = q.next[k];
        }
        if (first < 0) break;
        q.next[first] = point + 1;
        const std::size_t to = std::min<std::size_t>(offset > 0 ? offset : 0, frames);
        if (ins && to > at) render(instance, ins, outs, at, to);
        at = std::max(at, to);
        deliver(instance, q.id[first], toPlain(factsOf(*instance.c, q.id[first]), value));
    }
    if (ins) render(instance, ins, outs, at, frames);
}

// The block, at once when no parameter changed (the usual case, kept short);
// without audio to process (not prepared, no frames, other buses), the
// changes alone.
v3_result V3_API process(void* s, v3_process_data* data) {
    Plugin& p = self<AtProcessor>(s);
    Instance& instance = *p.instance;
    const std::size_t frames = data->nframes > 0 ? static_cast<std::size_t>(data->nframes) : 0;
    const bool audio = p.prepared && frames > 0 && data->num_input_buses > 0 &&
                       data->num_output_buses > 0 && data->inputs[0].num_channels == p.channels &&
                       data->outputs[0].num_channels == p.channels;
    begin(instance);
    v3_param_changes** changes = data->input_params;
    const int32_t n = changes ? v3_cpp_obj(changes)->get_param_count(changes) : 0;
    const float* const* ins = audio ? data->inputs[0].channel_buffers_32 : nullptr;
    float* const* outs = audio ? data->outputs[0].channel_buffers_32 : nullptr;
    if (n > 0)
        processChanges(p, changes, n, ins, outs, frames);
    else if (audio)
        render(instance, ins, outs, 0, frames);
    if (audio) data->outputs[0].channel_silence_bitset = 0;
    return V3_OK;
}

uint32_t V3_API tailSamples(void*) {
    const auto& about = carried()->rows->about;
    return about.category == class_rows::Category::delay ? UINT32_MAX
                                                         : static_cast<uint32_t>(about.latency);
}

const v3_audio_processor_cpp processorTable = {
    {query<AtProcessor>, ref<AtProcessor>, unref<AtProcessor>},
    {setArrangements, getArrangement, sampleSize, latencySamples, setupProcessing, setProcessing,
     process, tailSamples}};

// ---------------------------------------------------------------------------
// IEditController, on the host's main thread.

v3_result V3_API controllerInit(void*, v3_funknown**) { return V3_OK; }
v3_result V3_API controllerEnd(void*) { return V3_OK; }

v3_result V3_API setComponentState(void* s, v3_bstream** stream) {
    Plugin& p = self<AtController>(s);
    std::string state;
    Values values;
    if (!readAll(stream, state) || !readState(*carried(), state, values)) return V3_FALSE;
    for (std::size_t k = 0; k < maxParameters; ++k)
        if (!std::isnan(values[k])) p.shown[k] = values[k];
    return V3_OK;
}

v3_result V3_API controllerSetState(void*, v3_bstream**) { return V3_OK; }
v3_result V3_API controllerGetState(void*, v3_bstream**) { return V3_OK; }

int32_t V3_API parameterCount(void*) { return static_cast<int32_t>(carried()->parameters); }

v3_result V3_API parameterInfo(void*, int32_t index, v3_param_info* info) {
    const Carried& c = *carried();
    if (index < 0 || static_cast<std::size_t>(index) >= c.parameters) return invalidArgument;
    const Facts f = factsOf(c, static_cast<std::size_t>(index));
    *info = {};
    info->param_id = static_cast<v3_param_id>(index);
    utf16(f.label, info->title, 128);
    utf16(f.symbol, info->short_title, 128);
    utf16(class_rows::unitText(f.unit), info->units, 128);
    info->step_count = f.stepped ? static_cast<int32_t>(f.upper - f.lower) : 0;
    info->default_normalised_value = toNormal(f, f.initial);
    info->flags = V3_PARAM_CAN_AUTOMATE;
    if (f.stepped && !f.named.empty()) info->flags |= V3_PARAM_IS_LIST;
    return V3_OK;
}

v3_result V3_API stringForValue(void*, v3_param_id id, double normal, v3_str_128 out) {
    const Carried& c = *carried();
    if (id >= c.parameters) return invalidArgument;
    const Facts f = factsOf(c, id);
    char line[128];
    valueText(f, toPlain(f, normal), line, sizeof line);
    utf16(line, out, 128);
    return V3_OK;
}

v3_result V3_API valueForString(void*, v3_param_id id, int16_t* input, double* normal) {
    const Carried& c = *carried();
    char line[128];
    double v;
    if (id >= c.parameters || !ascii(input, line, sizeof line)) return invalidArgument;
    const Facts f = factsOf(c, id);
    if (!textValue(f, line, v)) return V3_FALSE;
    *normal = toNormal(f, v);
    return V3_OK;
}

double V3_API normalToPlain(void*, v3_param_id id, double normal) {
    const Carried& c = *carried();
    return id < c.parameters ? toPlain(factsOf(c, id), normal) : 0;
}

double V3_API plainToNormal(void*, v3_param_id id, double plain) {
    const Carried& c = *carried();
    return id < c.parameters ? toNormal(factsOf(c, id), plain) : 0;
}

double V3_API getNormal(void* s, v3_param_id id) {
    const Plugin& p = self<AtController>(s);
    return id < carried()->parameters ? toNormal(factsOf(*carried(), id), p.shown[id]) : 0;
}

v3_result V3_API setNormal(void* s, v3_param_id id, double normal) {
    Plugin& p = self<AtController>(s);
    if (id >= carried()->parameters) return invalidArgument;
    p.shown[id] = toPlain(factsOf(*carried(), id), normal);
    return V3_OK;
}

v3_result V3_API setHandler(void* s, v3_component_handler** handler) {
    Plugin& p = self<AtController>(s);
    if (handler) v3_cpp_obj_ref(handler);
    if (p.handler) v3_cpp_obj_unref(p.handler);
    p.handler = handler;
    return V3_OK;
}

v3_plugin_view** V3_API createView(void*, const char*) { return nullptr; }

const v3_edit_controller_cpp controllerTable = {
    {query<AtController>, ref<AtController>, unref<AtController>},
    {controllerInit, controllerEnd},
    {setComponentState, controllerSetState, controllerGetState, parameterCount, parameterInfo,
     stringForValue, valueForString, normalToPlain, plainToNormal, getNormal, setNormal, setHandler,
     createView}};

// ---------------------------------------------------------------------------
// The factory: one class, the plugin's.

const char* subCategory(class_rows::Category c) {
    switch (c) {
        case class_rows::Category::delay:
            return "Fx|Delay";
        case class_rows::Category::compressor:
            return "Fx|Dynamics";
        case class_rows::Category::waveshaper:
            return "Fx|Distortion";
        case class_rows::Category::distortion:
            return "Fx|Distortion";
        case class_rows::Category::spatial:
            return "Fx|Spatial";
    }
    return "Fx";
}

std::string nameOf() {
    const std::string& name = carried()->entry->name;
    return "plusfx " + name.substr(1, name.size() - 2);
}

v3_result V3_API factoryQuery(void* s, const v3_tuid iid, void** obj) {
    if (same(iid, v3_funknown_iid) || same(iid, v3_plugin_factory_iid) ||
        same(iid, v3_plugin_factory_2_iid)) {
        *obj = s;
        return V3_OK;
    }
    *obj = nullptr;
    return noInterface;
}

uint32_t V3_API factoryRef(void*) { return 1; }
uint32_t V3_API factoryUnref(void*) { return 1; }

v3_result V3_API factoryInfo(void*, v3_factory_info* info) {
    *info = {};
    text(info->vendor, sizeof info->vendor, "the plusfx authors");
    text(info->url, sizeof info->url, "https://plusfx.example/");
    info->flags = 0x10;  // strings in Unicode
    return V3_OK;
}

int32_t V3_API classCount(void*) { return carried() ? 1 : 0; }

v3_result V3_API classInfo(void*, int32_t index, v3_class_info* info) {
    if (index != 0 || !carried()) return invalidArgument;
    *info = {};
    classId(info->class_id);
    info->cardinality = 0x7fffffff;
    text(info->category, sizeof info->category, "Audio Module Class");
    text(info->name, sizeof info->name, nameOf());
    return V3_OK;
}

v3_result V3_API createInstance(void*, const v3_tuid cid, const v3_tuid iid, void** obj) {
    v3_tuid id;
    *obj = nullptr;
    if (!carried()) return noInterface;
    classId(id);
    if (!same(cid, id)) return noInterface;
    auto* p = new (std::nothrow) Plugin{&componentTable, &processorTable, &controllerTable};
    if (!p) return noMemory;
    const v3_result r = queryPlugin(*p, iid, obj);
    unrefPlugin(*p);  // the reference the query took is the caller's
    return r;
}

v3_result V3_API classInfo2(void*, int32_t index, v3_class_info_2* info) {
    if (index != 0 || !carried()) return invalidArgument;
    *info = {};
    classId(info->class_id);
    info->cardinality = 0x7fffffff;
    text(info->category, sizeof info->category, "Audio Module Class");
    text(info->name, sizeof info->name, nameOf());
    text(info->sub_categories, sizeof info->sub_categories,
         subCategory(carried()->rows->about.category));
    text(info->vendor, sizeof info->vendor, "the plusfx authors");
    text(info->version, sizeof info->version, "1.0.0");
    text(info->sdk_version, sizeof info->sdk_version, "VST 3.7.0 (travesty)");
    return V3_OK;
}

void toStderr(bool error, const char* line) {
    std::fprintf(stderr, "plusfx%s: %s\n", error ? " error" : "", line);
}

struct Factory {
    const v3_plugin_factory_cpp* table;
};

const v3_plugin_factory_cpp factoryTable = {{factoryQuery, factoryRef, factoryUnref},
                                            {factoryInfo, classCount, classInfo, createInstance},
                                            {classInfo2},
                                            {nullptr, nullptr}};

Factory factory{&factoryTable};

}  // namespace
}  // namespace plusfx::vst3

#ifdef _WIN32
#define PLUSFX_VST3_EXPORT extern "C" __declspec(dllexport)
#else
#define PLUSFX_VST3_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PLUSFX_VST3_EXPORT void* GetPluginFactory() {
    plusfx::daw::logLine = plusfx::vst3::toStderr;
    return &plusfx::vst3::factory;
}

// The module's entry and exit, by platform: nothing to set up or tear down
// beyond what the factory does the first time.
#if defined(__APPLE__)
PLUSFX_VST3_EXPORT bool bundleEntry(void*) { return true; }
PLUSFX_VST3_EXPORT bool bundleExit() { return true; }
#elif defined(_WIN32)
PLUSFX_VST3_EXPORT bool InitDll() { return true; }
PLUSFX_VST3_EXPORT bool ExitDll() { return true; }
#else
PLUSFX_VST3_EXPORT bool ModuleEntry(void*) { return true; }
PLUSFX_VST3_EXPORT bool ModuleExit() { return true; }
#endif
