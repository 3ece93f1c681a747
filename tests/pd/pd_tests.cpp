// The Pd bundles in Pure Data itself: each class renders a signal in Pd as the
// stand-in host renders it, prints its sentences in Pd's console, and its help
// patch opens without errors.
#include "harness.h"
#include "pd_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <sstream>

using namespace pdtest;

namespace {

constexpr int sampleRate = 44100;
constexpr long block = 64;  // Pd's block length, and the reference's

struct Event {
    int block;  // -1: before the DSP chain is built; otherwise before this block of 64 samples
    int inlet;  // a number into this inlet; -1: the named message at the leftmost inlet
    std::string name;
    std::vector<float> args;  // none or one number
};

Event number(int at, int inlet, float v) { return {at, inlet, "", {v}}; }
Event named(int at, std::string name, float v) { return {at, -1, std::move(name), {v}}; }
Event named(int at, std::string name) { return {at, -1, std::move(name), {}}; }

struct Scenario {
    std::string label;
    std::string className;
    int blocks;
    std::vector<Event> events;
    std::vector<int> numbersOnly = {};  // signal inlets fed by numbers instead of a signal
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.label; }

bool fedByNumbers(const Scenario& s, int inlet) {
    return std::find(s.numbersOnly.begin(), s.numbersOnly.end(), inlet) != s.numbersOnly.end();
}

// The test signal of one inlet: a tone and noise under an envelope that swells
// from near silence to almost full scale, so that level-dependent processing
// has something to do. Computed in float: Pd holds it exactly.
std::vector<float> testSignal(long length, int inlet) {
    std::vector<float> s(static_cast<std::size_t>(length));
    std::uint32_t noise = 12345u + 977u * static_cast<std::uint32_t>(inlet);
    const double pi = std::acos(-1.0);
    for (long i = 0; i < length; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double n = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
        const double t = static_cast<double>(i) / static_cast<double>(length);
        const double envelope = 0.02 + 0.93 * (0.5 - 0.5 * std::cos(2 * pi * t));
        const double tone = std::sin(2 * pi * (220.0 + 110.0 * inlet) * i / sampleRate);
        s[static_cast<std::size_t>(i)] = static_cast<float>(envelope * (0.7 * tone + 0.3 * n));
    }
    return s;
}

struct Rendered {
    std::vector<std::vector<double>> outs;
    std::vector<std::string> errors, posts;
};

// What the stand-in host renders through the class's product bundle for the
// same input and messages: the chain built once at Pd's rate and block
// length, the messages of each block sent before it.
Rendered reference(const Scenario& s, const std::vector<std::vector<float>>& inputs) {
    Rendered r;
    auto x = harness::make(s.className);
    if (!x) return r;
    plusfx::standin::takeConsole();
    const long length = s.blocks * block;
    std::vector<std::vector<double>> in(inputs.size(), std::vector<double>(length));
    std::vector<double> constant(inputs.size(), 0.0);
    r.outs.assign(x->signalOutlets(), std::vector<double>(length));
    auto send = [&](const Event& e) {
        if (e.inlet >= 0 && e.inlet < x->signalInlets() && fedByNumbers(s, e.inlet))
            constant[e.inlet] = e.args[0];  // Pd makes a constant signal of it
        else if (e.inlet >= 0)
            x->number(e.inlet, e.args[0]);
        else
            x->message(e.name, std::vector<double>(e.args.begin(), e.args.end()));
    };
    for (const Event& e : s.events)
        if (e.block < 0) send(e);
    x->dsp(plusfx::standin::Chain::Bits64, sampleRate, block);
    // Before each block its messages, then its input: Pd's signal, or the
    // constant a number into the inlet made of it.
    const std::vector<long> lengths{block};
    r.outs = plusfx::drive::run(*x, in, plusfx::drive::Cycle(lengths), [&](std::int64_t at) {
        for (const Event& e : s.events)
            if (e.block == at / block) send(e);
        for (std::size_t k = 0; k < in.size(); ++k)
            for (std::int64_t i = at; i < at + block; ++i)
                in[k][i] = fedByNumbers(s, static_cast<int>(k)) ? constant[k] : inputs[k][i];
    });
    for (const auto& line : plusfx::standin::takeConsole())
        (line.error ? r.errors : r.posts).push_back(line.text);
    return r;
}

std::string messageText(const Event& e) {
    std::string text = e.name;
    for (float v : e.args) {
        if (!text.empty()) text += ' ';
        text += pdNumber(v);
    }
    return text;
}

struct PdRendered {
    PdRun run;
    std::vector<std::vector<float>> outs;
};

// The same in Pd: the input tables play through an object box of the class
// into output tables from the first block on; each event is a message box
// triggered at its block by a delay counted in samples; at the end the
// driver has the outputs written, closes the patch and quits.
PdRendered renderInPd(const Scenario& s, const std::vector<std::vector<float>>& inputs,
                      int outlets) {
    const fs::path dir = scratchFolder("render");
    const long length = s.blocks * block;
    const std::string n = std::to_string(length);
    Patch p;
    const int load = p.object("loadbang");
    const int start = p.object("t b b b b");
    const int files = p.object("soundfiler");
    const int x = p.object(s.className);
    p.connect(load, 0, start, 0);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (fedByNumbers(s, static_cast<int>(k))) continue;
        const std::string table = "in" + std::to_string(k);
        writeWav(dir / (table + ".wav"), inputs[k], sampleRate);
        p.object("table " + table + " " + n);
        const int read = p.message("read " + (dir / (table + ".wav")).string() + " " + table);
        const int play = p.object("tabplay~ " + table);
        p.connect(start, 3, read, 0);
        p.connect(read, 0, files, 0);
        p.connect(start, 0, play, 0);
        p.connect(play, 0, x, static_cast<int>(k));
    }
    const int end = p.object("r plusfx-end");
    for (int k = 0; k < outlets; ++k) {
        const std::string table = "out" + std::to_string(k);
        p.object("table " + table + " " + n);
        const int record = p.object("tabwrite~ " + table);
        const int write =
            p.message("write -bytes 4 " + (dir / (table + ".wav")).string() + " " + table);
        p.connect(x, k, record, 0);
        p.connect(start, 0, record, 0);
        p.connect(end, 0, write, 0);
        p.connect(write, 0, files, 0);
    }
    const int dspOn = p.message("\\; pd dsp 1");
    p.connect(start, 1, dspOn, 0);

