// A small CLAP host for the tests: loads a .clap file, makes one of its
// plugins, sets parameters (at the start, or as timed events inside blocks),
// renders a 32-bit float WAV file through it in blocks of a given length and
// writes the result, as a DAW would run it. Built for Linux and, with
// mingw-w64, for Windows, where wine runs it with the Windows plugins.
//
//   plusfx-claphost list PLUGIN.clap
//   plusfx-claphost render PLUGIN.clap ID IN.wav OUT.wav [--rate HZ] [--block N]
//                   [--set INDEX=VALUE]... [--at OFFSET:INDEX=VALUE]... [--reload]
//                   [--in-place]
//
// --reload saves the state of the plugin the parameters were set on and
// renders with a new plugin that loaded it; --in-place hands the plugin
// the same buffers as its input and its output, as some DAWs do. Exit status 2 for bad usage or
// files, 3 when the plugin refuses to activate.

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>

#include "clap_events.h"
#include "host_common.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const char* const program = "plusfx-claphost";

// ---------------------------------------------------------------------------
// The plugin file.

const clap_plugin_factory_t* load(const std::string& path) {
    const void* symbol = entryPoint(path, "clap_entry");
    if (!symbol) fail(2, path + ": no clap_entry");
    const auto* entry = static_cast<const clap_plugin_entry_t*>(symbol);
    if (!entry->init(path.c_str())) fail(2, path + ": init failed");
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (!factory) fail(2, path + ": no plugin factory");
    return factory;
}

const void* hostExtension(const clap_host_t*, const char*) { return nullptr; }
void hostRequest(const clap_host_t*) {}

const clap_host_t host = {
    CLAP_VERSION, nullptr,       "plusfx-claphost", "the plusfx authors", "https://plusfx.example/",
    "1.0",        hostExtension, hostRequest,       hostRequest,          hostRequest};

const clap_plugin_t* make(const clap_plugin_factory_t* f, const std::string& id) {
    const clap_plugin_t* p = f->create_plugin(f, &host, id.c_str());
    if (!p || !p->init(p)) fail(2, "cannot make plugin " + id);
    return p;
}

template <class T>
const T* extension(const clap_plugin_t* p, const char* id) {
    const auto* e = static_cast<const T*>(p->get_extension(p, id));
    if (!e) fail(2, std::string("no extension ") + id);
    return e;
}

// ---------------------------------------------------------------------------
// Events: the input ones in clap_events.h; what the plugin sends back is
// taken and dropped.

bool pushNothing(const clap_output_events_t*, const clap_event_header_t*) { return true; }
const clap_output_events_t noOutput = {nullptr, pushNothing};

// The plugin's state saved, and loaded into a new plugin of the same id.
const clap_plugin_t* reload(const clap_plugin_factory_t* f, const std::string& id,
                            const clap_plugin_t* old) {
    std::string bytes;
    clap_ostream_t out{&bytes, [](const clap_ostream_t* s, const void* b, std::uint64_t n) {
                           static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(b),
                                                                     n);
                           return static_cast<std::int64_t>(n);
                       }};
    if (!extension<clap_plugin_state_t>(old, CLAP_EXT_STATE)->save(old, &out))
        fail(2, "state not saved");
    old->destroy(old);
    const clap_plugin_t* p = make(f, id);
    std::size_t at = 0;
    std::pair<std::string*, std::size_t*> source{&bytes, &at};
    clap_istream_t in{&source, [](const clap_istream_t* s, void* b, std::uint64_t n) {
                          auto& [text, pos] =
                              *static_cast<std::pair<std::string*, std::size_t*>*>(s->ctx);
                          const std::size_t k = std::min<std::size_t>(n, text->size() - *pos);
                          std::memcpy(b, text->data() + *pos, k);
                          *pos += k;
                          return static_cast<std::int64_t>(k);
                      }};
    if (!extension<clap_plugin_state_t>(p, CLAP_EXT_STATE)->load(p, &in))
        fail(2, "state not loaded");
    return p;
}

