// plusfx's LV2 plugins beside the plain plugins of Debian's plugin packs
// doing the nearest job, in a host on lilv: the time of run() over blocks of
// 32, 64, 128 and 512 frames at 48 kHz (the buffers live users run and a
// render's), in ns per sample of one channel, and the memory the first
// instance and each further one take (resident bytes, after activation and
// a few blocks).
//
// The peers are installed by bench/lv2/peers, never by the build; a plugin
// that is not installed, or that asks for a feature this host does not
// offer, is left out with a line saying so. The build's plusfx.lv2 is loaded
// beside whatever LV2_PATH finds.

#include <lilv/lilv.h>
#include <malloc.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <benchmark/benchmark.h>

#include "host_side.h"
#include "wide.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double testRate = 48000;
constexpr std::uint32_t blockFrames = 512;  // the longest block, and the one memory is measured at
constexpr std::size_t signalFrames = 1 << 16;  // frames of test signal, cycled through
constexpr long blocks[] = {32, 64, 128, 512};  // frames per run(), each case at each

// One job done by one plugin: which channels it takes and the settings that
// make it do the job (by port symbol; every other control at its default).
struct Case {
    const char* job;
    std::string uri;
    std::vector<std::pair<const char*, float>> settings;
};

const std::string plusfx = "https://plusfx.example/lv2/";

const std::vector<Case> cases = {
    {"midside", plusfx + "matrix", {}},
    {"midside", "http://plugin.org.uk/swh-plugins/matrixStMS", {}},
    {"midside", "http://gareus.org/oss/lv2/stereoroute", {{"routing", 7}}},  // to mid/side
    {"crush", plusfx + "decimate", {{"bitDepth", 8}, {"folding", 2}}},
    {"crush", "http://plugin.org.uk/swh-plugins/decimator", {{"bits", 8}, {"fs", 12000}}},
    {"crush", "http://calf.sourceforge.net/plugins/Crusher", {{"bits", 8}, {"samples", 4}}},
    {"shape",
     plusfx + "polyshape",
     {{"p2", -3}, {"p3", -6}, {"p4", -12}, {"p5", -20}, {"p7", -40}}},
    {"shape",
     "http://plugin.org.uk/swh-plugins/harmonicGen",
     {{"mag_1", 1}, {"mag_2", 0.7f}, {"mag_3", 0.5f}, {"mag_4", 0.25f}, {"mag_5", 0.1f}}},
    {"shape", "http://drobilla.net/plugins/mda/Overdrive", {{"drive", 0.5f}}},
    {"compress",
     plusfx + "compand",
     {{"ratio", 0.25f}, {"threshold", -20}, {"attack", 5}, {"release", 100}, {"softKnee", 0.5f}}},
    // The peers at the same job: -20 dB, 4:1, 5 ms attack, 100 ms release,
    // each in its own units (calf and lsp take the threshold as a gain; x42
    // darc's ratio is a 0-1 scale whose 1 is a limiter).
    {"compress",
     "http://gareus.org/oss/lv2/darc#mono",
     {{"threshold", -20}, {"Ratio", 0.75f}, {"attack", 0.005f}, {"release", 0.1f}}},
    {"compress",
     "http://lsp-plug.in/plugins/lv2/compressor_mono",
     {{"al", 0.1f}, {"cr", 4}, {"at", 5}, {"rt", 100}}},
    {"compress",
     "http://calf.sourceforge.net/plugins/MonoCompressor",
     {{"threshold", 0.1f}, {"ratio", 4}, {"attack", 5}, {"release", 100}}},
    {"compress", "urn:zamaudio:ZamComp", {{"thr", -20}, {"rat", 4}, {"att", 5}, {"rel", 100}}},
    {"compress",
     "http://invadarecords.com/plugins/lv2/compressor/mono",
     {{"threshold", -20}, {"ratio", 4}, {"attack", 0.005f}, {"release", 0.1f}, {"rms", 0}}},
    {"pitch", plusfx + "tapewarp", {{"pitchFactor", 34}}},
    {"pitch", "http://plugin.org.uk/swh-plugins/amPitchshift", {{"pitch", 2}}},
    {"delay", plusfx + "tapewarp", {}},
    {"delay", "urn:zamaudio:ZamDelay", {}},
    {"delay", "http://invadarecords.com/plugins/lv2/delay/mono", {}},
    {"delay", "http://drobilla.net/plugins/mda/DubDelay", {}},
};