    // Events grouped by block, sent in their order through a trigger, whose
    // outlets fire from right to left.
    std::map<int, std::vector<const Event*>> byBlock;
    for (const Event& e : s.events) byBlock[e.block].push_back(&e);
    for (const auto& [at, events] : byBlock) {
        std::string trigger = "t";
        for (std::size_t i = 0; i < events.size(); ++i) trigger += " b";
        const int fan = p.object(trigger);
        if (at < 0) {
            p.connect(start, 2, fan, 0);
        } else {
            const int wait = p.object("delay " + std::to_string(at * block) + " 1 samp");
            p.connect(start, 0, wait, 0);
            p.connect(wait, 0, fan, 0);
        }
        for (std::size_t i = 0; i < events.size(); ++i) {
            const int m = p.message(messageText(*events[i]));
            p.connect(fan, static_cast<int>(events.size() - 1 - i), m, 0);
            p.connect(m, 0, x, std::max(events[i]->inlet, 0));
        }
    }
    p.write(dir / "render.pd");
    writeDriver(dir / "driver.pd", {dir / "render.pd"}, length, "", "plusfx-end bang");

    PdRendered r{runPd(dir / "driver.pd"), {}};
    for (int k = 0; k < outlets; ++k)
        r.outs.push_back(readWav(dir / ("out" + std::to_string(k) + ".wav")));
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
    return r;
}

using harness::bitsOf;

class PdRender : public ::testing::TestWithParam<Scenario> {};

