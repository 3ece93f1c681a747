// plusfx's CLAP and VST3 plugins in hosts of their formats, beside the LV2
// plugin of the same class in a host on lilv: the time of one process (run)
// call over blocks of 32, 64, 128 and 512 frames at 48 kHz, in ns per sample
// of one channel, with the settings bench/lv2 gives the LV2 plugins. The
// mono classes run on a mono bus, as in bench/lv2. Each call also carries
// the host's empty event list or parameter changes, as a DAW hands them.

#include "clap_events.h"
#include "host_side.h"
#include "vst3_events.h"

#include <clap/entry.h>
#include <clap/ext/params.h>
#include <clap/plugin-factory.h>
#include <travesty/audio_processor.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double testRate = 48000;
constexpr std::uint32_t longest = 512;
constexpr std::size_t signalFrames = 1 << 16;  // frames of test signal, cycled through
constexpr long blocks[] = {32, 64, 128, 512};

// A class with the settings bench/lv2 gives its LV2 plugin, by parameter
// index in the rows' order.
struct Case {
    const char* job;
    const char* word;
    int channels;
    std::vector<std::pair<std::uint32_t, double>> settings;
    std::vector<const char*> symbols;  // the LV2 port symbol of each setting
};

const std::vector<Case> cases = {
    {"midside", "matrix", 2, {}, {}},
    {"crush", "decimate", 1, {{0, 8}, {1, 2}}, {"bitDepth", "folding"}},
    {"shape",
     "polyshape",
     1,
     {{1, -3}, {2, -6}, {3, -12}, {4, -20}, {5, -40}},
     {"p2", "p3", "p4", "p5", "p7"}},
    {"compress",
     "compand",
     1,
     {{0, 0.25}, {1, -20}, {2, 5}, {3, 100}, {4, 0.5}},
     {"ratio", "threshold", "attack", "release", "softKnee"}},
    {"delay", "tapewarp", 1, {}, {}},
};

// Noise with a slow tremolo, different per channel.
const std::vector<float>& signal(int channel) {
    static std::vector<std::vector<float>> streams;
    while (static_cast<int>(streams.size()) <= channel) {
        std::vector<float> s(signalFrames);
        unsigned noise = 12345u + 977u * static_cast<unsigned>(streams.size());
        for (std::size_t i = 0; i < signalFrames; ++i) {
            noise = noise * 1664525u + 1013904223u;
            const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            s[i] = static_cast<float>(white * 0.3 *
                                      (0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * i / testRate)));
        }
        streams.push_back(std::move(s));
    }
    return streams[channel];
}

void* open(const std::string& path) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) std::fprintf(stderr, "%s: %s\n", path.c_str(), dlerror());
    return module;
}

// Each timed call goes through here, so that bench/daw/instructions can
// count the instructions of the timed calls alone (not the first call, which
// hands over the settings).
template <class F>
[[gnu::noinline]] void timed(F& call, std::size_t at) {
    call(at);
}

void report(benchmark::State& state, long block, int channels) {
    const double samples = static_cast<double>(state.iterations()) * block * channels;
    state.counters["ns/sample"] =
        benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["channels"] = channels;
}

// ---------------------------------------------------------------------------
// CLAP.

bool pushNothing(const clap_output_events_t*, const clap_event_header_t*) { return true; }
const void* noExtension(const clap_host_t*, const char*) { return nullptr; }
void noRequest(const clap_host_t*) {}
const clap_host_t host = {CLAP_VERSION, nullptr,  "bench",     "the plusfx authors",
                          "",           "1",      noExtension, noRequest,
                          noRequest,    noRequest};

