// A small VST3 host for the tests, on the travesty headers: loads a plugin's
// module, makes its one class (a single-component effect), sets parameters
// (at the start, or as points of parameter queues inside blocks), renders a
// 32-bit float WAV file through it in blocks of a given length on a bus of
// the file's channels, and writes the result, as a DAW would run it. Built
// for Linux and, with mingw-w64, for Windows, where wine runs it.
//
//   plusfx-vst3host render MODULE IN.wav OUT.wav [--rate HZ] [--block N]
//                   [--set INDEX=VALUE]... [--at OFFSET:INDEX=VALUE]... [--reload]
//                   [--in-place]
//
// Values are plain (in the parameter's units); the host turns them into the
// normalised values VST3 carries with the plugin's own conversion, as DAWs
// do. --reload saves the state of the plugin the parameters were set on and
// renders with a new one that loaded it; --in-place hands the plugin the
// same buffers as its input and its output, as some DAWs do. Exit status 2 for bad usage or
// files, 3 when the plugin refuses the setup.

#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>

#include "host_common.h"
#include "vst3_events.h"

#include <algorithm>

namespace {

const char* const program = "plusfx-vst3host";

// A stream over a byte string, for the state.
struct StreamTable {
    v3_funknown unknown;
    v3_bstream stream;
};
struct Stream {
    const StreamTable* table;
    std::string bytes;
    std::size_t at = 0;
};
v3_result V3_API streamRead(void* s, void* buffer, int32_t n, int32_t* done) {
    auto& st = *static_cast<Stream*>(s);
    const std::size_t k =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), st.bytes.size() - st.at);
    std::memcpy(buffer, st.bytes.data() + st.at, k);
    st.at += k;
    if (done) *done = static_cast<int32_t>(k);
    return V3_OK;
}
v3_result V3_API streamWrite(void* s, void* buffer, int32_t n, int32_t* done) {
    static_cast<Stream*>(s)->bytes.append(static_cast<const char*>(buffer),
                                          static_cast<std::size_t>(std::max(n, 0)));
    if (done) *done = n;
    return V3_OK;
}
v3_result V3_API streamSeek(void*, int64_t, int32_t, int64_t*) { return V3_FALSE; }
v3_result V3_API streamTell(void* s, int64_t* pos) {
    *pos = static_cast<int64_t>(static_cast<Stream*>(s)->at);
    return V3_OK;
}
const StreamTable streamTable = {{noInterface<Stream>, one, one},
                                 {streamRead, streamWrite, streamSeek, streamTell}};

// One plugin: its component, processor and controller.
struct Plugin {
    v3_component** component = nullptr;
    v3_audio_processor** processor = nullptr;
    v3_edit_controller** controller = nullptr;
};

v3_plugin_factory** load(const std::string& path) {
    void* symbol = entryPoint(path, "GetPluginFactory");
    if (!symbol) fail(2, path + ": no GetPluginFactory");
    auto** factory = static_cast<v3_plugin_factory**>(reinterpret_cast<void* (*)()>(symbol)());
    if (!factory || v3_cpp_obj(factory)->num_classes(factory) != 1)
        fail(2, path + ": not one class");
    return factory;
}

Plugin make(v3_plugin_factory** factory, int channels) {
    v3_class_info info{};
    v3_cpp_obj(factory)->get_class_info(factory, 0, &info);
    Plugin p;
    if (v3_cpp_obj(factory)->create_instance(factory, info.class_id, v3_component_iid,
                                             reinterpret_cast<void**>(&p.component)) != V3_OK ||
        v3_cpp_obj_initialize(p.component, nullptr) != V3_OK ||
        v3_cpp_obj_query_interface(p.component, v3_audio_processor_iid, &p.processor) != V3_OK ||
        v3_cpp_obj_query_interface(p.component, v3_edit_controller_iid, &p.controller) != V3_OK)
        fail(2, "cannot make the plugin");
    v3_speaker_arrangement bus = channels == 2 ? (V3_SPEAKER_L | V3_SPEAKER_R) : V3_SPEAKER_M;
    if (v3_cpp_obj(p.processor)->set_bus_arrangements(p.processor, &bus, 1, &bus, 1) != V3_OK)
        fail(2, "the plugin takes no bus of " + std::to_string(channels) + " channels");
    return p;
}