// Pd's samples are 32-bit floats and the inputs and numbers here are floats,
// so the class computes exactly what it computes in the stand-in host, and
// Pd's output is that result rounded to float.
TEST_P(PdRender, MatchesTheStandInHost) {
    const Scenario& s = GetParam();
    auto probe = harness::make(s.className);
    ASSERT_TRUE(probe);
    const int ins = probe->signalInlets(), outs = probe->signalOutlets();
    probe.reset();

    std::vector<std::vector<float>> inputs;
    for (int k = 0; k < ins; ++k) inputs.push_back(testSignal(s.blocks * block, k));
    const Rendered want = reference(s, inputs);
    const PdRendered got = renderInPd(s, inputs, outs);

    ASSERT_EQ(got.run.status, 0) << got.run.text;
    EXPECT_EQ(creationFailures(got.run), std::vector<std::string>{}) << got.run.text;
    ASSERT_EQ(got.outs.size(), want.outs.size());
    for (int k = 0; k < outs; ++k) {
        ASSERT_EQ(got.outs[k].size(), want.outs[k].size()) << "outlet " << k;
        long silent = 0;
        for (std::size_t i = 0; i < got.outs[k].size(); ++i) {
            const float expected = static_cast<float>(want.outs[k][i]);
            silent += expected == 0.0f;
            ASSERT_EQ(bitsOf(got.outs[k][i]), bitsOf(expected))
                << "outlet " << k << " sample " << i << ": Pd " << got.outs[k][i]
                << ", stand-in host " << want.outs[k][i];
        }
        EXPECT_LT(silent, static_cast<long>(got.outs[k].size()) / 2)
            << "outlet " << k << " is mostly silent";
    }
    // Out-of-range values print the class's sentences, in order, as errors.
    EXPECT_FALSE(want.errors.empty()) << "the scenario sends no out-of-range value";
    EXPECT_EQ(classLines(got.run, s.className, true), want.errors) << got.run.text;
    EXPECT_EQ(classLines(got.run, s.className, false), want.posts) << got.run.text;
}

const Scenario scenarios[] = {
    {"matrix",
     "+matrix~",
     32,
     {number(-1, 2, 6.0f),  // lost: building the chain resets the gains
      number(0, 2, -3.0f), number(0, 3, 4.5f), number(8, 2, 20.0f), number(12, 4, 1.0f),
      number(16, 3, -12.0f), number(16, 0, 0.5f), named(20, "clear"), number(24, 4, 0.0f),
      number(24, 3, -12.5f)}},
    {"matrix_right_inlet_fed_by_numbers",
     "+matrix~",
     16,
     {number(0, 1, 0.25f), number(4, 1, -0.5f), number(6, 4, 1.0f), number(8, 2, 13.0f)},
     {1}},
    {"polyshape",
     "+polyshape~",
     32,
     {named(-1, "p3", -6.0f),  // lost: building the chain resets the levels
      named(0, "p2", -3.0f), named(0, "p3", -12.0f), named(4, "p5", -20.0f), named(4, "p7", -1.5f),
      named(8, "p4", 0.5f), number(10, 0, -9.0f), named(12, "p2", -61.0f), named(16, "clear"),
      named(18, "p1", -40.0f), number(20, 0, 3.0f)}},
    {"decimate",
     "+decimate~",
     48,
     {number(-1, 1, 6.0f),  // kept: decimate keeps its parameters through a build
      number(8, 2, 2.0f), number(16, 1, 40.0f), number(20, 1, 3.5f), number(24, 2, 9.0f),
      number(28, 2, 5.0f), number(32, 0, 0.25f), named(36, "clear"), number(40, 1, 2.0f)}},
    {"compand",
     "+compand~",
     256,
     {number(-1, 1, 0.25f),  // lost: building the chain resets the parameters
      number(0, 1, 0.2f),          number(0, 2, -30.0f),           named(0, "attack", 5.0f),
      named(0, "release", 150.0f), named(32, "softKnee", 0.5f),    named(48, "makeupGain", 6.0f),
      number(64, 1, 20.0f),        number(72, 2, -100.0f),         named(80, "rmsDetect", 1.0f),
      named(96, "attack", 0.5f),   named(112, "release", 2500.0f), number(128, 1, 4.0f),
      number(128, 2, -20.0f),      named(144, "softKnee", 1.5f),   named(160, "makeupGain", 61.0f),
      number(176, 0, 0.5f),        named(192, "rmsDetect", 0.0f),  named(208, "clear"),
      number(224, 1, 0.005f)}},
    {"tapewarp",
     "+tapewarp~",
     1024,
     {named(-1, "time", 50.0f),  // kept: tapewarp keeps its parameters through a build
      named(0, "feedback", 60.0f), named(0, "pitchFactor", 7.0f), named(0, "octave", -1.0f),
      named(200, "loopDepth", 50.0f), named(300, "octave", 0.5f), named(300, "feedback", 250.0f),
      named(320, "time", 0.0f), named(340, "pitchFactor", 12.5f), named(360, "loopDepth", 5.0f),
      named(380, "octave", -3.5f), number(400, 0, 1.0f), named(450, "time", 20.0f),
      named(600, "clear"), named(640, "time", 10.0f), named(640, "feedback", 150.0f)}},
};