LilvWorld* world = nullptr;

LilvNode* uri(const char* text) {
    static std::map<std::string, LilvNode*> nodes;  // kept, as the world is
    LilvNode*& n = nodes[text];
    if (!n) n = lilv_new_uri(world, text);
    return n;
}

// The features a DAW offers: URID map and unmap, options with the block
// lengths, a log that drops everything, and the block-length promises.
struct Features {
    plusfx::lv2::Urids urids;
    LV2_URID_Map map{this, mapUri};
    LV2_URID_Unmap unmap{this, unmapUri};
    LV2_Log_Log log{this, logPrintf, logVprintf};
    std::int32_t block = blockFrames;
    float rate = static_cast<float>(testRate);
    std::vector<LV2_Options_Option> options;
    LV2_Feature mapF{LV2_URID__map, &map}, unmapF{LV2_URID__unmap, &unmap};
    LV2_Feature logF{LV2_LOG__log, &log}, optionsF{LV2_OPTIONS__options, nullptr};
    LV2_Feature bounded{LV2_BUF_SIZE__boundedBlockLength, nullptr};
    LV2_Feature fixed{LV2_BUF_SIZE__fixedBlockLength, nullptr};
    LV2_Feature powerOf2{LV2_BUF_SIZE__powerOf2BlockLength, nullptr};
    std::vector<const LV2_Feature*> list;

