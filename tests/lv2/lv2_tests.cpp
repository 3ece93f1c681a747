// The LV2 plugins in a host built on lilv: the bundle describes each class as
// it registers itself, and each plugin renders what the stand-in host renders
// through the class's product bundle for the same 32-bit input and values.
#include "+tapewarp~/tapewarp~.h"
#include "audio_file.h"
#include "harness.h"
#include "lv2_host.h"
#include "plugins.h"

#include <lv2/core/lv2.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/port-props/port-props.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace plusfx::lv2 {
void PrintTo(const Plugin& p, std::ostream* os) { *os << p.word; }
}  // namespace plusfx::lv2

namespace {

namespace fs = std::filesystem;
using plusfx::lv2::Control;
using plusfx::lv2::Kind;
using plusfx::lv2::Plugin;

std::string uriOf(const Plugin& p) { return std::string(plusfx::lv2::uriNamespace) + p.word; }

std::string nodeText(LilvNode* n) {
    std::string s = n ? lilv_node_as_string(n) : "";
    lilv_node_free(n);
    return s;
}

using harness::bitsOf;

// A test signal per channel: two tones and noise under a swelling envelope,
// in float so that both hosts get the same samples.
std::vector<float> testSignal(std::size_t length, int channel, double rate) {
    std::vector<float> s(length);
    std::uint32_t noise = 2463534242u + 7919u * static_cast<std::uint32_t>(channel);
    const double pi = std::acos(-1.0);
    for (std::size_t i = 0; i < length; ++i) {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        const double n = static_cast<double>(noise) / 2147483648.0 - 1.0;
        const double t = static_cast<double>(i) / static_cast<double>(length);
        const double swell = 0.05 + 0.9 * std::sin(pi * t);
        const double f = 180.0 + 95.0 * channel;
        const double tones =
            0.6 * std::sin(2 * pi * f * i / rate) + 0.2 * std::sin(2 * pi * 3.1 * f * i / rate);
        s[i] = static_cast<float>(swell * (tones + 0.2 * n));
    }
    return s;
}

class EveryPlugin : public ::testing::TestWithParam<Plugin> {};

std::string nameOf(const ::testing::TestParamInfo<Plugin>& info) { return info.param.word; }

// The parameter messages a class registered, in order: its handlers of one
// number that a patch may send, but "float".
std::vector<std::string> parameterMessages(const plusfx::standin::ClassInfo& info) {
    std::vector<std::string> names;
    for (const auto& m : info.methods)
        if (m.codes == std::vector<short>{A_FLOAT} && m.name != "float") names.push_back(m.name);
    return names;
}

// ---------------------------------------------------------------------------
// What lilv reads from the bundle, against what the class registers.

TEST(Lv2Bundle, ListsOnePluginPerClassUnderTheNamespace) {
    std::set<std::string> found, expected;
    LILV_FOREACH(plugins, i, lilv_world_get_all_plugins(lv2test::world())) {
        const LilvPlugin* p = lilv_plugins_get(lilv_world_get_all_plugins(lv2test::world()), i);
        found.insert(lilv_node_as_uri(lilv_plugin_get_uri(p)));
        char* path = lilv_file_uri_parse(lilv_node_as_uri(lilv_plugin_get_library_uri(p)), nullptr);
        const std::string binary = path;
        lilv_free(path);
        EXPECT_TRUE(fs::exists(binary)) << binary;
        EXPECT_EQ(fs::path(binary).parent_path(), fs::path(PLUSFX_LV2_BUNDLE));
    }
    for (const std::string& c : harness::words(PLUSFX_CLASS_LIST)) {
        const Plugin* p = plusfx::lv2::pluginOf(c);
        ASSERT_TRUE(p) << c << " has no plugin";
        expected.insert(uriOf(*p));
    }
    EXPECT_EQ(found, expected);
}

TEST_P(EveryPlugin, PortsAreTheClasssInletsOutletsAndParameters) {
    const Plugin& d = GetParam();
    const LilvPlugin* p = lv2test::plugin(uriOf(d));
    ASSERT_TRUE(p);
    std::string error;
    ASSERT_TRUE(plusfx::standin::loadClass(d.className, PLUSFX_BUNDLE_DIR, &error)) << error;
    const auto info = plusfx::standin::describe(d.className, &error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(nodeText(lilv_plugin_get_name(p)), d.name);

    // Audio ports first, named as the class labels its signal inlets and outlets.
    std::uint32_t k = 0;
    auto audio = [&](const std::string& label, const LilvNode* direction) {
        const LilvPort* port = lilv_plugin_get_port_by_index(p, k++);
        ASSERT_TRUE(port);
        EXPECT_TRUE(lilv_port_is_a(p, port, lv2test::node(LV2_CORE__AudioPort)));
        EXPECT_TRUE(lilv_port_is_a(p, port, direction));
        EXPECT_EQ("(signal) " + nodeText(lilv_port_get_name(p, port)), label);
    };
    for (int i = 0; i < info->signalInlets; ++i)
        audio(info->inletLabels[i], lv2test::node(LV2_CORE__InputPort));
    for (int i = 0; i < info->signalOutlets; ++i)
        audio(info->outletLabels[i], lv2test::node(LV2_CORE__OutputPort));

    // Two audio ports a side are the plugin's main stereo group, left then
    // right, which hosts pair into one stream; a mono port is in none.
    auto grouping = [&](std::uint32_t first, int count, const char* main) {
        const std::string group = nodeText(
            lilv_world_get(lv2test::world(), lilv_plugin_get_uri(p), lv2test::node(main), nullptr));
        EXPECT_EQ(group.empty(), count == 1) << main;
        for (int i = 0; i < count; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, first + i);
            EXPECT_EQ(nodeText(lilv_port_get(p, port, lv2test::node(LV2_PORT_GROUPS__group))),
                      group);
            if (count == 2) {
                EXPECT_EQ(nodeText(lilv_port_get(p, port, lv2test::node(LV2_CORE__designation))),
                          i == 0 ? LV2_PORT_GROUPS__left : LV2_PORT_GROUPS__right);
            }
        }
        if (count == 2) {
            EXPECT_TRUE(lilv_world_ask(lv2test::world(), lv2test::node(group.c_str()),
                                       lv2test::node(LILV_NS_RDF "type"),
                                       lv2test::node(LV2_PORT_GROUPS__StereoGroup)));
        }
    };
    grouping(0, info->signalInlets, LV2_PORT_GROUPS__mainInput);
    grouping(info->signalInlets, info->signalOutlets, LV2_PORT_GROUPS__mainOutput);

    // A control input per parameter message, in the order of registration,
    // with the range and the default of the table.
    std::vector<std::string> messages;
    std::vector<float> lower(lilv_plugin_get_num_ports(p)), upper(lower.size()),
        start(lower.size());
    lilv_plugin_get_port_ranges_float(p, lower.data(), upper.data(), start.data());
    for (const Control& c : d.controls) {
        const LilvPort* port = lilv_plugin_get_port_by_index(p, k);
        ASSERT_TRUE(port);
        EXPECT_TRUE(lilv_port_is_a(p, port, lv2test::node(LV2_CORE__ControlPort)));
        EXPECT_TRUE(lilv_port_is_a(p, port, lv2test::node(LV2_CORE__InputPort)));
        EXPECT_EQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), std::string(c.symbol));
        EXPECT_EQ(bitsOf(lower[k]), bitsOf(c.minimum)) << c.symbol;
        EXPECT_EQ(bitsOf(upper[k]), bitsOf(c.maximum)) << c.symbol;
        EXPECT_EQ(bitsOf(start[k]), bitsOf(c.initial)) << c.symbol;
        auto has = [&](const char* property) {
            return lilv_port_has_property(p, port, lv2test::node(property));
        };
        EXPECT_EQ(has(LV2_CORE__integer), c.kind == Kind::integer || c.kind == Kind::choice);
        EXPECT_EQ(has(LV2_CORE__toggled), c.kind == Kind::toggle);
        EXPECT_EQ(has(LV2_CORE__enumeration), c.kind == Kind::choice);
        if (c.kind == Kind::choice) {
            // Every whole number of the range is named once.
            LilvScalePoints* points = lilv_port_get_scale_points(p, port);
            std::set<float> values;
            std::set<std::string> labels;
            LILV_FOREACH(scale_points, i, points) {
                const LilvScalePoint* sp = lilv_scale_points_get(points, i);
                values.insert(lilv_node_as_float(lilv_scale_point_get_value(sp)));
                labels.insert(lilv_node_as_string(lilv_scale_point_get_label(sp)));
            }
            lilv_scale_points_free(points);
            std::set<float> whole;
            for (float v = c.minimum; v <= c.maximum; ++v) whole.insert(v);
            EXPECT_EQ(values, whole) << c.symbol;
            EXPECT_EQ(labels.size(), whole.size()) << c.symbol;
            // GStreamer's lv2 element reads freed memory for a label of any
            // other characters when a pipeline sets the port.
            for (const std::string& label : labels)
                EXPECT_TRUE(std::all_of(label.begin(), label.end(),
                                        [](unsigned char ch) { return ch < 0x80; }))
                    << c.symbol << ": " << label;
        }
        messages.push_back(c.message);
        ++k;
    }
    EXPECT_EQ(messages, parameterMessages(*info));

    // Then the clear trigger and the latency output, where the plugin has them.
    if (d.clearTrigger) {
        const LilvPort* port = lilv_plugin_get_port_by_index(p, k++);
        ASSERT_TRUE(port);
        EXPECT_EQ(lilv_node_as_string(lilv_port_get_symbol(p, port)), std::string("clear"));
        EXPECT_TRUE(lilv_port_has_property(p, port, lv2test::node(LV2_PORT_PROPS__trigger)));
        EXPECT_TRUE(std::find(messages.begin(), messages.end(), "clear") == messages.end());
    }
    if (d.latency) {
        const LilvPort* port = lilv_plugin_get_port_by_index(p, k++);
        ASSERT_TRUE(port);
        EXPECT_TRUE(lilv_port_is_a(p, port, lv2test::node(LV2_CORE__OutputPort)));
        EXPECT_TRUE(lilv_plugin_has_latency(p));
        EXPECT_EQ(lilv_plugin_get_latency_port_index(p), k - 1);
        // A range hosts show: from none to the latency it reports.
        EXPECT_EQ(lower[k - 1], 0.0f);
        EXPECT_EQ(upper[k - 1], static_cast<float>(d.latency));
    }
    EXPECT_EQ(lilv_plugin_get_num_ports(p), k);
}

