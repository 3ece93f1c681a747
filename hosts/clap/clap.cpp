// The CLAP face of a plusfx class: one .clap file per class, whose factory
// offers the class on a stereo bus and, for a mono class, on a mono bus too
// (on a stereo bus a mono class runs one instance per channel). Parameters
// are the class's rows (ids in the rows' order, then the "clear" trigger
// where the class offers one), in message units; the host's parameter events
// land at their sample offsets inside a block. The state is every row's
// value; the latency is the class's own.

#include "instance.h"

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace plusfx::clap {
namespace {

using namespace plusfx::daw;

// The plugins' ids start with the project's reverse domain (the build's
// PLUSFX_REVERSE_DOMAIN).
constexpr const char* idPrefix = PLUSFX_REVERSE_DOMAIN ".";

// One plugin the factory offers: the class on a bus of `channels`.
struct Offer {
    std::string id, name, description;
    std::array<const char*, 5> features{};
    clap_plugin_descriptor_t descriptor{};
    int channels = 2;
};

const char* categoryFeature(class_rows::Category c) {
    switch (c) {
        case class_rows::Category::delay:
            return CLAP_PLUGIN_FEATURE_DELAY;
        case class_rows::Category::compressor:
            return CLAP_PLUGIN_FEATURE_COMPRESSOR;
        case class_rows::Category::waveshaper:
            return CLAP_PLUGIN_FEATURE_DISTORTION;
        case class_rows::Category::distortion:
            return CLAP_PLUGIN_FEATURE_DISTORTION;
        case class_rows::Category::spatial:
            return CLAP_PLUGIN_FEATURE_UTILITY;
    }
    return CLAP_PLUGIN_FEATURE_UTILITY;
}

// The class's word: "+compand~" gives "compand".
std::string wordOf(const std::string& className) {
    return className.substr(1, className.size() - 2);
}

Offer offerFor(const Carried& c, int channels) {
    Offer o;
    const std::string word = wordOf(c.entry->name);
    const bool mono = channels == 1;
    o.id = idPrefix + word + (mono ? ".mono" : "");
    o.name = "plusfx " + word + (mono ? " (mono)" : "");
    o.description = c.rows->about.summary;
    o.features = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, categoryFeature(c.rows->about.category),
                  mono ? CLAP_PLUGIN_FEATURE_MONO : CLAP_PLUGIN_FEATURE_STEREO, nullptr, nullptr};
    o.channels = channels;
    return o;
}

// The offers, made the first time the host asks: the stereo plugin first.
struct Offers {
    std::array<Offer, 2> list;
    std::uint32_t count = 0;
};

const Offers& offers() {
    static const Offers all = [] {
        Offers o;
        const Carried* c = carried();
        if (!c) return o;
        o.list[o.count++] = offerFor(*c, 2);
        if (!c->stereo) o.list[o.count++] = offerFor(*c, 1);
        for (std::uint32_t k = 0; k < o.count; ++k) {
            Offer& f = o.list[k];
            f.descriptor = {CLAP_VERSION,
                            f.id.c_str(),
                            f.name.c_str(),
                            "the plusfx authors",
                            "https://plusfx.example/",
                            nullptr,
                            nullptr,
                            "1.0.0",
                            f.description.c_str(),
                            f.features.data()};
        }
        return o;
    }();
    return all;
}

void toStderr(bool error, const char* text) {
    std::fprintf(stderr, "plusfx%s: %s\n", error ? " error" : "", text);
}

// One plugin instance: the shared instance and CLAP's record of it.
struct Plugin {
    clap_plugin_t clap{};
    const Offer* offer = nullptr;
    Instance* instance = nullptr;
    bool active = false;
};

Plugin& self(const clap_plugin_t* p) { return *static_cast<Plugin*>(p->plugin_data); }

// ---------------------------------------------------------------------------
// Parameters.

std::uint32_t paramsCount(const clap_plugin_t*) {
    return static_cast<std::uint32_t>(carried()->parameters);
}

bool paramsInfo(const clap_plugin_t*, std::uint32_t index, clap_param_info_t* info) {
    const Carried& c = *carried();
    if (index >= c.parameters) return false;
    const Facts f = factsOf(c, index);
    *info = {};
    info->id = index;
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    if (f.stepped) info->flags |= CLAP_PARAM_IS_STEPPED;
    std::snprintf(info->name, sizeof info->name, "%s", f.label);
    info->min_value = f.lower;
    info->max_value = f.upper;
    info->default_value = f.initial;
    return true;
}

bool paramsValue(const clap_plugin_t* p, clap_id id, double* value) {
    const Plugin& s = self(p);
    if (id >= s.instance->c->parameters) return false;
    *value = s.instance->values[id].load(std::memory_order_relaxed);
    return true;
}

bool paramsText(const clap_plugin_t*, clap_id id, double value, char* out, std::uint32_t size) {
    const Carried& c = *carried();
    if (id >= c.parameters) return false;
    valueText(factsOf(c, id), value, out, size);
    return true;
}

bool paramsFromText(const clap_plugin_t*, clap_id id, const char* text, double* value) {
    const Carried& c = *carried();
    return id < c.parameters && textValue(factsOf(c, id), text, *value);
}

// A parameter event's change, or nothing for another event.
bool changeOf(const clap_event_header_t* e, clap_id& id, double& value) {
    if (e->space_id != CLAP_CORE_EVENT_SPACE_ID || e->type != CLAP_EVENT_PARAM_VALUE ||
        e->size < sizeof(clap_event_param_value_t))
        return false;
    const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
    id = v->param_id;
    value = v->value;
    return true;
}

// Changes outside processing: on the main thread while inactive, else handed
// to the next block.
void paramsFlush(const clap_plugin_t* p, const clap_input_events_t* in,
                 const clap_output_events_t*) {
    Plugin& s = self(p);
    const std::uint32_t n = in ? in->size(in) : 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        clap_id id;
        double value;
        if (!changeOf(in->get(in, k), id, value)) continue;
        if (s.active)
            queue(*s.instance, id, value);
        else
            deliver(*s.instance, id, value);
    }
}