INSTANTIATE_TEST_SUITE_P(Classes, PdRender, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return info.param.label; });

}  // namespace

namespace {

// Sends the boxes a bang each, in the order given, from one trigger.
void inOrder(Patch& p, int from, const std::vector<int>& boxes) {
    std::string trigger = "t";
    for (std::size_t i = 0; i < boxes.size(); ++i) trigger += " b";
    const int t = p.object(trigger);
    p.connect(from, 0, t, 0);
    for (std::size_t i = 0; i < boxes.size(); ++i)
        p.connect(t, static_cast<int>(boxes.size() - 1 - i), boxes[i], 0);
}

std::vector<std::string> without(std::vector<std::string> lines, const std::string& text) {
    lines.erase(std::remove(lines.begin(), lines.end(), text), lines.end());
    return lines;
}

// What the adaptor hands a class, seen through +pdprobe~: which inlet sends
// which message and what proxy_getinlet says meanwhile, console text printed
// literally, dsp64 at every build with the rate and block length of its
// place in Pd's chain (in a subpatch that reblocks and upsamples, too), and a
// creation that fails after taking memory and frees it with object_free.
TEST(PdAdaptor, DeliversMessagesBuildsAndFailedCreations) {
    const fs::path dir = scratchFolder("probe");
    Patch p;
    const int load = p.object("loadbang");
    const int x = p.object("+pdprobe~");
    Patch reblocked;
    reblocked.object("block~ 128 1 2");
    reblocked.object("+pdprobe~");
    p.subpatch("reblocked", reblocked);
    std::vector<int> steps;
    auto into = [&](const std::string& text, int inlet) {
        steps.push_back(p.message(text));
        p.connect(steps.back(), 0, x, inlet);
    };
    into("1.5", 0);
    into("2.5", 2);
    into("3.5", 3);
    into("say 1", 0);
    steps.push_back(p.message("\\; pd dsp 1"));
    steps.push_back(p.message("\\; pd dsp 0 \\; pd dsp 1"));
    into("failNext 1", 0);
    steps.push_back(p.message("\\; pd-probe.pd obj 10 400 +pdprobe~"));  // fails
    steps.push_back(p.message("\\; pd-probe.pd obj 10 430 +pdprobe~"));
    steps.push_back(p.message("\\; pd dsp 0 \\; pd dsp 1"));  // now with both objects
    inOrder(p, load, steps);
    p.write(dir / "probe.pd");
    writeDriver(dir / "driver.pd", {dir / "probe.pd"}, 640, "", "");

    const PdRun run = runPd(dir / "driver.pd");
    ASSERT_EQ(run.status, 0) << run.text;
    EXPECT_EQ(creationFailures(run).size(), 1u) << run.text;
    EXPECT_EQ(classLines(run, "+pdprobe~", true), std::vector<std::string>{"100% literal %s %d"});
    const auto posts = classLines(run, "+pdprobe~", false);
    const std::string built = "dsp64 at 44100 Hz, 64 samples";
    const std::string builtInside = "dsp64 at 88200 Hz, 128 samples";
    EXPECT_EQ(without(without(posts, built), builtInside),
              (std::vector<std::string>{"float 1.5 at inlet 0", "ft1 2.5 at inlet 2",
                                        "ft3 3.5 at inlet 3"}))
        << run.text;
    // Two builds with one object, a third with two; the subpatch's in each.
    EXPECT_EQ(std::count(posts.begin(), posts.end(), built), 4) << run.text;
    EXPECT_EQ(std::count(posts.begin(), posts.end(), builtInside), 3) << run.text;
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace

namespace {

std::vector<std::string> classList() { return harness::words(PLUSFX_CLASS_LIST); }

// Inside subpatches that resample Pd's 44100 Hz to rates no class runs at
// (down 64 times: 689.0625 Hz; up 1024 times: 45158400 Hz), every class
// answers the DSP build with one console line and silent outlets; the
// tables its outlets are recorded into start at 1, so silence is written.
TEST(PdRates, ARateTheClassesDoNotRunAtGivesOneLineAndSilence) {
    const fs::path dir = scratchFolder("rates");
    const std::vector<std::pair<std::string, std::string>> places = {{"down", "0.015625"},
                                                                     {"up", "1024"}};
    constexpr long length = 64;  // samples recorded at the subpatch's rate
    Patch p;
    std::vector<int> writes;
    for (const auto& [place, factor] : places) {
        Patch inner;
        inner.object("block~ 64 1 " + factor);
        const int load = inner.object("loadbang");
        const int order = inner.object("t b b");
        inner.connect(load, 0, order, 0);
        const int tone = inner.object("osc~ 100");
        for (const std::string& c : classList()) {
            const std::string table = place + "-" + c;
            inner.object("table " + table + " " + std::to_string(length));
            const int ones = inner.message("\\; " + table + " const 1");
            const int x = inner.object(c);
            const int record = inner.object("tabwrite~ " + table);
            inner.connect(order, 1, ones, 0);
            inner.connect(order, 0, record, 0);
            inner.connect(tone, 0, x, 0);
            inner.connect(x, 0, record, 0);
            writes.push_back(
                p.message("write -bytes 4 " + (dir / (table + ".wav")).string() + " " + table));
        }
        p.subpatch(place, inner);
    }
    const int end = p.object("r plusfx-end");
    const int files = p.object("soundfiler");
    for (int w : writes) {
        p.connect(end, 0, w, 0);
        p.connect(w, 0, files, 0);
    }
    p.write(dir / "rates.pd");
    writeDriver(dir / "driver.pd", {dir / "rates.pd"}, 64 * length, "pd dsp 1", "plusfx-end bang");

    const PdRun run = runPd(dir / "driver.pd");
    ASSERT_EQ(run.status, 0) << run.text;
    EXPECT_EQ(creationFailures(run), std::vector<std::string>{}) << run.text;
    for (const std::string& c : classList()) {
        auto lines = classLines(run, c, true);
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(
            lines,
            (std::vector<std::string>{
                "the classes run at 1000 to 10000000 Hz, not 45158400 Hz; its outlets stay silent",
                "the classes run at 1000 to 10000000 Hz, not 689.0625 Hz; its outlets stay "
                "silent"}))
            << run.text;
        for (const auto& [place, factor] : places) {
            const auto out = readWav(dir / (place + "-" + c + ".wav"));
            ASSERT_EQ(out.size(), static_cast<std::size_t>(length)) << place << " " << c;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }))
                << c << " is not silent at the " << place << " rate";
        }
    }
    if (!HasFailure()) fs::remove_all(dir);
}