// The ranges are the classes': both bounds pass without a sentence, a value
// just outside is refused with one where the class's row has a sentence, and
// the defaults are the classes' own. The controls listed here are the
// exceptions the classes make.
bool silentOutsideRange(const Plugin& d, const Control& c) {
    return plusfx::class_rows::rowOf(d.className, c.message).sentence == nullptr;
}

bool defaultHasNoMessage(const Plugin& d, const Control& c) {
    // +polyshape~'s levels of T2 to T7 start at 0, below what -60 dB gives.
    return d.word == std::string("polyshape") && c.message != std::string("p1");
}

std::vector<harness::Signal> renderAfter(const Plugin& d, const Control* c, float value) {
    auto x = harness::make(d.className);
    if (!x) return {};
    x->dsp(plusfx::standin::Chain::Bits64, 48000, 256);
    if (c) x->message(c->message, static_cast<double>(value));
    std::vector<harness::Signal> in;
    for (int k = 0; k < x->signalInlets(); ++k) {
        const auto s = testSignal(4096, k, 48000);
        in.emplace_back(s.begin(), s.end());
    }
    return harness::render(*x, in, {256});
}

TEST_P(EveryPlugin, RangesAndDefaultsAreTheClasss) {
    const Plugin& d = GetParam();
    auto x = harness::make(d.className);
    ASSERT_TRUE(x);
    x->dsp(plusfx::standin::Chain::Bits64, 48000, 64);
    plusfx::standin::takeConsole();
    const auto fresh = renderAfter(d, nullptr, 0);
    for (const Control& c : d.controls) {
        for (float bound : {c.minimum, c.maximum}) {
            x->message(c.message, static_cast<double>(bound));
            EXPECT_EQ(harness::errors(), std::vector<std::string>{}) << c.symbol << " " << bound;
        }
        if (!silentOutsideRange(d, c))
            for (float outside :
                 {std::nextafter(c.minimum, -INFINITY), std::nextafter(c.maximum, INFINITY)}) {
                x->message(c.message, static_cast<double>(outside));
                EXPECT_EQ(harness::errors().size(), 1u) << c.symbol << " " << outside;
            }
        const auto withDefault = renderAfter(d, &c, c.initial);
        ASSERT_EQ(withDefault.size(), fresh.size());
        bool same = true;
        for (std::size_t k = 0; k < fresh.size(); ++k)
            same = same && std::equal(fresh[k].begin(), fresh[k].end(), withDefault[k].begin(),
                                      [](double a, double b) {
                                          return harness::bits(a) == harness::bits(b);
                                      });
        EXPECT_EQ(same, !defaultHasNoMessage(d, c)) << c.symbol << " default " << c.initial;
    }
}