const clap_plugin_params_t params = {paramsCount, paramsInfo,     paramsValue,
                                     paramsText,  paramsFromText, paramsFlush};

// ---------------------------------------------------------------------------
// Audio ports, latency, state.

std::uint32_t portsCount(const clap_plugin_t*, bool) { return 1; }

bool portsGet(const clap_plugin_t* p, std::uint32_t index, bool isInput,
              clap_audio_port_info_t* info) {
    if (index != 0) return false;
    const Plugin& s = self(p);
    *info = {};
    info->id = 0;
    std::snprintf(info->name, sizeof info->name, "%s", isInput ? "Input" : "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = static_cast<std::uint32_t>(s.offer->channels);
    info->port_type = s.offer->channels == 2 ? CLAP_PORT_STEREO : CLAP_PORT_MONO;
    info->in_place_pair = 0;
    return true;
}

const clap_plugin_audio_ports_t ports = {portsCount, portsGet};

std::uint32_t latencyGet(const clap_plugin_t*) {
    return static_cast<std::uint32_t>(carried()->rows->about.latency);
}

const clap_plugin_latency_t latency = {latencyGet};

bool stateSave(const clap_plugin_t* p, const clap_ostream_t* stream) {
    const std::string state = saveState(*self(p).instance);
    std::size_t done = 0;
    while (done < state.size()) {
        const std::int64_t n = stream->write(stream, state.data() + done, state.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool stateLoad(const clap_plugin_t* p, const clap_istream_t* stream) {
    Plugin& s = self(p);
    char buffer[maxState + 1];
    std::size_t have = 0;
    while (have < sizeof buffer) {
        const std::int64_t n = stream->read(stream, buffer + have, sizeof buffer - have);
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return loadState(*s.instance, std::string_view(buffer, have), !s.active);
}

const clap_plugin_state_t state = {stateSave, stateLoad};

// ---------------------------------------------------------------------------
// The plugin.

bool init(const clap_plugin_t*) { return true; }

void destroyPlugin(const clap_plugin_t* p) {
    Plugin* s = &self(p);
    destroy(s->instance);
    delete s;
}

bool activate(const clap_plugin_t* p, double rate, std::uint32_t, std::uint32_t maxFrames) {
    Plugin& s = self(p);
    s.active = prepare(*s.instance, rate, static_cast<long>(maxFrames));
    return s.active;
}

void deactivate(const clap_plugin_t* p) { self(p).active = false; }

bool startProcessing(const clap_plugin_t*) { return true; }
void stopProcessing(const clap_plugin_t*) {}
void reset(const clap_plugin_t*) {}

// A block with parameter events: spans between the events' offsets, each
// event delivered where it falls.
[[gnu::noinline]] void processEvents(Instance& instance, const clap_input_events_t* events,
                                     std::uint32_t count, const float* const* ins,
                                     float* const* outs, std::uint32_t frames) {
    std::size_t at = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const clap_event_header_t* e = events->get(events, k);
        clap_id id;
        double value;
        if (!e || !changeOf(e, id, value)) continue;
        const std::size_t offset = e->time < frames ? e->time : frames;
        if (offset > at) {
            render(instance, ins, outs, at, offset);
            at = offset;
        }
        deliver(instance, id, value);
    }
    render(instance, ins, outs, at, frames);
}

// The block, at once when no event came with it (the usual case, kept
// short). No allocation, lock or call into the host but its event list's.
clap_process_status process(const clap_plugin_t* p, const clap_process_t* block) {
    Plugin& s = self(p);
    Instance& instance = *s.instance;
    const auto channels = static_cast<std::uint32_t>(s.offer->channels);
    if (block->audio_inputs_count < 1 || block->audio_outputs_count < 1 ||
        block->audio_inputs[0].channel_count != channels ||
        block->audio_outputs[0].channel_count != channels || !block->audio_inputs[0].data32 ||
        !block->audio_outputs[0].data32)
        return CLAP_PROCESS_ERROR;
    const float* const* ins = block->audio_inputs[0].data32;
    float* const* outs = block->audio_outputs[0].data32;
    const std::uint32_t frames = block->frames_count;
    begin(instance);
    const clap_input_events_t* events = block->in_events;
    const std::uint32_t count = events ? events->size(events) : 0;
    if (count == 0) [[likely]]
        render(instance, ins, outs, 0, frames);
    else
        processEvents(instance, events, count, ins, outs, frames);
    return CLAP_PROCESS_CONTINUE;
}

const void* extension(const clap_plugin_t*, const char* id) {
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &params;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) return &ports;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0) return &latency;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0) return &state;
    return nullptr;
}

void onMainThread(const clap_plugin_t*) {}

// ---------------------------------------------------------------------------
// The factory and the entry.

std::uint32_t pluginCount(const clap_plugin_factory_t*) { return offers().count; }

const clap_plugin_descriptor_t* pluginDescriptor(const clap_plugin_factory_t*, std::uint32_t k) {
    return k < offers().count ? &offers().list[k].descriptor : nullptr;
}

const clap_plugin_t* createPlugin(const clap_plugin_factory_t*, const clap_host_t*,
                                  const char* id) {
    const Offers& all = offers();
    for (std::uint32_t k = 0; k < all.count; ++k) {
        if (std::strcmp(id, all.list[k].id.c_str()) != 0) continue;
        auto* s = new (std::nothrow) Plugin;
        if (!s) return nullptr;
        s->offer = &all.list[k];
        s->instance = create(s->offer->channels);
        if (!s->instance) {
            delete s;
            return nullptr;
        }
        s->clap = {&s->offer->descriptor,
                   s,
                   init,
                   destroyPlugin,
                   activate,
                   deactivate,
                   startProcessing,
                   stopProcessing,
                   reset,
                   process,
                   extension,
                   onMainThread};
        return &s->clap;
    }
    return nullptr;
}

const clap_plugin_factory_t factory = {pluginCount, pluginDescriptor, createPlugin};

bool entryInit(const char*) {
    logLine = toStderr;
    return offers().count > 0;
}

void entryDeinit() {}

const void* entryFactory(const char* id) {
    return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : nullptr;
}

}  // namespace
}  // namespace plusfx::clap

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION, plusfx::clap::entryInit, plusfx::clap::entryDeinit, plusfx::clap::entryFactory};