    Features() {
        const LV2_URID integer = mapUri(this, LV2_ATOM__Int);
        options = {{LV2_OPTIONS_INSTANCE, 0, mapUri(this, LV2_BUF_SIZE__maxBlockLength),
                    sizeof block, integer, &block},
                   {LV2_OPTIONS_INSTANCE, 0, mapUri(this, LV2_BUF_SIZE__minBlockLength),
                    sizeof block, integer, &block},
                   {LV2_OPTIONS_INSTANCE, 0, mapUri(this, LV2_BUF_SIZE__nominalBlockLength),
                    sizeof block, integer, &block},
                   {LV2_OPTIONS_INSTANCE, 0,
                    mapUri(this, "http://lv2plug.in/ns/ext/parameters#sampleRate"), sizeof rate,
                    mapUri(this, LV2_ATOM__Float), &rate},
                   {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        optionsF.data = options.data();
        list = {&mapF, &unmapF, &logF, &optionsF, &bounded, &fixed, &powerOf2, nullptr};
    }
    static LV2_URID mapUri(LV2_URID_Map_Handle h, const char* text) {
        return static_cast<Features*>(h)->urids.map(text);
    }
    static const char* unmapUri(LV2_URID_Unmap_Handle h, LV2_URID id) {
        return static_cast<const Features*>(h)->urids.unmap(id);
    }
    static int logVprintf(LV2_Log_Handle, LV2_URID, const char*, va_list) { return 0; }
    static int logPrintf(LV2_Log_Handle, LV2_URID, const char*, ...) { return 0; }
};

Features features;

// Why this host cannot run the plugin, or empty.
std::string unsupported(const LilvPlugin* p) {
    std::string missing;
    LilvNodes* required = lilv_plugin_get_required_features(p);
    LILV_FOREACH(nodes, i, required) {
        const char* f = lilv_node_as_uri(lilv_nodes_get(required, i));
        bool offered = false;
        for (const LV2_Feature* o : features.list)
            if (o && std::strcmp(o->URI, f) == 0) offered = true;
        if (!offered) missing += std::string(missing.empty() ? "" : ", ") + f;
    }
    lilv_nodes_free(required);
    return missing.empty() ? "" : "needs " + missing;
}

// A test signal: pink-ish noise under a slow tremolo, about -12 dBFS, one
// stream per channel.
std::vector<float> signal(int channel) {
    std::vector<float> s(signalFrames);
    unsigned noise = 12345u + 977u * static_cast<unsigned>(channel);
    double b0 = 0, b1 = 0, b2 = 0;
    for (std::size_t i = 0; i < signalFrames; ++i) {
        noise = noise * 1103515245u + 12345u;
        const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        b0 = 0.99765 * b0 + white * 0.0990460;
        b1 = 0.96300 * b1 + white * 0.2965164;
        b2 = 0.57000 * b2 + white * 1.0526913;
        const double tremolo =
            0.6 + 0.4 * std::sin(2 * M_PI * 0.5 * static_cast<double>(i) / testRate);
        s[i] = static_cast<float>((b0 + b1 + b2 + white * 0.1848) * 0.08 * tremolo);
    }
    return s;
}

// The test signal of input k, made once and shared by every instance, so
// that an instance's memory is the plugin's alone.
const float* input(std::size_t k) {
    static std::vector<std::vector<float>> streams;
    while (streams.size() <= k) streams.push_back(signal(static_cast<int>(streams.size())));
    return streams[k].data();
}

// One instance with every port connected: audio to the host's buffers,
// controls to their defaults or the case's settings, anything else (atom,
// CV) to a buffer of its own.
struct Plugin {
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    std::vector<float> values;
    std::vector<std::uint32_t> ins, outs;
    std::vector<const float*> streams;  // the test signal of each input
    std::vector<std::vector<float>> outBuffers;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> other;  // port, buffer
    std::vector<std::uint32_t> atomOuts;  // indices into other
    std::uint32_t block;  // frames per run(), the host's stated length

    // Made for blocks of `frames`, which the host states as its minimum,
    // nominal and maximum length.
    Plugin(const LilvPlugin* p, const Case& c, std::uint32_t frames) : plugin(p), block(frames) {
        features.block = static_cast<std::int32_t>(frames);
        const std::uint32_t ports = lilv_plugin_get_num_ports(p);
        values.assign(ports, 0.0f);
        std::vector<float> defaults(ports);
        lilv_plugin_get_port_ranges_float(p, nullptr, nullptr, defaults.data());
        instance = lilv_plugin_instantiate(p, testRate, features.list.data());
        if (!instance) return;
        for (std::uint32_t k = 0; k < ports; ++k) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, k);
            const bool input = lilv_port_is_a(p, port, uri(LV2_CORE__InputPort));
            if (lilv_port_is_a(p, port, uri(LV2_CORE__AudioPort))) {
                (input ? ins : outs).push_back(k);
            } else if (lilv_port_is_a(p, port, uri(LV2_CORE__ControlPort))) {
                values[k] = std::isnan(defaults[k]) ? 0.0f : defaults[k];
                const char* symbol = lilv_node_as_string(lilv_port_get_symbol(p, port));
                for (const auto& [name, v] : c.settings)
                    if (std::strcmp(name, symbol) == 0) values[k] = v;
                lilv_instance_connect_port(instance, k, &values[k]);
            } else {
                other.emplace_back(k, std::vector<std::uint64_t>(8192, 0));
                if (lilv_port_is_a(p, port, uri(LV2_ATOM__AtomPort)) && !input)
                    atomOuts.push_back(static_cast<std::uint32_t>(other.size() - 1));
                auto* atom = reinterpret_cast<LV2_Atom_Sequence*>(other.back().second.data());
                atom->atom.size = sizeof(LV2_Atom_Sequence_Body);
                atom->atom.type = Features::mapUri(&features, LV2_ATOM__Sequence);
                lilv_instance_connect_port(instance, k, other.back().second.data());
            }
        }

        for (std::size_t k = 0; k < ins.size(); ++k) streams.push_back(input(k));
        outBuffers.assign(outs.size(), std::vector<float>(block));
        for (std::size_t k = 0; k < outs.size(); ++k)
            lilv_instance_connect_port(instance, outs[k], outBuffers[k].data());
        lilv_instance_activate(instance);
    }
    ~Plugin() {
        if (!instance) return;
        lilv_instance_deactivate(instance);
        lilv_instance_free(instance);
    }

    // One block, from frame `at` of the test signal; a function of its own,
    // which bench/lv2/instructions counts the calls of.
    [[gnu::noinline]] void run(std::size_t at) {
        for (std::size_t k = 0; k < ins.size(); ++k)
            lilv_instance_connect_port(instance, ins[k], const_cast<float*>(streams[k] + at));
        for (std::uint32_t j : atomOuts) {
            auto* atom = reinterpret_cast<LV2_Atom_Sequence*>(other[j].second.data());
            atom->atom.size =
                static_cast<std::uint32_t>(other[j].second.size() * 8 - sizeof(LV2_Atom));
        }
        lilv_instance_run(instance, block);
    }
};