// What the table writes by hand beside the class's rows, against the class:
// the pitch ratios' names give the ratio +tapewarp~ selects (as a fraction,
// or tempered, and in cents), the directions' names follow +matrix~'s label.
TEST(Lv2Table, ScalePointsNameWhatTheClassSelects) {
    auto tapewarp = harness::make("+tapewarp~");
    ASSERT_TRUE(tapewarp);
    const auto& ratios = static_cast<const t_tapewarp*>(tapewarp->record())->ratioTable;
    ASSERT_EQ(plusfx::class_rows::rowOf("+tapewarp~", "pitchFactor").named.size(), ratios.size());
    for (const auto& [value, label] :
         plusfx::class_rows::rowOf("+tapewarp~", "pitchFactor").named) {
        const double ratio = ratios[static_cast<std::size_t>(value)];
        const std::string text = label;
        int cents = -1, over = 0, under = 0;
        const std::size_t paren = text.rfind(" (");
        std::sscanf(text.c_str() + paren, " (%d cents)", &cents);
        EXPECT_EQ(cents, std::lround(1200 * std::log2(ratio))) << text;
        const std::size_t word = text.rfind(' ', paren - 1) + 1;
        const std::string interval = text.substr(word, paren - word);  // "3/2", "tempered"
        if (interval.rfind("tempered", 0) == 0)
            EXPECT_NEAR(ratio, std::exp2(cents / 1200.0), 1e-12) << text;
        else if (std::sscanf(interval.c_str(), "%d/%d", &over, &under) == 2)
            EXPECT_NEAR(ratio, double(over) / under, 1e-12) << text;
        else
            ADD_FAILURE() << text << " names neither a fraction nor a tempered interval";
    }
    auto matrix = harness::make("+matrix~");
    ASSERT_TRUE(matrix);
    std::string label = *matrix->assist(1, 4);  // "(float) LR>MS, MS>LR (0 or 1)"
    label = label.substr(8, label.rfind(" (") - 8);
    const std::vector<std::string> named = {label.substr(0, label.find(", ")),
                                            label.substr(label.find(", ") + 2)};
    // A point names its direction as musicians write it ("L/R→M/S"), the
    // inlet's label as the class does ("LR>MS"): the same letters in order.
    auto asLabel = [](const std::string& name) {
        std::string out;
        for (std::size_t k = 0; k < name.size(); ++k)
            if (name.compare(k, 3, "→") == 0)
                out += '>', k += 2;
            else if (name[k] != '/')
                out += name[k];
        return out;
    };
    for (const auto& [value, point] : plusfx::class_rows::rowOf("+matrix~", "ft4").named) {
        const std::string text = point;
        EXPECT_EQ(asLabel(text.substr(0, text.find(' '))),
                  named.at(static_cast<std::size_t>(value)))
            << text;
    }
}