void release(Plugin& p) {
    v3_cpp_obj_unref(p.controller);
    v3_cpp_obj_unref(p.processor);
    v3_cpp_obj_terminate(p.component);
    v3_cpp_obj_unref(p.component);
}

double normal(const Plugin& p, std::uint32_t index, double plain) {
    return v3_cpp_obj(p.controller)->plain_parameter_to_normalised(p.controller, index, plain);
}

void start(Plugin& p, double rate, std::uint32_t block) {
    v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, static_cast<int32_t>(block), rate};
    if (v3_cpp_obj(p.processor)->setup_processing(p.processor, &setup) != V3_OK ||
        v3_cpp_obj(p.component)->set_active(p.component, 1) != V3_OK)
        fail(3, "the plugin refused the setup");
    v3_cpp_obj(p.processor)->set_processing(p.processor, 1);
}

// One process call over frames [at, at + n) of every channel, with changes.
void process(Plugin& p, std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out,
             std::size_t at, std::uint32_t n, Changes* changes) {
    const auto channels = static_cast<int32_t>(in.size());
    std::vector<float*> ins(channels), outs(channels);
    for (int32_t c = 0; c < channels; ++c) {
        ins[c] = in[c].data() + at;
        outs[c] = out[c].data() + at;
    }
    v3_audio_bus_buffers input{}, output{};
    input.num_channels = output.num_channels = channels;
    input.channel_buffers_32 = ins.data();
    output.channel_buffers_32 = outs.data();
    v3_process_data data = processData(input, output, static_cast<int32_t>(n), changes);
    if (v3_cpp_obj(p.processor)->process(p.processor, &data) != V3_OK) fail(2, "process failed");
}

int render(int argc, char** argv) {
    if (argc < 5) fail(2, "render MODULE IN OUT [options]");
    Options o = options(argc, argv, 5);
    Audio audio = readWav(argv[3]);
    const double rate = o.rate == 0 ? audio.rate : o.rate;
    const auto channels = static_cast<int>(audio.channels.size());
    const std::size_t frames = audio.channels[0].size();
    Audio out{audio.rate, std::vector<std::vector<float>>(channels, std::vector<float>(frames))};
    if (o.inPlace) out.channels = audio.channels;  // and the plugin reads and writes them
    v3_plugin_factory** factory = load(argv[2]);
    Plugin p = make(factory, channels);
    Changes first{&changesTable, {}};
    for (const Setting& s : o.starts) first.add(s.index, 0, normal(p, s.index, s.value));
    if (o.reload) {
        // The settings reach the plugin in a call of no frames, then its
        // state goes to a new plugin.
        start(p, rate, o.block);
        process(p, audio.channels, out.channels, 0, 0, &first);
        Stream saved{&streamTable, {}, 0};
        if (v3_cpp_obj(p.component)
                ->get_state(p.component, reinterpret_cast<v3_bstream**>(&saved)) != V3_OK)
            fail(2, "state not saved");
        release(p);
        p = make(factory, channels);
        saved.at = 0;
        if (v3_cpp_obj(p.component)
                ->set_state(p.component, reinterpret_cast<v3_bstream**>(&saved)) != V3_OK)
            fail(2, "state not loaded");
        first.queues.clear();
    }
    start(p, rate, o.block);
    std::sort(o.timed.begin(), o.timed.end(),
              [](const Setting& a, const Setting& b) { return a.offset < b.offset; });
    std::size_t next = 0;
    for (std::size_t at = 0; at < frames; at += o.block) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(o.block, frames - at));
        Changes changes = at == 0 ? first : Changes{&changesTable, {}};
        for (; next < o.timed.size() && o.timed[next].offset < at + n; ++next)
            changes.add(o.timed[next].index, static_cast<int32_t>(o.timed[next].offset - at),
                        normal(p, o.timed[next].index, o.timed[next].value));
        process(p, o.inPlace ? out.channels : audio.channels, out.channels, at, n, &changes);
    }
    v3_cpp_obj(p.processor)->set_processing(p.processor, 0);
    v3_cpp_obj(p.component)->set_active(p.component, 0);
    release(p);
    writeWav(argv[4], out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "render") return render(argc, argv);
    fail(2, "usage: render MODULE IN OUT [options]");
}