void runClap(benchmark::State& state, const Case& c, long block) {
    void* module = open(std::string(PLUSFX_DAW_DIR) + "/clap/plusfx-" + c.word + ".clap");
    const auto* entry =
        module ? static_cast<const clap_plugin_entry_t*>(dlsym(module, "clap_entry")) : nullptr;
    if (!entry || !entry->init("")) return state.SkipWithError("no CLAP plugin");
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    const std::string id =
        std::string("example.plusfx.") + c.word + (c.channels == 1 ? ".mono" : "");
    const clap_plugin_t* p = factory->create_plugin(factory, &host, id.c_str());
    if (!p || !p->init(p) || !p->activate(p, testRate, 1, longest))
        return state.SkipWithError("no plugin");
    p->start_processing(p);
    EventList first, none;
    for (const auto& [index, value] : c.settings) first.add(0, index, value);
    const clap_output_events_t out{nullptr, pushNothing};
    std::vector<std::vector<float>> outputs(c.channels, std::vector<float>(longest));
    std::vector<const float*> ins(c.channels);
    std::vector<float*> outs(c.channels);
    auto send = [&](std::size_t at, const EventList& events) {
        for (int k = 0; k < c.channels; ++k) {
            ins[k] = signal(k).data() + at;
            outs[k] = outputs[k].data();
        }
        clap_audio_buffer_t input{const_cast<float**>(ins.data()), nullptr,
                                  static_cast<std::uint32_t>(c.channels), 0, 0};
        clap_audio_buffer_t output{outs.data(), nullptr, static_cast<std::uint32_t>(c.channels), 0,
                                   0};
        const clap_process_t process{static_cast<std::int64_t>(at),
                                     static_cast<std::uint32_t>(block),
                                     nullptr,
                                     &input,
                                     &output,
                                     1,
                                     1,
                                     &events.in,
                                     &out};
        p->process(p, &process);
    };
    send(0, first);
    auto call = [&](std::size_t at) { send(at, none); };
    std::size_t at = 0;
    for (auto _ : state) {
        timed(call, at);
        at = (at + block) % (signalFrames - longest);
    }
    report(state, block, c.channels);
    p->stop_processing(p);
    p->deactivate(p);
    p->destroy(p);
}

// ---------------------------------------------------------------------------
// VST3: one parameter queue per setting, handed over in the first call.

void runVst3(benchmark::State& state, const Case& c, long block) {
    void* module = open(std::string(PLUSFX_DAW_DIR) + "/vst3/plusfx-" + c.word +
                        ".vst3/Contents/x86_64-linux/plusfx-" + c.word + ".so");
    auto* get = module ? reinterpret_cast<void* (*)()>(dlsym(module, "GetPluginFactory")) : nullptr;
    if (!get) return state.SkipWithError("no VST3 plugin");
    auto** factory = static_cast<v3_plugin_factory**>(get());
    v3_class_info info{};
    v3_cpp_obj(factory)->get_class_info(factory, 0, &info);
    v3_component** component = nullptr;
    v3_cpp_obj(factory)->create_instance(factory, info.class_id, v3_component_iid,
                                         reinterpret_cast<void**>(&component));
    v3_audio_processor** processor = nullptr;
    v3_edit_controller** controller = nullptr;
    if (!component || v3_cpp_obj_initialize(component, nullptr) != V3_OK ||
        v3_cpp_obj_query_interface(component, v3_audio_processor_iid, &processor) != V3_OK ||
        v3_cpp_obj_query_interface(component, v3_edit_controller_iid, &controller) != V3_OK)
        return state.SkipWithError("no processor");
    v3_speaker_arrangement bus = c.channels == 2 ? (V3_SPEAKER_L | V3_SPEAKER_R) : V3_SPEAKER_M;
    v3_cpp_obj(processor)->set_bus_arrangements(processor, &bus, 1, &bus, 1);
    v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, static_cast<int32_t>(longest), testRate};
    v3_cpp_obj(processor)->setup_processing(processor, &setup);
    v3_cpp_obj(component)->set_active(component, 1);
    v3_cpp_obj(processor)->set_processing(processor, 1);
    Changes changes{&changesTable, {}};
    for (const auto& [index, value] : c.settings)  // normalised as DAWs do, by the plugin
        changes.add(
            index, 0,
            v3_cpp_obj(controller)->plain_parameter_to_normalised(controller, index, value));
    std::vector<std::vector<float>> outputs(c.channels, std::vector<float>(longest));
    std::vector<float*> ins(c.channels), outs(c.channels);
    v3_audio_bus_buffers input{}, output{};
    input.num_channels = output.num_channels = c.channels;
    input.channel_buffers_32 = ins.data();
    output.channel_buffers_32 = outs.data();
    auto send = [&](std::size_t at, Changes* given) {
        for (int k = 0; k < c.channels; ++k) {
            ins[k] = const_cast<float*>(signal(k).data()) + at;
            outs[k] = outputs[k].data();
        }
        v3_process_data data = processData(input, output, static_cast<int32_t>(block), given);
        v3_cpp_obj(processor)->process(processor, &data);
    };
    send(0, &changes);
    auto call = [&](std::size_t at) { send(at, nullptr); };
    std::size_t at = 0;
    for (auto _ : state) {
        timed(call, at);
        at = (at + block) % (signalFrames - longest);
    }
    report(state, block, c.channels);
    v3_cpp_obj(processor)->set_processing(processor, 0);
    v3_cpp_obj(component)->set_active(component, 0);
    v3_cpp_obj_unref(controller);
    v3_cpp_obj_unref(processor);
    v3_cpp_obj_terminate(component);
    v3_cpp_obj_unref(component);
}