// The units of the table and of the documents (the rows' units, as the help
// patches and reference pages write them) are the same, where LV2 has one.
TEST(Lv2Table, UnitsAreTheDocumentsUnits) {
    const std::map<std::string, std::string> lv2Unit = {
        {"dB", "db"}, {"ms", "ms"}, {"%", "pc"}, {"octaves", "oct"}};
    for (const Plugin& d : plusfx::lv2::plugins) {
        for (const Control& c : d.controls) {
            const auto unit = lv2Unit.find(plusfx::class_rows::unitText(
                plusfx::class_rows::rowOf(d.className, c.message).unit));
            EXPECT_EQ(c.unit ? std::string(c.unit) : "", unit == lv2Unit.end() ? "" : unit->second)
                << d.className << " " << c.message;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lv2, EveryPlugin, ::testing::ValuesIn(plusfx::lv2::plugins), nameOf);

// ---------------------------------------------------------------------------
// Rendering: the plugin in the lilv host against the class in the stand-in
// host, given the messages the plugin is to send at the same block
// boundaries.

constexpr long maxBlock = 1024;
const std::vector<long> blockLengths = {64, 1, 333, 0, 1024, 17, 256, 1000};

const std::string reactivate = "(reactivate)";

struct Event {
    int block;  // -1: before activation; otherwise before this block
    std::string symbol;  // a control port, "clear", or reactivate
    float port = 0;  // the value the host puts in the port
};

struct Scenario {
    std::string label;
    std::string word;
    int blocks;
    std::vector<Event> events;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.label; }

struct Rendered {
    std::vector<std::vector<float>> outs;
    std::vector<plusfx::standin::ConsoleLine> activationLines;
};

long lengthOf(const Scenario& s) {
    long total = 0;
    for (int b = 0; b < s.blocks; ++b) total += blockLengths[b % blockLengths.size()];
    return total;
}

// What the plugin is to do, written out with the stand-in host: at
// activation the chain is built and every control's value sent; before a
// block, a rising "clear" sends clear, builds the chain and sends every value
// again, then each control whose value (clamped to its range; a value that
// is not a number leaves it) changed sends it.
Rendered reference(const Scenario& s, const Plugin& d, const std::vector<std::vector<float>>& in) {
    Rendered r;
    auto x = harness::make(d.className);
    if (!x) return r;
    std::map<std::string, float> port;
    for (const Control& c : d.controls) port[c.symbol] = c.initial;
    port["clear"] = 0;
    std::vector<float> held(d.controls.size()), sent(d.controls.size());
    auto wanted = [&](std::size_t k) {
        const Control& c = d.controls[k];
        if (!std::isnan(port[c.symbol])) held[k] = std::clamp(port[c.symbol], c.minimum, c.maximum);
        return held[k];
    };
    auto sendAll = [&] {
        for (std::size_t k = 0; k < d.controls.size(); ++k) {
            sent[k] = wanted(k);
            x->message(d.controls[k].message, static_cast<double>(sent[k]));
        }
    };
    auto activate = [&] {
        plusfx::standin::takeConsole();
        x->dsp(plusfx::standin::Chain::Bits64, 48000, maxBlock);
        sendAll();
        for (const auto& line : plusfx::standin::takeConsole()) r.activationLines.push_back(line);
    };
    for (const Event& e : s.events)
        if (e.block < 0) port[e.symbol] = e.port;
    activate();
    float clearWas = port["clear"];

    const long length = lengthOf(s);
    std::vector<std::vector<double>> wide(in.size(), std::vector<double>(length));
    for (std::size_t k = 0; k < in.size(); ++k)
        std::copy(in[k].begin(), in[k].end(), wide[k].begin());
    int b = 0;  // the block about to run
    const auto out =
        plusfx::drive::run(*x, wide, plusfx::drive::Cycle(blockLengths), [&](std::int64_t) {
            for (const Event& e : s.events)
                if (e.block == b && e.symbol == reactivate)
                    activate();
                else if (e.block == b)
                    port[e.symbol] = e.port;
            if (port["clear"] > 0 && !(clearWas > 0)) {
                x->message("clear");
                x->dsp(plusfx::standin::Chain::Bits64, 48000, maxBlock);
                sendAll();
            }
            clearWas = port["clear"];
            for (std::size_t k = 0; k < d.controls.size(); ++k)
                if (const float v = wanted(k); v != sent[k]) {
                    sent[k] = v;
                    x->message(d.controls[k].message, static_cast<double>(v));
                }
            ++b;
        });
    for (const auto& o : out) r.outs.emplace_back(o.begin(), o.end());  // rounded to float
    plusfx::standin::takeConsole();
    return r;
}

struct PluginRendered {
    std::vector<std::vector<float>> outs;
    std::vector<lv2test::LogLine> log;
};

PluginRendered renderPlugin(const Scenario& s, const Plugin& d, lv2test::Worker worker,
                            const std::vector<std::vector<float>>& in, int refusals = 0) {
    PluginRendered r;
    lv2test::Host host(lv2test::plugin(uriOf(d)), {48000, maxBlock, worker, refusals});
    if (!host.instantiated()) {
        ADD_FAILURE() << "instantiation failed";
        return r;
    }
    for (const Event& e : s.events)
        if (e.block < 0) host.set(e.symbol, e.port);
    host.activate();
    const long length = lengthOf(s);
    r.outs.assign(d.outputs.size(), std::vector<float>(length));
    std::vector<const float*> ip(in.size());
    std::vector<float*> op(r.outs.size());
    long at = 0;
    for (int b = 0; b < s.blocks; ++b) {
        for (const Event& e : s.events)
            if (e.block == b && e.symbol == reactivate) {
                host.deactivate();
                host.activate();
            } else if (e.block == b) {
                host.set(e.symbol, e.port);
            }
        for (std::size_t k = 0; k < ip.size(); ++k) ip[k] = in[k].data() + at;
        for (std::size_t k = 0; k < op.size(); ++k) op[k] = r.outs[k].data() + at;
        host.run(ip, op, static_cast<std::uint32_t>(blockLengths[b % blockLengths.size()]));
        at += blockLengths[b % blockLengths.size()];
    }
    r.log = host.log();
    return r;
}

class Lv2Render : public ::testing::TestWithParam<std::tuple<Scenario, lv2test::Worker>> {};

TEST(Lv2Watch, CountsAllocationsInsideRun) {
    if (!lv2test::canWatch()) GTEST_SKIP() << "the sanitizers bring their own allocator";
    const long before = lv2test::allocationsWatched();
    static void* volatile block;
    lv2test::watch(true);
    block = std::malloc(16);
    std::free(block);
    lv2test::watch(false);
    EXPECT_EQ(lv2test::allocationsWatched() - before, 2);
}

TEST_P(Lv2Render, MatchesTheStandInHost) {
    const auto& [s, worker] = GetParam();
    const Plugin* d = nullptr;
    for (const Plugin& p : plusfx::lv2::plugins)
        if (s.word == p.word) d = &p;
    ASSERT_TRUE(d);
    std::vector<std::vector<float>> in;
    for (std::size_t k = 0; k < d->inputs.size(); ++k)
        in.push_back(testSignal(static_cast<std::size_t>(lengthOf(s)), static_cast<int>(k), 48000));
    const Rendered want = reference(s, *d, in);
    const long allocations = lv2test::allocationsWatched(), locks = lv2test::locksWatched();
    const PluginRendered got = renderPlugin(s, *d, worker, in);
    // run() allocates nothing and takes no lock, heavy setters and "clear"
    // included when they run there (without a worker).
    EXPECT_EQ(lv2test::allocationsWatched() - allocations, 0);
    EXPECT_EQ(lv2test::locksWatched() - locks, 0);
    ASSERT_EQ(got.outs.size(), want.outs.size());
    for (std::size_t k = 0; k < got.outs.size(); ++k) {
        long silent = 0;
        for (std::size_t i = 0; i < got.outs[k].size(); ++i) {
            silent += want.outs[k][i] == 0.0f;
            ASSERT_EQ(bitsOf(got.outs[k][i]), bitsOf(want.outs[k][i]))
                << "output " << k << " sample " << i << ": plugin " << got.outs[k][i]
                << ", stand-in host " << want.outs[k][i];
        }
        EXPECT_LT(silent, static_cast<long>(got.outs[k].size()) / 2) << "output " << k;
    }
    // Console lines reach the log at activation only, as the class posts
    // them; none is logged while a block runs.
    std::vector<plusfx::standin::ConsoleLine> logged;
    for (const auto& line : got.log) {
        EXPECT_FALSE(line.inRun) << line.text;
        const std::string prefix = d->className + std::string(": ");
        EXPECT_EQ(line.text.rfind(prefix, 0), 0u) << line.text;
        if (!line.inRun) logged.push_back({line.error, line.text.substr(prefix.size())});
    }
    EXPECT_EQ(logged, want.activationLines);
}

const Scenario scenarios[] = {
    {"matrix",
     "matrix",
     40,
     {{-1, "midGain", -3},
      {2, "midGain", 6},
      {4, "direction", 1},
      {6, "sideGain", 20},
      {8, "midGain", NAN},
      {10, "direction", 0.5f},
      {12, reactivate},
      {14, "sideGain", -INFINITY},
      {16, "direction", 7},
      {18, "midGain", -12},
      {24, "direction", 0}}},
    {"polyshape",
     "polyshape",
     40,
     {{-1, "p2", -3},
      {-1, "p3", -12},
      {-1, "p5", -20},
      {4, "p7", -1.5f},
      {8, "p1", 3},
      {10, "p4", -100},
      {12, reactivate},
      {16, "p2", -60},
      {20, "p1", NAN},
      {24, "p1", -40}}},
    {"decimate",
     "decimate",
     48,
     {{-1, "bitDepth", 6},
      {4, "folding", 2},
      {8, "bitDepth", 40},
      {10, "bitDepth", 3.5f},
      {12, "folding", 9},
      {14, reactivate},
      {16, "folding", 5},
      {20, "folding", 2.7f},
      {30, "bitDepth", 0}}},
    {"compand",
     "compand",
     256,
     {{-1, "ratio", 0.2f},
      {-1, "threshold", -30},
      {-1, "attack", 5},
      {-1, "release", 150},
      {32, "softKnee", 0.5f},
      {48, "makeupGain", 6},
      {64, "ratio", 20},
      {72, "threshold", -100},
      {80, "rmsDetect", 1},
      {96, "attack", 0.5f},
      {112, "release", 2500},
      {128, "ratio", 4},
      {128, "threshold", -20},
      {140, reactivate},
      {144, "softKnee", 1.5f},
      {160, "makeupGain", 61},
      {192, "rmsDetect", 0},
      {200, "ratio", NAN},
      {224, "ratio", 0.005f}}},
    {"tapewarp",
     "tapewarp",
     600,
     {{-1, "time", 50},        {0, "feedback", 60},    {0, "pitchFactor", 7},
      {0, "octave", -1},       {100, "loopDepth", 50}, {150, "octave", 0.5f},
      {150, "feedback", 250},  {160, "time", 0},       {170, "pitchFactor", 12.5f},
      {180, "loopDepth", 5},   {190, "octave", -3.5f}, {220, "time", 20},
      {250, reactivate},       {300, "clear", 1},      {310, "clear", 1},
      {320, "clear", 0},       {340, "time", 10},      {340, "feedback", 150},
      {400, "clear", 0.5f},    {400, "time", 30},      {401, "clear", 0},
      {500, "pitchFactor", 34}}},
};

INSTANTIATE_TEST_SUITE_P(Classes, Lv2Render,
                         ::testing::Combine(::testing::ValuesIn(scenarios),
                                            ::testing::Values(lv2test::Worker::None,
                                                              lv2test::Worker::Synchronous)),
                         [](const auto& info) {
                             return std::get<0>(info.param).label +
                                    (std::get<1>(info.param) == lv2test::Worker::None ? "_noWorker"
                                                                                      : "_worker");
                         });

// With the worker on a thread of its own, as in a DAW, the heavy setters and
// "clear" run beside the audio thread and land a block or so later, so the
// output is not compared; every scenario still renders finite samples and
// logs nothing while a block runs (the ThreadSanitizer suite looks for races).
TEST(Lv2Worker, ThreadedWorkerRendersEveryScenario) {
    for (const Scenario& s : scenarios) {
        const Plugin& d = *plusfx::lv2::pluginOf("+" + s.word + "~");
        std::vector<std::vector<float>> in;
        for (std::size_t k = 0; k < d.inputs.size(); ++k)
            in.push_back(
                testSignal(static_cast<std::size_t>(lengthOf(s)), static_cast<int>(k), 48000));
        const PluginRendered got = renderPlugin(s, d, lv2test::Worker::Threaded, in);
        for (const auto& out : got.outs)
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) {
                return std::isfinite(v);
            })) << s.label;
        for (const auto& line : got.log) EXPECT_FALSE(line.inRun) << s.label << ": " << line.text;
    }
}