long residentBytes() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// Bytes the C library's allocator has handed out and not had back.
long heapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
}

struct Memory {
    double first, resident, heap;  // bytes: the first instance, each further one
};

// The memory of the first instance and of further ones, measured in a child
// process that has loaded no plugin yet, so that the first instance pays for
// the plugin's library and whatever it shares between instances as a user
// with one instance does. First: the resident pages the process gains for
// one instance, activated and run for 1.4 s. Further: sixteen more, each
// activated and run as long, over sixteen; resident as the pages the process
// gained (allocations that fit pages it already had count for nothing), heap
// as what the allocator handed out (memory a plugin maps itself, or its
// static memory, counts for nothing). The host's own share, its port
// buffers, is in each.
Memory measureMemory(const LilvPlugin* p, const Case& c) {
    const long before = residentBytes();
    Plugin first(p, c, blockFrames);
    for (std::size_t at = 0; at + blockFrames <= signalFrames; at += blockFrames) first.run(at);
    const long resident = residentBytes(), heap = heapBytes();
    constexpr int more = 16;
    std::vector<std::unique_ptr<Plugin>> others;
    for (int k = 0; k < more; ++k) {
        others.push_back(std::make_unique<Plugin>(p, c, blockFrames));
        for (std::size_t at = 0; at + blockFrames <= signalFrames; at += blockFrames)
            others.back()->run(at);
    }
    return {static_cast<double>(resident - before),
            static_cast<double>(residentBytes() - resident) / more,
            static_cast<double>(heapBytes() - heap) / more};
}