// ---------------------------------------------------------------------------
// LV2, the build's plusfx.lv2 in a host on lilv offering no features (the
// plugins need none).

LilvWorld* world() {
    static LilvWorld* w = plusfx::lv2::bundleWorld(PLUSFX_LV2_BUNDLE);
    return w;
}

void runLv2(benchmark::State& state, const Case& c, long block) {
    LilvNode* uri =
        lilv_new_uri(world(), (std::string("https://plusfx.example/lv2/") + c.word).c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), uri);
    lilv_node_free(uri);
    LilvInstance* p = plugin ? lilv_plugin_instantiate(plugin, testRate, nullptr) : nullptr;
    if (!p) return state.SkipWithError("no LV2 plugin");
    const std::uint32_t ports = lilv_plugin_get_num_ports(plugin);
    std::vector<float> values(ports), defaults(ports);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
    for (std::uint32_t k = 0; k < ports; ++k) values[k] = std::isnan(defaults[k]) ? 0 : defaults[k];
    for (std::size_t k = 0; k < c.symbols.size(); ++k) {
        LilvNode* symbol = lilv_new_string(world(), c.symbols[k]);
        const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin, symbol);
        lilv_node_free(symbol);
        if (port)
            values[lilv_port_get_index(plugin, port)] = static_cast<float>(c.settings[k].second);
    }
    std::vector<std::vector<float>> outputs(c.channels, std::vector<float>(longest));
    for (std::uint32_t k = 0; k < ports; ++k) lilv_instance_connect_port(p, k, &values[k]);
    lilv_instance_activate(p);
    auto call = [&](std::size_t at) {
        for (int k = 0; k < c.channels; ++k) {
            lilv_instance_connect_port(p, k, const_cast<float*>(signal(k).data()) + at);
            lilv_instance_connect_port(p, c.channels + k, outputs[k].data());
        }
        lilv_instance_run(p, static_cast<std::uint32_t>(block));
    };
    call(0);  // the first run sends the controls' values
    std::size_t at = 0;
    for (auto _ : state) {
        timed(call, at);
        at = (at + block) % (signalFrames - longest);
    }
    report(state, block, c.channels);
    lilv_instance_deactivate(p);
    lilv_instance_free(p);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : cases)
        for (long block : blocks) {
            const std::string name = std::string(c.job) + "/" + c.word + "/";
            benchmark::RegisterBenchmark(
                (name + "clap/" + std::to_string(block)).c_str(),
                [&c, block](benchmark::State& s) { runClap(s, c, block); });
            benchmark::RegisterBenchmark(
                (name + "vst3/" + std::to_string(block)).c_str(),
                [&c, block](benchmark::State& s) { runVst3(s, c, block); });
            benchmark::RegisterBenchmark((name + "lv2/" + std::to_string(block)).c_str(),
                                         [&c, block](benchmark::State& s) { runLv2(s, c, block); });
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