// A heavy control or a "clear" that the worker's queue has no room for stays
// due: it is sent before the next block, with no port moving in between, as
// if the host had set it a block later.
TEST(Lv2Worker, AJobTheQueueRefusesIsSentBeforeTheNextBlock) {
    const std::pair<Scenario, Scenario> refusedAndLater[] = {
        {{"threshold", "compand", 24, {{-1, "ratio", 0.2f}, {8, "threshold", -30}}},
         {"threshold", "compand", 24, {{-1, "ratio", 0.2f}, {9, "threshold", -30}}}},
        {{"clear", "tapewarp", 24, {{-1, "feedback", 90}, {8, "clear", 1}}},
         {"clear", "tapewarp", 24, {{-1, "feedback", 90}, {9, "clear", 1}}}},
    };
    for (const auto& [refused, later] : refusedAndLater) {
        const Plugin& d = *plusfx::lv2::pluginOf("+" + refused.word + "~");
        std::vector<std::vector<float>> in;
        for (std::size_t k = 0; k < d.inputs.size(); ++k)
            in.push_back(testSignal(static_cast<std::size_t>(lengthOf(refused)),
                                    static_cast<int>(k), 48000));
        const PluginRendered got = renderPlugin(refused, d, lv2test::Worker::Synchronous, in, 1);
        const Rendered want = reference(later, d, in);
        ASSERT_EQ(got.outs.size(), want.outs.size());
        for (std::size_t k = 0; k < got.outs.size(); ++k)
            for (std::size_t i = 0; i < got.outs[k].size(); ++i)
                ASSERT_EQ(bitsOf(got.outs[k][i]), bitsOf(want.outs[k][i]))
                    << refused.label << ", output " << k << " sample " << i;
    }
}