int list(const std::string& path) {
    const clap_plugin_factory_t* f = load(path);
    for (std::uint32_t k = 0; k < f->get_plugin_count(f); ++k) {
        const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, k);
        const clap_plugin_t* p = make(f, d->id);
        const auto* params = extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
        const auto* ports = extension<clap_plugin_audio_ports_t>(p, CLAP_EXT_AUDIO_PORTS);
        clap_audio_port_info_t port{};
        ports->get(p, 0, true, &port);
        std::printf("%s|%s|%u\n", d->id, d->name, port.channel_count);
        for (std::uint32_t i = 0; i < params->count(p); ++i) {
            clap_param_info_t info{};
            params->get_info(p, i, &info);
            std::printf("  %u|%s|%.17g|%.17g|%.17g|%s\n", info.id, info.name, info.min_value,
                        info.max_value, info.default_value,
                        info.flags & CLAP_PARAM_IS_STEPPED ? "stepped" : "continuous");
        }
        p->destroy(p);
    }
    return 0;
}

int render(int argc, char** argv) {
    if (argc < 6) fail(2, "render PLUGIN ID IN OUT [options]");
    const std::string path = argv[2], id = argv[3];
    Options o = options(argc, argv, 6);
    Audio audio = readWav(argv[4]);
    const double rate = o.rate == 0 ? audio.rate : o.rate;
    const std::uint32_t block = o.block;
    const bool reloading = o.reload;
    std::vector<Setting>& starts = o.starts;
    std::vector<Setting>& timed = o.timed;
    const clap_plugin_factory_t* f = load(path);
    const clap_plugin_t* p = make(f, id);
    EventList first;
    for (const Setting& e : starts) first.add(0, e.index, e.value);
    extension<clap_plugin_params_t>(p, CLAP_EXT_PARAMS)->flush(p, &first.in, &noOutput);
    if (reloading) p = reload(f, id, p);
    if (!p->activate(p, rate, 1, block)) fail(3, "the plugin refused to activate");
    p->start_processing(p);

    const std::size_t channels = audio.channels.size(), frames = audio.channels[0].size();
    Audio out{audio.rate, std::vector<std::vector<float>>(channels, std::vector<float>(frames))};
    if (o.inPlace) out.channels = audio.channels;  // and the plugin reads and writes them
    std::vector<float*> ins(channels), outs(channels);
    std::sort(timed.begin(), timed.end(),
              [](const Setting& a, const Setting& b) { return a.offset < b.offset; });
    std::size_t next = 0;
    for (std::size_t at = 0; at < frames; at += block) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(block, frames - at));
        for (std::size_t c = 0; c < channels; ++c) {
            ins[c] = (o.inPlace ? out : audio).channels[c].data() + at;
            outs[c] = out.channels[c].data() + at;
        }
        EventList events;
        for (; next < timed.size() && timed[next].offset < at + n; ++next)
            events.add(static_cast<std::uint32_t>(timed[next].offset - at), timed[next].index,
                       timed[next].value);
        clap_audio_buffer_t input{ins.data(), nullptr, static_cast<std::uint32_t>(channels), 0, 0};
        clap_audio_buffer_t output{outs.data(), nullptr, static_cast<std::uint32_t>(channels), 0,
                                   0};
        clap_process_t process{static_cast<std::int64_t>(at),
                               n,
                               nullptr,
                               &input,
                               &output,
                               1,
                               1,
                               &events.in,
                               &noOutput};
        if (p->process(p, &process) == CLAP_PROCESS_ERROR) fail(2, "process failed");
    }
    p->stop_processing(p);
    p->deactivate(p);
    p->destroy(p);
    writeWav(argv[5], out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "list") return list(argv[2]);
    if (argc >= 2 && std::string(argv[1]) == "render") return render(argc, argv);
    fail(2, "usage: list PLUGIN | render PLUGIN ID IN OUT [options]");
}