// Every class has a help patch beside its bundle, showing the class in an
// object box; all of them open together in one Pd, with DSP on, without an
// error or an object that couldn't be created, and close again.
TEST(PdHelp, EveryClassHasAHelpPatchThatOpensWithoutErrors) {
    std::vector<fs::path> patches;
    for (const std::string& c : classList()) {
        const fs::path help = fs::path(PLUSFX_PD_DIR) / c / (c + "-help.pd");
        if (!fs::exists(help)) {
            ADD_FAILURE() << c << " has no help patch " << help;
            continue;
        }
        std::ifstream in(help);
        bool shown = false;
        for (std::string line; std::getline(in, line);)
            shown = shown || (line.rfind("#X obj ", 0) == 0 &&
                              (line.find(" " + c + ";") != std::string::npos ||
                               line.find(" " + c + ",") != std::string::npos));
        EXPECT_TRUE(shown) << help << " shows no " << c;
        patches.push_back(help);
    }
    const fs::path dir = scratchFolder("help");
    writeDriver(dir / "driver.pd", patches, 4410, "pd dsp 1", "");
    const PdRun run = runPd(dir / "driver.pd");
    ASSERT_EQ(run.status, 0) << run.text;
    EXPECT_EQ(creationFailures(run), std::vector<std::string>{}) << run.text;
    for (const auto& line : run.lines) EXPECT_EQ(line.find("error"), std::string::npos) << line;
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