// Clear on the worker thread empties tapewarp's ring: a tail that 150 %
// feedback keeps alive stops once the worker has done it.
TEST(Lv2Worker, ClearOnTheWorkerThreadSilencesTheTail) {
    const Plugin& d = *plusfx::lv2::pluginOf("+tapewarp~");
    lv2test::Host host(lv2test::plugin(uriOf(d)), {48000, 256, lv2test::Worker::Threaded});
    ASSERT_TRUE(host.instantiated());
    host.set("time", 20);
    host.set("feedback", 150);
    host.activate();
    const std::vector<float> tone = testSignal(48000, 0, 48000);
    const std::vector<float> silence(256, 0.0f);
    std::vector<float> out(256);
    for (std::size_t at = 0; at + 256 <= tone.size() / 2; at += 256)
        host.run({tone.data() + at}, {out.data()}, 256);
    for (int b = 0; b < 40; ++b) host.run({silence.data()}, {out.data()}, 256);
    ASSERT_TRUE(std::any_of(out.begin(), out.end(), [](float v) { return std::abs(v) > 0.01f; }))
        << "no tail to clear";
    // A block of no samples hands the clear to the worker with no audio
    // running beside it: a block that runs while the worker empties the ring
    // may write into it again, as audio beside a patch's "clear" may.
    host.set("clear", 1);
    host.run({silence.data()}, {out.data()}, 0);
    host.drainWorker();
    // From the next block on, nothing of the tail is left: the output is what
    // a cleared instance with the same controls makes of silence, which at
    // feedback above 100 % grows from the saturator's small offset alone.
    auto x = harness::make(d.className);
    ASSERT_TRUE(x);
    x->dsp(plusfx::standin::Chain::Bits64, 48000, 256);
    x->message("clear");
    x->dsp(plusfx::standin::Chain::Bits64, 48000, 256);
    for (const Control& c : d.controls)
        x->message(c.message, static_cast<double>(host.get(c.symbol)));
    const std::vector<long> lengths{256};
    const harness::Signal want =
        plusfx::drive::run(*x, {harness::Signal(64 * 256, 0.0)}, plusfx::drive::Cycle(lengths))[0];
    float loudest = 0;
    for (int b = 0; b < 64; ++b) {
        host.run({silence.data()}, {out.data()}, 256);
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(bitsOf(out[i]), bitsOf(static_cast<float>(want[b * 256 + i])))
                << "block " << b << ", sample " << i;
            loudest = std::max(loudest, std::abs(out[i]));
        }
    }
    EXPECT_LT(loudest, 1e-3f);
    EXPECT_EQ(host.get("feedback"), 150.0f);
}

// A host that states no maximum block length gets vectors of the fallback
// length: a longer block is processed as several, one after another, as the
// stand-in host processes them.
TEST(Lv2Blocks, WithoutAStatedMaximumALongBlockRunsAsSeveralVectors) {
    const Plugin& d = *plusfx::lv2::pluginOf("+tapewarp~");
    lv2test::Host host(lv2test::plugin(uriOf(d)), {48000, 0, lv2test::Worker::None});
    ASSERT_TRUE(host.instantiated());
    host.set("time", 30);
    host.set("pitchFactor", 19);
    host.activate();
    constexpr long block = 10000;
    const std::vector<float> in = testSignal(3 * block, 0, 48000);
    std::vector<float> out(in.size());
    for (long at = 0; at < 3 * block; at += block)
        host.run({in.data() + at}, {out.data() + at}, block);

    auto x = harness::make(d.className);
    ASSERT_TRUE(x);
    x->dsp(plusfx::standin::Chain::Bits64, 48000, plusfx::lv2::fallbackBlock);
    for (const Control& c : d.controls)
        x->message(c.message, static_cast<double>(host.get(c.symbol)));
    std::vector<long> pieces;  // a block in vectors of the fallback length
    for (long piece = 0; piece < block; piece += plusfx::lv2::fallbackBlock)
        pieces.push_back(std::min(plusfx::lv2::fallbackBlock, block - piece));
    const harness::Signal want = plusfx::drive::run(*x, {harness::Signal(in.begin(), in.end())},
                                                    plusfx::drive::Cycle(pieces))[0];
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(bitsOf(out[i]), bitsOf(static_cast<float>(want[i]))) << "sample " << i;
}

// A port the host leaves unconnected is silence in and nothing out: after a
// block with both channels, the stereo plugin with its right input and
// output unconnected gives the left output it gives with silence on the
// right, over blocks that run the conversions' vector loops and their
// remainders.
TEST(Lv2Ports, AnUnconnectedPortIsSilenceInAndNothingOut) {
    const Plugin& d = *plusfx::lv2::pluginOf("+matrix~");
    lv2test::Host open(lv2test::plugin(uriOf(d)), {});
    lv2test::Host fed(lv2test::plugin(uriOf(d)), {});
    ASSERT_TRUE(open.instantiated() && fed.instantiated());
    open.activate();
    fed.activate();
    const std::vector<float> left = testSignal(1000, 0, 48000), right = testSignal(64, 1, 48000);
    const std::vector<float> silence(left.size(), 0.0f);
    std::vector<float> got(left.size()), want(left.size()), other(left.size());
    open.run({left.data(), right.data()}, {got.data(), other.data()}, 64);
    fed.run({left.data(), right.data()}, {want.data(), other.data()}, 64);
    std::size_t at = 64;
    for (std::uint32_t n : {32u, 7u, 1u, 896u}) {
        open.run({left.data() + at, nullptr}, {got.data() + at, nullptr}, n);
        fed.run({left.data() + at, silence.data() + at}, {want.data() + at, other.data() + at}, n);
        at += n;
    }
    ASSERT_EQ(at, left.size());
    for (std::size_t i = 0; i < left.size(); ++i)
        ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << "sample " << i;
}