// measureMemory in a child of this process, before it has run any plugin;
// not a number when the child fails.
Memory bytesPerInstance(const LilvPlugin* p, const Case& c) {
    Memory m{NAN, NAN, NAN};
    for (std::size_t k = 0; k < 4; ++k) input(k);  // the host's, made before the child counts
    int channel[2];
    if (pipe(channel) != 0) return m;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const Memory figures = measureMemory(p, c);
        const bool written = write(channel[1], &figures, sizeof figures) == sizeof figures;
        _exit(written ? 0 : 1);
    }
    close(channel[1]);
    if (child > 0 && read(channel[0], &m, sizeof m) != sizeof m) m = {NAN, NAN, NAN};
    close(channel[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return m;
}

// Each case's memory by its name (job/URI), measured before any benchmark
// runs: a library stays loaded once a plugin has run, so a child forked
// later would find it and its shared tables already there.
std::map<std::string, Memory> memory;

// The case at blocks of state.range(0) frames, through the signal in turn.
void runCase(benchmark::State& state, const LilvPlugin* p, const Case& c) {
    const auto block = static_cast<std::uint32_t>(state.range(0));
    Plugin x(p, c, block);
    const std::size_t channels = x.outs.size();  // a side-chain input is no channel
    std::size_t at = 0;
    for (auto _ : state) {
        x.run(at);
        at = at + block + block <= signalFrames ? at + block : 0;
        benchmark::ClobberMemory();
    }
    state.counters["channels"] = static_cast<double>(channels);
    state.counters["ns/frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns/sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * block * channels,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (const auto m = memory.find(std::string(c.job) + "/" + c.uri); m != memory.end()) {
        state.counters["first MB"] = m->second.first / 1e6;
        state.counters["resident MB"] = m->second.resident / 1e6;
        state.counters["heap MB"] = m->second.heap / 1e6;
    }
}

// Floors of the mid/side job over the same blocks and signal, outside any
// plugin, each loop in the widest vectors the processor takes:
//   floor/midside-doubles  both channels widened into double vectors in one
//                          loop, one pass of sum and difference (with gains)
//                          over the doubles, both results rounded back in
//                          one loop: what a plugin whose class works on
//                          double vectors does at the least;
//   floor/midside-floats   the same sum and difference on the floats in one
//                          pass, as a float plugin does it.
// The first over the second is what holding the channels as doubles costs;
// a plugin's instructions per call beyond the first's, at the same block,
// are what its host side and its class's call add.
struct MidSide {
    std::vector<double> left = std::vector<double>(blockFrames), right = left, mid = left,
                        side = left;
    std::vector<float> outMid = std::vector<float>(blockFrames), outSide = outMid;
    double midGain = 1.0, sideGain = 1.0;
};

[[gnu::noinline]] void midSideDoubles(MidSide& m, const float* l, const float* r, std::uint32_t n) {
    plusfx::widest([&]() PLUSFX_INLINE {
        double* __restrict left = m.left.data();
        double* __restrict right = m.right.data();
        double* __restrict mid = m.mid.data();
        double* __restrict side = m.side.data();
        float* __restrict outMid = m.outMid.data();
        float* __restrict outSide = m.outSide.data();
        for (std::uint32_t i = 0; i < n; ++i) {
            left[i] = static_cast<double>(l[i]);
            right[i] = static_cast<double>(r[i]);
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            mid[i] = ((left[i] + right[i]) * m.midGain) * 0.5;
            side[i] = ((left[i] - right[i]) * m.sideGain) * 0.5;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            outMid[i] = static_cast<float>(mid[i]);
            outSide[i] = static_cast<float>(side[i]);
        }
    });
}

[[gnu::noinline]] void midSideFloats(MidSide& m, const float* l, const float* r, std::uint32_t n) {
    plusfx::widest([&]() PLUSFX_INLINE {
        float* __restrict mid = m.outMid.data();
        float* __restrict side = m.outSide.data();
        for (std::uint32_t i = 0; i < n; ++i) {
            mid[i] = (l[i] + r[i]) * 0.5f;
            side[i] = (l[i] - r[i]) * 0.5f;
        }
    });
}

using FloorJob = void (*)(MidSide&, const float*, const float*, std::uint32_t);

// One block of a floor; a function of its own, which bench/lv2/instructions
// counts the calls of as it counts Plugin::run's.
struct Floor {
    MidSide m;
    FloorJob job;
    std::uint32_t block;
    const float* left;
    const float* right;
    [[gnu::noinline]] void run(std::size_t at) {
        FloorJob volatile call = job;
        call(m, left + at, right + at, block);
    }
};

void runFloor(benchmark::State& state, FloorJob job) {
    Floor f{MidSide{}, job, static_cast<std::uint32_t>(state.range(0)), input(0), input(1)};
    std::size_t at = 0;
    for (auto _ : state) {
        f.run(at);
        at = at + f.block + f.block <= signalFrames ? at + f.block : 0;
        benchmark::ClobberMemory();
    }
    state.counters["ns/sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * f.block * 2,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
}  // namespace

// Usage: lv2 [benchmark flags] [--memory=no]: without the memory figures
// (bench/lv2/instructions leaves them out, as callgrind would run every
// child it forks too).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bool measuringMemory = true;
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], "--memory=no") == 0) measuringMemory = false;
    world = lilv_world_new();
    lilv_world_load_all(world);
    LilvNode* bundle = lilv_new_file_uri(world, nullptr, PLUSFX_LV2_BUNDLE "/");
    lilv_world_load_bundle(world, bundle);
    lilv_node_free(bundle);
    const LilvPlugins* all = lilv_world_get_all_plugins(world);
    for (const Case& c : cases) {
        const LilvPlugin* p = lilv_plugins_get_by_uri(all, uri(c.uri.c_str()));
        std::string name = std::string(c.job) + "/" + c.uri;
        if (!p) {
            std::fprintf(stderr, "left out, not installed (bench/lv2/peers): %s\n", name.c_str());
            continue;
        }
        std::string missing;
        for (const auto& [symbol, value] : c.settings) {
            LilvNode* name = lilv_new_string(world, symbol);
            if (!lilv_plugin_get_port_by_symbol(p, name)) missing += std::string(" ") + symbol;
            lilv_node_free(name);
        }
        if (!missing.empty()) {
            std::fprintf(stderr, "left out, no port%s: %s\n", missing.c_str(), name.c_str());
            continue;
        }
        if (const std::string why = unsupported(p); !why.empty()) {
            std::fprintf(stderr, "left out, %s: %s\n", why.c_str(), name.c_str());
            continue;
        }
        if (measuringMemory) memory[name] = bytesPerInstance(p, c);
        for (long frames : blocks)
            benchmark::RegisterBenchmark(name.c_str(), runCase, p, c)->Arg(frames);
    }
    for (long frames : blocks) {
        benchmark::RegisterBenchmark("floor/midside-doubles", runFloor, midSideDoubles)
            ->Arg(frames);
        benchmark::RegisterBenchmark("floor/midside-floats", runFloor, midSideFloats)->Arg(frames);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