// A rate outside the classes' range gets no instance and one line in the
// host's log; its bounds are accepted. (The delay once spun for ever at the
// smallest positive rate.)
TEST_P(EveryPlugin, RefusesRatesTheClassesDoNotRunAt) {
    const LilvPlugin* plugin = lv2test::plugin(uriOf(GetParam()));
    const double refused[] = {4.9e-324, 1e-9,     1,   999.9999999, std::nextafter(1e7, INFINITY),
                              1e300,    INFINITY, NAN, 0,           -48000};
    for (double rate : refused) {
        lv2test::Host host(plugin, {rate});
        EXPECT_FALSE(host.instantiated()) << rate;
        ASSERT_EQ(host.log().size(), 1u) << rate;
        EXPECT_TRUE(host.log()[0].error);
        EXPECT_EQ(host.log()[0].text.rfind(std::string(GetParam().className) +
                                               ": the classes run at 1000 to 10000000 Hz, not ",
                                           0),
                  0u)
            << host.log()[0].text;
    }
    for (double rate : {1000.0, 1e7}) {
        lv2test::Host host(plugin, {rate});
        EXPECT_TRUE(host.instantiated()) << rate;
        for (const auto& line : host.log()) EXPECT_FALSE(line.error) << line.text;
    }
}

// +decimate~ reports its block of latency, and it is the delay an impulse takes.
TEST(Lv2Latency, DecimateReportsTheBlockItDelays) {
    const Plugin& d = *plusfx::lv2::pluginOf("+decimate~");
    lv2test::Host host(lv2test::plugin(uriOf(d)), {});
    ASSERT_TRUE(host.instantiated());
    host.activate();
    std::vector<float> in(1024, 0.0f), out(1024, 1.0f);
    in[0] = 0.5f;
    for (int at = 0; at < 1024; at += 64) host.run({in.data() + at}, {out.data() + at}, 64);
    EXPECT_EQ(host.get("latency"), static_cast<float>(d.latency));
    const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; });
    EXPECT_EQ(first - out.begin(), d.latency);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// lv2apply, lilv's command that applies a plugin to a file, as a user runs it.

// A 32-bit float WAV file of equally long channels, and the channels of one.
void writeWav(const fs::path& file, const std::vector<std::vector<float>>& channels, int rate) {
    const std::size_t frames = channels[0].size();
    std::vector<double> interleaved(frames * channels.size());
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t k = 0; k < channels.size(); ++k)
            interleaved[i * channels.size() + k] = channels[k][i];
    harness::writeAudio(file, interleaved, static_cast<int>(channels.size()), rate,
                        harness::wavFloat);
}

std::vector<std::vector<float>> readWav(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    std::vector<std::vector<float>> channels(static_cast<std::size_t>(info.channels),
                                             std::vector<float>(info.frames));
    for (std::size_t i = 0; i < static_cast<std::size_t>(info.frames); ++i)
        for (std::size_t k = 0; k < channels.size(); ++k)
            channels[k][i] = interleaved[i * channels.size() + k];
    return channels;
}

// The environment that loads the build's bundle into a host that is not
// instrumented, with the sanitizer's runtime where the build has one.
std::vector<std::string> hostEnvironment() {
    std::vector<std::string> env = {"LV2_PATH=" PLUSFX_LV2_DIR};
    if (!std::string(HOST_PRELOAD).empty())
        env.insert(env.end(), {"LD_PRELOAD=" HOST_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
    return env;
}

// A new folder in the test's temporary folder, named after `stem`, of its
// own: other builds' runs of the same test may run beside it. Empty when
// none can be made.
fs::path freshFolder(const std::string& stem) {
    std::string name = (fs::path(::testing::TempDir()) / (stem + "-XXXXXX")).string();
    return mkdtemp(name.data()) ? fs::path(name) : fs::path();
}

// Runs a command with extra environment entries, passing on what it printed;
// its exit status.
int spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    const harness::Outcome r = harness::finish(harness::startProgram(
        args[0], {args.begin() + 1, args.end()}, fs::current_path(), {.environment = extraEnv}));
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
}

TEST(Lv2Apply, RendersAFileAsTheStandInHostDoes) {
    if (std::string(LV2APPLY).empty()) GTEST_SKIP() << "lv2apply is not installed (lilv-utils)";
    const fs::path dir = freshFolder("plusfx-lv2apply");
    ASSERT_FALSE(dir.empty());
    constexpr int rate = 44100;
    const std::vector<float> in = testSignal(rate / 2, 0, rate);
    writeWav(dir / "in.wav", {in}, rate);

    // The ratio and threshold rebuild the gain table at activation; an
    // attack beyond the range is clamped to 100 ms without a word.
    const Plugin& d = *plusfx::lv2::pluginOf("+compand~");
    const std::map<std::string, float> values = {
        {"ratio", 0.25f}, {"threshold", -30}, {"attack", 500}, {"makeupGain", 4}};
    std::vector<std::string> args = {"timeout",
                                     "60",
                                     LV2APPLY,
                                     "-i",
                                     (dir / "in.wav").string(),
                                     "-o",
                                     (dir / "out.wav").string()};
    for (const auto& [symbol, v] : values) {
        args.insert(args.end(), {"-c", symbol, std::to_string(v)});
    }
    args.push_back(uriOf(d));
    ASSERT_EQ(spawn(args, hostEnvironment()), 0);
    const auto outs = readWav(dir / "out.wav");
    ASSERT_EQ(outs.size(), 1u);
    const std::vector<float>& out = outs[0];
    ASSERT_EQ(out.size(), in.size());

    // lv2apply states no block length and runs one sample at a time.
    auto x = harness::make(d.className);
    ASSERT_TRUE(x);
    x->dsp(plusfx::standin::Chain::Bits64, rate, plusfx::lv2::fallbackBlock);
    for (const Control& c : d.controls) {
        const auto v = values.find(c.symbol);
        const float port = v == values.end() ? c.initial : v->second;
        x->message(c.message, static_cast<double>(std::clamp(port, c.minimum, c.maximum)));
    }
    const std::vector<long> oneByOne{1};
    const harness::Signal want = plusfx::drive::run(*x, {harness::Signal(in.begin(), in.end())},
                                                    plusfx::drive::Cycle(oneByOne))[0];
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(bitsOf(out[i]), bitsOf(static_cast<float>(want[i]))) << "sample " << i;
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// GStreamer's lv2 element, which offers every plugin on LV2_PATH as an audio
// filter with one pad each way (the stereo ports paired by their group), run
// by gst-launch-1.0 on a WAV file as a user runs it.

struct GstCase {
    const char* className;
    std::vector<std::pair<std::string, std::string>> properties;  // port symbol, gst-launch text
};

void PrintTo(const GstCase& c, std::ostream* os) { *os << c.className; }

// The value a port gets from the text gst-launch parses for its property.
float portValue(const std::string& text) {
    if (text == "true") return 1;
    if (text == "false") return 0;
    return static_cast<float>(std::stod(text));
}

class Gstreamer : public ::testing::TestWithParam<GstCase> {};

TEST_P(Gstreamer, RendersAFileAsTheStandInHostDoes) {
    if (std::string(GST_LAUNCH).empty() || std::string(GST_INSPECT).empty())
        GTEST_SKIP() << "gst-launch-1.0 is not installed (gstreamer1.0-tools)";
    const GstCase& c = GetParam();
    const Plugin& d = *plusfx::lv2::pluginOf(c.className);
    const fs::path dir = freshFolder(std::string("plusfx-gst-") + d.word);
    ASSERT_FALSE(dir.empty());
    // A registry of its own, so that the element list is read from this build's bundle.
    std::vector<std::string> env = hostEnvironment();
    env.push_back("GST_REGISTRY=" + (dir / "registry.bin").string());
    const std::string element = "plusfx-example-lv2-" + std::string(d.word);
    if (spawn({"timeout", "120", GST_INSPECT, "--exists", element}, env) != 0) {
        if (spawn({"timeout", "120", GST_INSPECT, "--exists", "lv2"}, env) != 0)
            GTEST_SKIP() << "GStreamer's lv2 element is not installed (gstreamer1.0-plugins-bad)";
        FAIL() << "GStreamer offers no " << element;
    }

    constexpr int rate = 44100;
    std::vector<std::vector<float>> in;
    for (std::size_t k = 0; k < d.inputs.size(); ++k)
        in.push_back(testSignal(rate, static_cast<int>(k), rate));
    writeWav(dir / "in.wav", in, rate);
    std::vector<std::string> args = {"timeout", "120",      GST_LAUNCH,
                                     "-q",      "filesrc",  "location=" + (dir / "in.wav").string(),
                                     "!",       "wavparse", "!",
                                     element};
    for (const auto& [symbol, text] : c.properties) args.push_back(symbol + "=" + text);
    args.insert(args.end(),
                {"!", "wavenc", "!", "filesink", "location=" + (dir / "out.wav").string()});
    ASSERT_EQ(spawn(args, env), 0);
    const auto out = readWav(dir / "out.wav");
    ASSERT_EQ(out.size(), d.outputs.size());

    // GStreamer states no block length: the plugin runs vectors of its fallback.
    auto x = harness::make(d.className);
    ASSERT_TRUE(x);
    x->dsp(plusfx::standin::Chain::Bits64, rate, plusfx::lv2::fallbackBlock);
    for (const Control& control : d.controls) {
        float port = control.initial;
        for (const auto& [symbol, text] : c.properties)
            if (symbol == control.symbol) port = portValue(text);
        x->message(control.message,
                   static_cast<double>(std::clamp(port, control.minimum, control.maximum)));
    }
    std::vector<harness::Signal> wide;
    for (const auto& channel : in) wide.emplace_back(channel.begin(), channel.end());
    const auto want = harness::render(*x, wide, {plusfx::lv2::fallbackBlock});
    for (std::size_t k = 0; k < out.size(); ++k) {
        ASSERT_EQ(out[k].size(), want[k].size());
        for (std::size_t i = 0; i < out[k].size(); ++i)
            ASSERT_EQ(bitsOf(out[k][i]), bitsOf(static_cast<float>(want[k][i])))
                << d.outputs[k].symbol << " sample " << i;
    }
    fs::remove_all(dir);
}

// Every plugin, with settings that change what it does.
INSTANTIATE_TEST_SUITE_P(
    Lv2, Gstreamer,
    ::testing::Values(
        GstCase{"+tapewarp~",
                {{"time", "120"}, {"pitchFactor", "19"}, {"feedback", "60"}, {"loopDepth", "40"}}},
        GstCase{"+compand~",
                {{"ratio", "0.25"},
                 {"threshold", "-30"},
                 {"softKnee", "0.5"},
                 {"makeupGain", "4"},
                 {"rmsDetect", "true"}}},
        GstCase{"+polyshape~", {{"p2", "-3"}, {"p3", "-1"}, {"p5", "-6"}}},
        GstCase{"+decimate~", {{"bitDepth", "6.5"}, {"folding", "2"}}},
        GstCase{"+matrix~", {{"midGain", "-3"}, {"sideGain", "6"}, {"direction", "1"}}}),
    [](const ::testing::TestParamInfo<GstCase>& info) {
        return std::string(plusfx::lv2::pluginOf(info.param.className)->word);
    });

}  // namespace
