// The Max package's documents, read as Max reads them and checked against the
// classes as the stand-in host loads them, and the package's assembly with
// stand-in externals in place of the Max builds' output.
#include "patch_check.h"
#include "patcher_view.h"

#include "class_rows.h"
#include "harness.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;
using package_test::checkPatch;

namespace {

std::vector<std::string> classList() { return harness::words(PLUSFX_CLASS_LIST); }

plusfx::standin::ClassInfo describe(const std::string& c) {
    std::string error;
    EXPECT_TRUE(plusfx::standin::loadClass(c, PLUSFX_BUNDLE_DIR, &error)) << error;
    auto info = plusfx::standin::describe(c, &error);
    plusfx::standin::takeConsole();
    EXPECT_TRUE(info) << error;
    return info.value_or(plusfx::standin::ClassInfo{});
}

json readJson(const fs::path& file) {
    std::ifstream in(file);
    EXPECT_TRUE(in) << file;
    return json::parse(in, nullptr, false);  // a discarded value when it is no JSON
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out;
}

// A tab of a help patch: the subpatcher shown on it.
const json& tabOf(const json& patch, const std::string& name) {
    for (const auto& b : patch["patcher"]["boxes"])
        if (b["box"].value("text", "") == "p " + name && b["box"].contains("patcher"))
            return b["box"]["patcher"];
    ADD_FAILURE() << "no tab '" << name << "'";
    static const json none = {{"boxes", json::array()}, {"lines", json::array()}};
    return none;
}

// The ids of the object boxes in a patcher of the class `name`.
std::vector<std::string> boxesNamed(const json& patcher, const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& b : patcher["boxes"]) {
        const std::string text = b["box"].value("text", "");
        if (b["box"]["maxclass"] == "newobj" && text.substr(0, text.find(' ')) == name)
            ids.push_back(b["box"]["id"]);
    }
    return ids;
}

std::vector<std::string> boxesOfClass(const json& patcher, const std::string& maxclass) {
    std::vector<std::string> ids;
    for (const auto& b : patcher["boxes"])
        if (b["box"]["maxclass"] == maxclass) ids.push_back(b["box"]["id"]);
    return ids;
}

// The boxes wired into a box's inlet, as "source id".
std::vector<std::string> feeding(const json& patcher, const std::string& id, int inlet = -1) {
    std::vector<std::string> from;
    for (const auto& l : patcher["lines"])
        if (l["patchline"]["destination"][0] == id &&
            (inlet < 0 || l["patchline"]["destination"][1] == inlet))
            from.push_back(l["patchline"]["source"][0]);
    return from;
}

// A box that holds a value and sends it: a float or int box, or a toggle.
bool isNumberBox(const json& box) {
    const std::string c = box.value("maxclass", "");
    return c == "flonum" || c == "number" || c == "toggle";
}

std::vector<std::string> numberBoxes(const json& patcher) {
    std::vector<std::string> ids;
    for (const auto& b : patcher["boxes"])
        if (isNumberBox(b["box"])) ids.push_back(b["box"]["id"]);
    return ids;
}

const json& boxById(const json& patcher, const std::string& id) {
    for (const auto& b : patcher["boxes"])
        if (b["box"]["id"] == id) return b["box"];
    static const json none = json::object();
    return none;
}

// The instance of the class that the basic tab's sources play into (the one
// selector~ feeds); a second one may follow it, to hear the output through.
std::string playedInstance(const json& basic, const std::string& c) {
    const auto selectors = boxesNamed(basic, "selector~");
    for (const auto& id : boxesNamed(basic, c))
        for (const auto& from : feeding(basic, id, 0))
            if (!selectors.empty() && from == selectors[0]) return id;
    ADD_FAILURE() << "no " << c << " that the sources play into";
    return "";
}

TEST(MaxHelp, EveryHelpPatchIsASoundPatcherThatReachesEveryInletWithWhatTheClassTakes) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const json patch = readJson(fs::path(PLUSFX_DOCS_DIR) / (c + ".maxhelp"));
        ASSERT_FALSE(patch.is_discarded()) << c << ".maxhelp is not JSON";
        EXPECT_EQ(checkPatch(patch), std::vector<std::string>{});
        const json& basic = tabOf(patch, "basic");
        const std::string played = playedInstance(basic, c);
        const auto info = describe(c);
        std::set<int> reached;
        for (const auto& l : basic["lines"])
            if (l["patchline"]["destination"][0] == played)
                reached.insert(int(l["patchline"]["destination"][1]));
        EXPECT_EQ(reached.size(), std::size_t(info.inlets))
            << "an inlet of " << c << " has nothing wired to it";
    }
    const json overview = readJson(fs::path(PLUSFX_DOCS_DIR) / "plusfx.maxpat");
    ASSERT_FALSE(overview.is_discarded());
    EXPECT_EQ(checkPatch(overview), std::vector<std::string>{});
    for (const auto& c : classList()) EXPECT_EQ(boxesNamed(overview["patcher"], c).size(), 1u) << c;
}

// Audio starts only when the user clicks the ezdac~, which takes the class's
// output through a level control on both channels; the classes that return to
// their defaults at a DSP start have every control resent when audio starts.
TEST(MaxHelp, AudioStartsOnlyByTheUsersClickAndAResetAtTheStartIsUndone) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const json patch = readJson(fs::path(PLUSFX_DOCS_DIR) / (c + ".maxhelp"));
        ASSERT_FALSE(patch.is_discarded());
        for (const char* tab : {"basic", "?", "mc"})
            for (const auto& b :
                 tabOf(patch, tab)["boxes"]) {  // no "; dsp start", nor a message to the host
                const auto w = harness::words(b["box"].value("text", ""));
                if (b["box"]["maxclass"] == "message") {
                    EXPECT_TRUE(std::find(w.begin(), w.end(), "dsp") == w.end() &&
                                (w.empty() || w[0][0] != ';'))
                        << b["box"]["text"];
                }
            }
        const json& basic = tabOf(patch, "basic");
        const auto dacs = boxesOfClass(basic, "ezdac~");
        ASSERT_EQ(dacs.size(), 1u);
        // The output is heard from the played instance, or from a second one
        // it feeds (+matrix~'s decoding back to left and right).
        const std::string played = playedInstance(basic, c);
        std::string heard = played;
        for (const auto& id : boxesNamed(basic, c))
            if (const auto in = feeding(basic, id, 1);
                id != played && std::find(in.begin(), in.end(), played) != in.end())
                heard = id;
        EXPECT_EQ(heard != played, c == "+matrix~");
        for (int channel : {0, 1}) {
            const auto into = feeding(basic, dacs[0], channel);
            ASSERT_EQ(into.size(), 1u) << "channel " << channel;
            EXPECT_EQ(boxById(basic, into[0])["maxclass"], "live.gain~");
            EXPECT_EQ(feeding(basic, into[0]), std::vector<std::string>(2, heard));
        }
        const bool resets = c == "+compand~" || c == "+polyshape~" || c == "+matrix~";
        const auto states = boxesNamed(basic, "dspstate~");
        ASSERT_EQ(states.size(), std::size_t(resets));
        if (!resets) continue;
        // dspstate~ -> sel 1 -> deferlow -> s NAME, and an "r NAME" into every number box.
        const auto sends = boxesNamed(basic, "s");
        ASSERT_EQ(sends.size(), 1u);
        std::string at = sends[0];
        for (const char* step : {"deferlow", "sel 1", "dspstate~"}) {
            const auto up = feeding(basic, at);
            ASSERT_EQ(up.size(), 1u) << step;
            at = up[0];
            EXPECT_EQ(boxById(basic, at)["text"], step);
        }
        const std::string receive = "r " + std::string(boxById(basic, sends[0])["text"]).substr(2);
        const auto selector = boxesNamed(basic, "selector~");
        for (const auto& number : numberBoxes(basic)) {
            if (!selector.empty() && feeding(basic, selector[0], 0) == std::vector{number})
                continue;  // the source's box, not a control of the class
            bool received = false;
            for (const auto& from : feeding(basic, number))
                received |= boxById(basic, from)["text"] == receive;
            EXPECT_TRUE(received) << number << " is not sent again when audio starts";
        }
        // The second instance is given its messages again too.
        if (heard != played) {
            bool given = false;
            for (const auto& m : feeding(basic, heard, 0))
                for (const auto& from : feeding(basic, m))
                    given |= boxById(basic, from)["text"] == receive;
            EXPECT_TRUE(given) << heard << " is not given its messages when audio starts";
        }
    }
}

json& basicTab(json& patch) { return const_cast<json&>(tabOf(patch, "basic")); }

json& boxWithText(json& patcher, const std::string& text) {
    for (auto& b : patcher["boxes"])
        if (b["box"].value("text", "") == text) return b["box"];
    ADD_FAILURE() << "no box '" << text << "'";
    static json none;
    return none;
}

struct Fault {
    const char* what;
    std::function<void(json&)> plant;  // into the basic tab
    const char* found;  // a part of the problem reported
};

// Each fault, planted in the basic tab of a sound help patch, is found.
TEST(MaxHelp, TheCheckFindsEachFaultPlantedInAHelpPatch) {
    const json sound = readJson(fs::path(PLUSFX_DOCS_DIR) / "+compand~.maxhelp");
    ASSERT_FALSE(sound.is_discarded());
    ASSERT_EQ(checkPatch(sound), std::vector<std::string>{});
    const std::vector<Fault> faults = {
        {"a message the class lacks",
         [](json& p) { boxWithText(p, "attack $1")["text"] = "atack $1"; },
         "does not take 'atack'"},
        {"a first value out of range",
         [](json& p) { boxWithText(p, "loadmess 20")["text"] = "loadmess 200"; },
         "attack value must be"},
        {"an example out of range", [](json& p) { boxWithText(p, "150")["text"] = "50"; },
         "release value must be"},
        {"a number box wider than the range (attack's, the first)",
         [](json& p) {
             for (auto& b : p["boxes"])
                 if (b["box"]["maxclass"] == "flonum") {
                     b["box"]["maximum"] = 500.0;
                     break;
                 }
         },
         "attack value must be"},
        {"a patchline to a box that does not exist",
         [](json& p) { p["lines"][0]["patchline"]["destination"][0] = "obj-999"; },
         "does not exist"},
        {"a patchline to an inlet the object lacks",
         [](json& p) {
             const std::string id = boxWithText(p, "+compand~")["id"];
             for (auto& l : p["lines"])
                 if (l["patchline"]["destination"][0] == id) {
                     l["patchline"]["destination"][1] = 3;
                     break;
                 }
         },
         "at inlet 3"},
        {"an object that names no class",
         [](json& p) { boxWithText(p, "+compand~")["text"] = "+compound~"; }, "names no class"},
        {"a box without an id", [](json& p) { p["boxes"][0]["box"].erase("id"); }, "no id"},
        {"two boxes of one scripting name",
         [](json& p) { boxWithText(p, "+compand~")["varname"] = "attack"; },
         "scripting name attack"},
    };
    for (const auto& f : faults) {
        json broken = sound;
        f.plant(basicTab(broken));
        const std::string problems = joined(checkPatch(broken));
        EXPECT_NE(problems.find(f.found), std::string::npos) << f.what << ":" << problems;
    }
}

std::vector<std::string> layoutOf(const json& patch) {
    std::vector<std::string> problems;
    for (const auto& v : plusfx::patcher_view::views(patch))
        for (auto& p : plusfx::patcher_view::layoutProblems(v)) problems.push_back(std::move(p));
    return problems;
}

// Every tab of every help patch, and the overview, is laid out as a person
// would: nothing overlaps, everything is inside the window, every text fits
// its box, and no cord runs through a box it does not connect. The drawings
// the build made show each tab at the window's size.
TEST(MaxHelp, EveryTabIsLaidOutTidilyAndDrawn) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const json patch = readJson(fs::path(PLUSFX_DOCS_DIR) / (c + ".maxhelp"));
        ASSERT_FALSE(patch.is_discarded());
        const auto views = plusfx::patcher_view::views(patch);
        ASSERT_EQ(views.size(), 3u);
        EXPECT_EQ(views[0].name, "basic");
        EXPECT_EQ(views[1].name, "?");
        EXPECT_EQ(views[2].name, "mc");
        EXPECT_EQ(layoutOf(patch), std::vector<std::string>{});
        for (const auto& v : views)  // a window that fits a laptop's screen
            EXPECT_LE(v.width, 1200) << "tab '" << v.name << "'";
        for (const auto& [v, tab] : {std::pair{views[0], "basic"}, std::pair{views[1], "details"},
                                     std::pair{views[2], "mc"}}) {
            std::ifstream png(fs::path(PLUSFX_DOCS_DIR) / "drawn" / (c + "-" + tab + ".png"),
                              std::ios::binary);
            unsigned char header[24] = {};
            ASSERT_TRUE(png.read(reinterpret_cast<char*>(header), 24)) << tab;
            const auto big = [&](int at) {
                return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 |
                       header[at + 3];
            };
            EXPECT_EQ(big(16), int(std::ceil(v.width))) << tab;
            EXPECT_EQ(big(20), int(std::ceil(v.height))) << tab;
        }
    }
    EXPECT_EQ(layoutOf(readJson(fs::path(PLUSFX_DOCS_DIR) / "plusfx.maxpat")),
              std::vector<std::string>{});
}

// Each fault of layout, planted in the basic tab, is found.
TEST(MaxHelp, TheLayoutCheckFindsEachFaultPlanted) {
    const json sound = readJson(fs::path(PLUSFX_DOCS_DIR) / "+compand~.maxhelp");
    ASSERT_FALSE(sound.is_discarded());
    ASSERT_EQ(layoutOf(sound), std::vector<std::string>{});
    const auto rectOf = [](json& p, const std::string& text) -> json& {
        return boxWithText(p, text)["patching_rect"];
    };
    const std::vector<Fault> faults = {
        {"a box on another", [&](json& p) { rectOf(p, "release $1") = rectOf(p, "attack $1"); },
         "overlap"},
        {"a box beyond the right edge",
         [&](json& p) { rectOf(p, "+compand~")[0] = double(p["rect"][2]) - 30; },
         "outside the window"},
        {"an object box too narrow for its text",
         [&](json& p) { rectOf(p, "loadmess 500")[2] = 40.0; }, "wider than its box"},
        {"a comment whose text runs below it",
         [](json& p) {
             for (auto& b : p["boxes"])
                 if (b["box"]["maxclass"] == "comment") {
                     b["box"]["text"] =
                         std::string(b["box"]["text"]) + std::string(40, 'w') +
                         " and on and on and on and on and on and on and on and on and on and on";
                     break;
                 }
         },
         "its box"},
        {"a box in a cord's way",
         [&](json& p) {
             // between the ratio's number box and the object's second inlet
             json& number = rectOf(p, "loadmess 0.25");
             json& clear = rectOf(p, "clear");
             clear = {double(number[0]) - 10, double(number[1]) + 4 * 32 + 36, 40.0, 22.0};
         },
         "crosses"},
    };
    for (const auto& f : faults) {
        json broken = sound;
        f.plant(basicTab(broken));
        const std::string problems = joined(layoutOf(broken));
        EXPECT_NE(problems.find(f.found), std::string::npos) << f.what << ":" << problems;
    }
}

// What the example values of a help patch send into the class's object:
// "inlet: text" as a message box in the Pd help writes it. A value goes into
// a number box, which sends it into an inlet or through "name $1".
std::vector<std::string> maxExamples(const json& tab, const std::string& object) {
    std::vector<std::string> out;
    for (const auto& b : tab["boxes"]) {
        const std::string id = b["box"]["id"], text = b["box"].value("text", "");
        if (b["box"]["maxclass"] != "message" || !feeding(tab, id).empty())
            continue;  // not "name $1"
        for (const auto& l : tab["lines"]) {
            if (l["patchline"]["source"][0] != id) continue;
            const std::string to = l["patchline"]["destination"][0];
            if (to == object)
                out.push_back(std::to_string(int(l["patchline"]["destination"][1])) + ": " + text);
            if (!isNumberBox(boxById(tab, to))) continue;
            for (const auto& m : tab["lines"]) {
                if (m["patchline"]["source"][0] != to) continue;
                const std::string next = m["patchline"]["destination"][0];
                if (next == object)
                    out.push_back(std::to_string(int(m["patchline"]["destination"][1])) + ": " +
                                  text);
                const std::string named = boxById(tab, next).value("text", "");
                if (named.size() > 3 && named.substr(named.size() - 3) == " $1" &&
                    feeding(tab, object, 0).size())
                    out.push_back("0: " + named.substr(0, named.size() - 2) + text);
            }
        }
    }
    return out;
}

std::vector<std::string> pdExamples(const fs::path& file, const std::string& name) {
    std::ifstream in(file);
    std::map<int, std::string> messages;
    int object = -1, index = 0;
    std::vector<std::array<int, 4>> connects;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#X connect ", 0) == 0) {
            std::array<int, 4> c{};
            std::istringstream(line.substr(11)) >> c[0] >> c[1] >> c[2] >> c[3];
            connects.push_back(c);
        } else if (line.rfind("#X ", 0) == 0) {
            std::istringstream words(line.substr(3));
            std::string kind, x, y, text, w;
            words >> kind >> x >> y;
            while (words >> w) text += (text.empty() ? "" : " ") + w;
            text = text.substr(0, text.size() - 1);  // the closing semicolon
            if (kind == "obj" && text == name) object = index;
            if (kind == "msg") messages[index] = text;
            ++index;
        }
    }
    std::vector<std::string> out;
    for (const auto& [box, text] : messages)
        for (const auto& c : connects)
            if (c[0] == box && c[2] == object) out.push_back(std::to_string(c[3]) + ": " + text);
    return out;
}

// The two hosts' help patches come from one description: every example the
// Max help offers, the Pd help offers too, into the same inlet.
TEST(MaxHelp, ThePdHelpPatchOffersTheSameExamplesIntoTheSameInlets) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const json patch = readJson(fs::path(PLUSFX_DOCS_DIR) / (c + ".maxhelp"));
        ASSERT_FALSE(patch.is_discarded());
        const json& basic = tabOf(patch, "basic");
        const auto max = maxExamples(basic, playedInstance(basic, c));
        EXPECT_GT(max.size(), 1u);
        const auto pd = pdExamples(fs::path(PLUSFX_DOCS_DIR) / (c + "-help.pd"), c);
        for (const auto& e : max) EXPECT_NE(std::find(pd.begin(), pd.end(), e), pd.end()) << e;
    }
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// plusfx-docs on a description with one line changed: its exit status and what it said.
std::pair<int, std::string> describeWith(const std::string& c, const std::string& line,
                                         const std::string& changed) {
    const fs::path scratch =
        fs::temp_directory_path() / ("plusfx-docs-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    std::string text = readText(fs::path(PLUSFX_SOURCE_DIR) / "classes" / c / "description.txt");
    const auto at = text.find(line + "\n");
    EXPECT_NE(at, std::string::npos) << c << " has no line '" << line << "'";
    if (at != std::string::npos) text.replace(at, line.size(), changed);
    fs::create_directories(scratch / c);
    const fs::path description = scratch / c / "description.txt";
    std::ofstream(description) << text;
    const std::string command = std::string("'") + PLUSFX_DOCGEN + "' class '" + PLUSFX_BUNDLE_DIR +
                                "/" + c + ".so' '" + description.string() + "' '" +
                                (scratch / "out").string() + "' >'" + (scratch / "log").string() +
                                "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string said = readText(scratch / "log");
    fs::remove_all(scratch);
    return {status, said};
}

// A description that disagrees with its class stops the build, saying what
// differs; so does one that states a parameter's range, unit, default or
// what a value beyond the range does, which the class's rows give.
TEST(Docs, ADescriptionThatDisagreesWithItsClassStopsTheBuild) {
    struct Case {
        const char *className, *line, *changed, *said;
    };
    const Case cases[] = {
        {"+tapewarp~", "message octave", "message octaves",
         "registers 'octave', which its description lacks"},
        {"+tapewarp~", "examples: 300 50 1000", "examples: 300 50 10000",
         "the example 10000 lies outside"},
        {"+tapewarp~", "arg: delay", "arg: delay\nrange: 1 4000",
         "the range of 'time' is the class's own: its rows give it"},
        {"+compand~", "arg: ratio", "arg: ratio\ndefault: 13/14",
         "the default of 'ft1' is the class's own"},
        {"+compand~", "message clear", "message reset\nsays: x\n\nmessage clear",
         "does not register 'reset'"},
        {"+matrix~", "inert: yes", "like: ft2", "float does not act as ft2"},
        {"+polyshape~", "like: p1", "inert: yes",
         "a number into the signal inlet changes something"},
        {"+matrix~", "start: ft3 6", "start: ft3 60", "the start message 'ft3 60'"},
        {"+matrix~", "start: ft3 6", "",
         "resets at every DSP start: its description needs the settings"},
    };
    for (const auto& c : cases) {
        const auto [status, said] = describeWith(c.className, c.line, c.changed);
        EXPECT_NE(status, 0) << c.className << ": " << c.changed;
        EXPECT_NE(said.find(c.said), std::string::npos)
            << c.className << ": " << c.changed << ": " << said;
    }
}

// The README's table of each class's controls is what plusfx-docs makes from
// the class and its description, so that a changed range or name cannot
// leave it behind.
TEST(Docs, TheReadmesTablesOfControlsAreThoseTheClassesGive) {
    const std::string readme = readText(fs::path(PLUSFX_SOURCE_DIR) / "README.md");
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const fs::path out =
            fs::temp_directory_path() / ("plusfx-names-" + std::to_string(getpid()));
        const std::string command = std::string("'") + PLUSFX_DOCGEN + "' names '" +
                                    PLUSFX_BUNDLE_DIR + "/" + c + ".so' '" + PLUSFX_SOURCE_DIR +
                                    "/classes/" + c + "/description.txt' >'" + out.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string table = readText(out);
        fs::remove(out);
        const std::string begin = "<!-- names of " + c +
                                  ": made by plusfx-docs names; tests/package checks it -->\n",
                          end = "<!-- end of " + c + " -->";
        const auto from = readme.find(begin), to = readme.find(end);
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), table);
    }
}

// The tables of classes in the README and the package's readme are what
// plusfx-docs makes from each class's summary, the one the LV2 plugins also
// describe themselves with.
TEST(Docs, TheTablesOfClassesAreTheClassesSummaries) {
    const struct {
        const char *file, *heading;
    } readmes[] = {{"README.md", "class"}, {"package/readme.md", "object"}};
    for (const auto& r : readmes) {
        SCOPED_TRACE(r.file);
        const fs::path out =
            fs::temp_directory_path() / ("plusfx-summaries-" + std::to_string(getpid()));
        const std::string command = std::string("'") + PLUSFX_DOCGEN + "' summaries " + r.heading +
                                    " >'" + out.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string table = readText(out);
        fs::remove(out);
        const std::string text = readText(fs::path(PLUSFX_SOURCE_DIR) / r.file);
        const std::string begin =
                              "<!-- summaries: made by plusfx-docs summaries; tests/package "
                              "checks it -->\n",
                          end = "<!-- end of summaries -->";
        const auto from = text.find(begin), to = text.find(end);
        ASSERT_NE(from, std::string::npos);
        ASSERT_NE(to, std::string::npos);
        EXPECT_EQ(text.substr(from + begin.size(), to - from - begin.size()), table);
        for (const auto& c : classList())
            EXPECT_NE(table.find("| `" + c + "` | "), std::string::npos) << c;
    }
}

// The children of an XML element with the given name.
std::vector<xmlNode*> children(xmlNode* parent, const char* name) {
    std::vector<xmlNode*> out;
    for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE &&
            std::string(reinterpret_cast<const char*>(n->name)) == name)
            out.push_back(n);
    return out;
}
std::string attribute(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}
std::string content(xmlNode* n) {
    xmlChar* v = n ? xmlNodeGetContent(n) : nullptr;
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}
xmlNode* only(xmlNode* parent, const char* name) {
    const auto c = children(parent, name);
    EXPECT_EQ(c.size(), 1u) << name;
    return c.empty() ? nullptr : c[0];
}

// Every named value of every parameter (the 35 pitch ratios, the detectors,
// the directions), by its number and name, in each document a user reads: the
// help patch, the reference page, the Pd help and the page's classes.json.
TEST(Docs, EveryDocumentListsTheNamedValues) {
    // Each document's text as its reader shows it: Max patch texts and XML
    // contents unescaped, Pd's escaped commas plain.
    auto maxTexts = [](const json& patch) {
        std::string all;
        std::function<void(const json&)> walk = [&](const json& j) {
            if (j.is_object()) {
                if (j.contains("text") && j["text"].is_string())
                    all += j["text"].get<std::string>() + "\n";
                for (const auto& [k, v] : j.items()) walk(v);
            } else if (j.is_array()) {
                for (const auto& v : j) walk(v);
            }
        };
        walk(patch);
        return all;
    };
    auto xmlText = [](const fs::path& file) {
        xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
        std::string all = doc ? content(xmlDocGetRootElement(doc)) : "";
        xmlFreeDoc(doc);
        return all;
    };
    auto pdText = [](const std::string& text) {
        std::string plain;
        for (std::size_t at = 0; at < text.size(); ++at)
            if (text.compare(at, 3, " \\,") == 0)
                plain += ',', at += 2;
            else
                plain += text[at];
        return plain;
    };
    const json classes = readJson(fs::path(PLUSFX_DOCS_DIR) / "classes.json");
    for (const plusfx::class_rows::Class& c : plusfx::class_rows::classes)
        for (const plusfx::class_rows::Row& r : c.rows) {
            if (r.named.empty()) continue;
            const fs::path docs(PLUSFX_DOCS_DIR);
            const std::map<std::string, std::string> documents = {
                {"help patch", maxTexts(readJson(docs / (std::string(c.name) + ".maxhelp")))},
                {"reference page", xmlText(docs / (std::string(c.name) + ".maxref.xml"))},
                {"Pd help", pdText(readText(docs / (std::string(c.name) + "-help.pd")))},
            };
            for (const plusfx::class_rows::Named& n : r.named) {
                const std::string entry = std::to_string(static_cast<int>(n.value)) + " " + n.name;
                for (const auto& [what, text] : documents)
                    EXPECT_NE(text.find(entry), std::string::npos)
                        << c.name << " " << what << " lacks " << entry;
            }
            std::vector<std::pair<double, std::string>> listed, expected;
            for (const auto& k : classes)
                if (k["name"] == c.name)
                    for (const auto& m : k["messages"])
                        if (m["name"] == r.message)
                            for (const auto& n : m["named"])
                                listed.push_back({n["value"], n["name"]});
            for (const plusfx::class_rows::Named& n : r.named)
                expected.push_back({n.value, n.name});
            EXPECT_EQ(listed, expected) << c.name << " classes.json, " << r.message;
        }
}

// The source box of each help patch shows, from the start, the source its
// selector~ plays: the value a loadbang gives the box is selector~'s own,
// and the box reaches each of its sources.
TEST(MaxHelp, TheSourceBoxShowsTheSourceThatPlays) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const json patch = readJson(fs::path(PLUSFX_DOCS_DIR) / (c + ".maxhelp"));
        const json& basic = tabOf(patch, "basic");
        const auto selectors = boxesNamed(basic, "selector~");
        ASSERT_FALSE(selectors.empty());
        for (const auto& id : selectors) {
            const auto words = harness::words(boxById(basic, id)["text"].get<std::string>());
            ASSERT_EQ(words.size(), 3u);
            const auto boxes = feeding(basic, id, 0);
            ASSERT_EQ(boxes.size(), 1u);
            std::vector<std::string> loaded;
            for (const auto& from : feeding(basic, boxes[0])) {
                const json& m = boxById(basic, from);
                const auto loaders = feeding(basic, from);
                const bool atLoad =
                    std::any_of(loaders.begin(), loaders.end(), [&](const std::string& l) {
                        return boxById(basic, l).value("text", "") == "loadbang";
                    });
                if (m["maxclass"] == "message" && atLoad) loaded.push_back(m["text"]);
            }
            EXPECT_EQ(loaded, std::vector<std::string>{words[2]});
            // Every source the selector~ has, and off, and nothing else.
            EXPECT_EQ(boxById(basic, boxes[0])["minimum"], 0);
            EXPECT_EQ(boxById(basic, boxes[0])["maximum"], std::stoi(words[1]));
        }
    }
}

// The parameter message a control box of the basic tab sends: into an
// inlet of the played instance, or by name through "NAME $1"; "" for none.
std::string controlledMessage(const json& basic, const std::string& played,
                              const plusfx::standin::ClassInfo& info, const std::string& box) {
    for (const auto& l : basic["lines"]) {
        if (l["patchline"]["source"][0] != box) continue;
        const std::string to = l["patchline"]["destination"][0];
        const int inlet = l["patchline"]["destination"][1];
        if (to == played && inlet > 0 && inlet < int(info.inletMessages.size()))
            return info.inletMessages[inlet];
        const auto w = harness::words(boxById(basic, to).value("text", ""));
        const auto into = feeding(basic, played, 0);
        if (boxById(basic, to)["maxclass"] == "message" && w.size() == 2 && w[1] == "$1" &&
            std::find(into.begin(), into.end(), to) != into.end())
            return w[0];
    }
    return "";
}

const plusfx::class_rows::Row* rowOf(const std::string& c, const std::string& message) {
    for (const plusfx::class_rows::Row& r : plusfx::class_rows::rowsOf(c))
        if (message == r.message) return &r;
    return nullptr;
}

// The controls of a basic tab that set a parameter of the class: box id and
// the row of the parameter.
std::map<std::string, const plusfx::class_rows::Row*> controlsOf(const json& basic,
                                                                 const std::string& c) {
    const std::string played = playedInstance(basic, c);
    const auto info = describe(c);
    std::map<std::string, const plusfx::class_rows::Row*> controls;
    for (const auto& b : basic["boxes"])
        if (isNumberBox(b["box"]) || b["box"]["maxclass"] == "umenu")
            if (const auto* row = rowOf(c, controlledMessage(basic, played, info, b["box"]["id"])))
                controls[b["box"]["id"]] = row;
    return controls;
}

// What is wrong with the clear button of a basic tab: it must send, through
// a message into thispatcher, "clear" to the played instance (by its scripting
// name) and "set" with its row's initial value to every control box, and
// nothing else.
std::vector<std::string> clearingProblems(const json& basic, const std::string& c) {
    std::vector<std::string> problems;
    std::vector<std::string> buttons;
    for (const auto& b : basic["boxes"])
        if (b["box"]["maxclass"] == "message" && b["box"].value("text", "") == "clear")
            buttons.push_back(b["box"]["id"]);
    if (buttons.size() != 1) return {"not one clear button"};
    std::vector<std::string> resets;
    for (const auto& l : basic["lines"])
        if (l["patchline"]["source"][0] == buttons[0])
            resets.push_back(l["patchline"]["destination"][0]);
    if (resets.size() != 1 || boxById(basic, resets[0])["maxclass"] != "message")
        return {"clear does not feed one message"};
    std::vector<std::string> into;
    for (const auto& l : basic["lines"])
        if (l["patchline"]["source"][0] == resets[0])
            into.push_back(boxById(basic, l["patchline"]["destination"][0]).value("text", ""));
    if (into != std::vector<std::string>{"thispatcher"})
        problems.push_back("the message does not reach thispatcher");
    std::map<std::string, std::vector<std::string>> sent;  // scripting name: message
    std::string part;
    std::istringstream parts(boxById(basic, resets[0]).value("text", ""));
    while (std::getline(parts, part, ',')) {
        const auto w = harness::words(part);
        if (w.size() < 4 || w[0] != "script" || w[1] != "send" || sent.count(w[2]))
            return {"'" + part + "' is not one script send to a box of its own"};
        sent[w[2]] = {w.begin() + 3, w.end()};
    }
    const std::string played = boxById(basic, playedInstance(basic, c)).value("varname", "");
    if (sent[played] != std::vector<std::string>{"clear"})
        problems.push_back("the class is not sent clear by its scripting name");
    sent.erase(played);
    for (const auto& [id, row] : controlsOf(basic, c)) {
        const std::string name = boxById(basic, id).value("varname", "");
        const auto it = sent.find(name);
        if (name.empty() || it == sent.end()) {
            problems.push_back(std::string(row->message) + "'s box is not reset");
            continue;
        }
        if (it->second.size() != 2 || it->second[0] != "set" ||
            std::strtod(it->second[1].c_str(), nullptr) != row->initial)
            problems.push_back(std::string(row->message) + "'s box is not set to " +
                               std::to_string(row->initial));
        sent.erase(it);
    }
    for (const auto& [name, message] : sent) problems.push_back(name + " is no control box");
    return problems;
}

// What is wrong with the menus of a basic tab: each parameter of named
// values is chosen from a menu listing them in order, "N name", so that the
// index the menu sends is the value.
std::vector<std::string> menuProblems(const json& basic, const std::string& c) {
    std::vector<std::string> problems;
    std::set<std::string> menus;
    for (const auto& [id, row] : controlsOf(basic, c)) {
        const json& box = boxById(basic, id);
        if (box["maxclass"] != "umenu") continue;
        menus.insert(row->message);
        std::vector<std::string> expected;
        for (std::size_t k = 0; k < row->named.size(); ++k) {
            if (row->named[k].value != double(k))
                problems.push_back(std::string(row->message) + ": index " + std::to_string(k) +
                                   " is not its value");
            expected.push_back(std::to_string(k) + " " + row->named[k].name);
        }
        if (plusfx::patcher_view::menuItems(box) != expected)
            problems.push_back(std::string(row->message) +
                               ": the menu does not list the names in order");
    }
    for (const plusfx::class_rows::Row& r : plusfx::class_rows::rowsOf(c))
        if (!r.named.empty() && !menus.count(r.message))
            problems.push_back(std::string(r.message) + " has no menu of its names");
    return problems;
}

// The clear button resets the class and shows in every box the value it
// gives; every parameter of named values has its menu, index for value. The
// clear message itself is one the class takes.
TEST(MaxHelp, ClearShowsItsValuesInEveryBoxAndEveryMenuListsTheNamesIndexForValue) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const json patch = readJson(fs::path(PLUSFX_DOCS_DIR) / (c + ".maxhelp"));
        const json& basic = tabOf(patch, "basic");
        EXPECT_EQ(clearingProblems(basic, c), std::vector<std::string>{});
        EXPECT_EQ(menuProblems(basic, c), std::vector<std::string>{});
        std::string error;
        auto x = plusfx::standin::Instance::create(c, &error);
        ASSERT_TRUE(x) << error;
        EXPECT_TRUE(x->message("clear"));
        for (const auto& line : plusfx::standin::takeConsole())
            EXPECT_FALSE(line.error) << line.text;
    }
}

// Each fault, planted in a basic tab, is found by the checks above.
TEST(MaxHelp, TheClearAndMenuChecksFindEachFaultPlanted) {
    const json sound = readJson(fs::path(PLUSFX_DOCS_DIR) / "+tapewarp~.maxhelp");
    ASSERT_EQ(clearingProblems(tabOf(sound, "basic"), "+tapewarp~"), std::vector<std::string>{});
    auto resetText = [](json& p) -> json& {
        for (auto& b : p["boxes"])
            if (b["box"].value("text", "").rfind("script send", 0) == 0) return b["box"]["text"];
        static json none;
        return none;
    };
    auto replace = [](json& text, const std::string& from, const std::string& to) {
        std::string t = text;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text = t.replace(at, from.size(), to);
    };
    const std::vector<Fault> faults = {
        {"a box set to another value",
         [&](json& p) { replace(resetText(p), "time set 300", "time set 250"); },
         "time's box is not set"},
        {"a box left out",
         [&](json& p) { replace(resetText(p), ", script send feedback set 0", ""); },
         "feedback's box is not reset"},
        {"the class not cleared",
         [&](json& p) { replace(resetText(p), "tapewarp clear", "tapewarp bang"); },
         "not sent clear"},
        {"a menu's names out of order",
         [](json& p) {
             for (auto& b : p["boxes"])
                 if (b["box"]["maxclass"] == "umenu")
                     std::swap(b["box"]["items"][0], b["box"]["items"][2]);
         },
         "not list the names in order"},
        {"a menu replaced by a number box",
         [](json& p) {
             for (auto& b : p["boxes"])
                 if (b["box"]["maxclass"] == "umenu") b["box"]["maxclass"] = "number";
         },
         "pitchFactor has no menu"},
    };
    for (const auto& f : faults) {
        json broken = sound;
        f.plant(basicTab(broken));
        const json& basic = tabOf(broken, "basic");
        const std::string problems = joined(clearingProblems(basic, "+tapewarp~")) +
                                     joined(menuProblems(basic, "+tapewarp~"));
        EXPECT_NE(problems.find(f.found), std::string::npos) << f.what << ":" << problems;
    }
}

TEST(RefPage, EveryPageIsWellFormedAndListsExactlyTheInletsOutletsAndMessagesOfItsClass) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        const fs::path file = fs::path(PLUSFX_DOCS_DIR) / (c + ".maxref.xml");
        xmlDoc* doc = xmlReadFile(file.c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        ASSERT_NE(doc, nullptr) << file << " is not well-formed XML";
        xmlNode* root = xmlDocGetRootElement(doc);
        const auto info = describe(c);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(root->name)), "c74object");
        EXPECT_EQ(attribute(root, "name"), c);
        EXPECT_FALSE(content(only(root, "digest")).empty());

        std::vector<std::string> inlets, outlets, methods, expectedMethods;
        for (xmlNode* n : children(only(root, "inletlist"), "inlet")) {
            EXPECT_EQ(attribute(n, "id"), std::to_string(inlets.size()));
            inlets.push_back(content(only(n, "digest")));
        }
        for (xmlNode* n : children(only(root, "outletlist"), "outlet")) {
            EXPECT_EQ(attribute(n, "id"), std::to_string(outlets.size()));
            outlets.push_back(content(only(n, "digest")));
        }
        for (xmlNode* n : children(only(root, "methodlist"), "method"))
            methods.push_back(attribute(n, "name"));
        for (const auto& m : info.methods)
            if (!m.hostOnly()) expectedMethods.push_back(m.name);
        EXPECT_EQ(inlets, info.inletLabels);
        EXPECT_EQ(outlets, info.outletLabels);
        EXPECT_EQ(methods, expectedMethods);
        xmlFreeDoc(doc);
    }
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    EXPECT_TRUE(in) << file;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Max reads the init files at launch: one mapping per class, each naming
// mc.+NAME~ as mc.wrapper~ around +NAME~ in the form the SDK's own example
// has, and the help of wrapped objects for each; nothing else.
TEST(McObjects, TheInitFilesMapTheMcObjectOfEveryClassAndNothingElse) {
    std::vector<std::string> mappings, help;
    for (const auto& c : classList()) {
        mappings.push_back("max objectfile mc." + c + " mc.wrapper~ " + c + " mc;");
        for (const char* category : {"mcwrap", "mcmess"})
            help.push_back("max classnamehelpcategory mc." + c + " " + category + ";");
    }
    EXPECT_EQ(linesOf(fs::path(PLUSFX_DOCS_DIR) / "plusfx-objectmappings.txt"), mappings);
    EXPECT_EQ(linesOf(fs::path(PLUSFX_DOCS_DIR) / "plusfx-mc-helpconfig.txt"), help);
}

// The page of mc.+NAME~ is its class's page under the mc. name: the same
// inlets, outlets and messages, and both the class and mc.wrapper~ to see.
TEST(McObjects, EveryMcPageIsItsClasssPageUnderTheMcName) {
    for (const auto& c : classList()) {
        SCOPED_TRACE(c);
        xmlDoc* page =
            xmlReadFile((fs::path(PLUSFX_DOCS_DIR) / ("mc." + c + ".maxref.xml")).c_str(), nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        xmlDoc* own =
            xmlReadFile((fs::path(PLUSFX_DOCS_DIR) / (c + ".maxref.xml")).c_str(), nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        ASSERT_TRUE(page && own);
        xmlNode *root = xmlDocGetRootElement(page), *ownRoot = xmlDocGetRootElement(own);
        EXPECT_EQ(attribute(root, "name"), "mc." + c);
        const auto entries = [](xmlNode* r, const char* list, const char* entry) {
            std::vector<std::string> out;
            for (xmlNode* n : children(only(r, list), entry))
                out.push_back(attribute(n, "id") + attribute(n, "name") +
                              content(only(n, "digest")));
            return out;
        };
        for (const auto& [list, entry] :
             {std::pair{"inletlist", "inlet"}, std::pair{"outletlist", "outlet"},
              std::pair{"methodlist", "method"}})
            EXPECT_EQ(entries(root, list, entry), entries(ownRoot, list, entry)) << list;
        std::set<std::string> seeAlso;
        for (xmlNode* n : children(only(root, "seealsolist"), "seealso"))
            seeAlso.insert(attribute(n, "name"));
        EXPECT_TRUE(seeAlso.count(c) && seeAlso.count("mc.wrapper~"));
        EXPECT_NE(content(only(root, "description")).find("every channel"), std::string::npos);
        xmlFreeDoc(page);
        xmlFreeDoc(own);
    }
}

// The package assembled as the max-package target does, in a scratch folder.
struct Assembly {
    int status = 0;
    std::string output;
};
// The DAW plugins' folders of each platform, or "" for none.
struct Daw {
    std::string linux, windows, mac;
};
Assembly assemble(const fs::path& out, const std::string& mac, const std::string& win,
                  const Daw& daw = {}) {
    const fs::path log = out / "assemble.log";
    fs::create_directories(out);
    const std::string command =
        std::string("'") + PLUSFX_CMAKE + "' -DOUT='" + out.string() + "' -DDOCS='" +
        PLUSFX_DOCS_DIR + "' -DSOURCE='" + PLUSFX_SOURCE_DIR + "' -DDOCGEN='" + PLUSFX_DOCGEN +
        "' '-DCLASSES=" + PLUSFX_CLASS_WORDS + "' -DVERSION=" + PLUSFX_PACKAGE_VERSION +
        " '-DAUTHOR=the plusfx authors' -DWEBSITE=https://plusfx.example/" +
        " -DREVERSE_DOMAIN=example.plusfx -DMAX_VERSION_MIN=8.0 '-DMAC=" + mac + "' '-DWIN=" + win +
        "' '-DDAW_LINUX=" + daw.linux + "' '-DDAW_WINDOWS=" + daw.windows +
        "' '-DDAW_MAC=" + daw.mac + "' -P '" + PLUSFX_PACKAGE_SCRIPT + "' >'" + log.string() +
        "' 2>&1";
    Assembly a;
    a.status = std::system(command.c_str());
    std::ifstream in(log);
    a.output.assign(std::istreambuf_iterator<char>(in), {});
    return a;
}

void writeBytes(const fs::path& file, const std::vector<unsigned char>& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Stand-ins for the Max builds' output: universal bundles (x86_64 and arm64
// slices, each a Mach-O header with one load command naming macOS 11.0 as
// the oldest) and x64 DLLs (a PE header), one of each per class.
void fakeExternals(const fs::path& max, const std::vector<std::string>& classes) {
    std::vector<unsigned char> fat(0x3000, 0);
    const auto big = [&](std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) fat[at + k] = (v >> (24 - 8 * k)) & 0xFF;
    };
    const auto little = [&](std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) fat[at + k] = (v >> (8 * k)) & 0xFF;
    };
    big(0, 0xCAFEBABE);
    big(4, 2);
    const std::uint32_t cpus[] = {0x01000007, 0x0100000C};
    for (std::uint32_t k = 0; k < 2; ++k) {
        const std::uint32_t at = 0x1000 * (k + 1);
        big(8 + 20 * k, cpus[k]), big(8 + 20 * k + 8, at), big(8 + 20 * k + 12, 0x1000),
            big(8 + 20 * k + 16, 12);
        little(at, 0xFEEDFACF), little(at + 4, cpus[k]), little(at + 12, 8), little(at + 16, 1),
            little(at + 20, 24);
        little(at + 32, 0x32), little(at + 36, 24), little(at + 40, 1),
            little(at + 44, 0x000B0000);  // LC_BUILD_VERSION
    }
    std::vector<unsigned char> pe(0x100, 0);
    pe[0] = 'M', pe[1] = 'Z', pe[0x3C] = 0x80;
    pe[0x80] = 'P', pe[0x81] = 'E', pe[0x84] = 0x64, pe[0x85] = 0x86;
    for (const auto& c : classes) {
        writeBytes(max / "mac" / (c + ".mxo") / "Contents" / "MacOS" / c, fat);
        std::ofstream(max / "mac" / (c + ".mxo") / "Contents" / "Info.plist") << "<plist/>\n";
        writeBytes(max / "win" / (c + ".mxe64"), pe);
    }
}

std::string wordOf(const std::string& c) { return c.substr(1, c.size() - 2); }

// Each plugin's file, below a platform's folder of the release zip (a VST3
// bundle's binary, a CLAP file or a macOS CLAP bundle's binary).
std::vector<std::string> dawPlugins(const std::string& platform, const std::string& word) {
    const std::string name = "plusfx-" + word;
    if (platform == "linux")
        return {name + ".vst3/Contents/x86_64-linux/" + name + ".so", name + ".clap"};
    if (platform == "windows")
        return {name + ".vst3/Contents/x86_64-win/" + name + ".vst3", name + ".clap"};
    return {name + ".vst3/Contents/MacOS/" + name, name + ".clap/Contents/MacOS/" + name};
}

// Stand-ins for the DAW plugin builds, laid out as hosts/daw makes them:
// daw/linux/{vst3,clap}/..., daw/windows/... and daw/mac/... (the macOS
// binaries executable, as the build leaves them).
Daw fakeDawPlugins(const fs::path& daw, const std::vector<std::string>& classes) {
    for (const auto& c : classes)
        for (const char* platform : {"linux", "windows", "mac"})
            for (const std::string& file : dawPlugins(platform, wordOf(c))) {
                const bool clap = file.find(".clap") != std::string::npos;
                const fs::path at =
                    daw / platform /
                    (platform == std::string("linux") ? clap ? "clap" : "vst3" : "") / file;
                writeBytes(at, {'p', 'l', 'u', 's', 'f', 'x'});
                if (platform == std::string("mac"))
                    fs::permissions(at, fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
            }
    return {(daw / "linux").string(), (daw / "windows").string(), (daw / "mac").string()};
}

std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            files.insert(fs::relative(e.path(), folder.parent_path()).string());
    return files;
}

std::set<std::string> filesInZip(const fs::path& zip) {
    std::set<std::string> files;
    FILE* p =
        popen(("'" + std::string(PLUSFX_UNZIP) + "' -Z1 '" + zip.string() + "'").c_str(), "r");
    if (!p) return files;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string name(line);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (!name.empty() && name.back() != '/') files.insert(name);
    }
    pclose(p);
    return files;
}

// The Unix permissions the zip records for a file in it ("-rwxr-xr-x").
std::string modeInZip(const fs::path& zip, const std::string& file) {
    FILE* p = popen(
        ("'" + std::string(PLUSFX_UNZIP) + "' -Z '" + zip.string() + "' '" + file + "'").c_str(),
        "r");
    if (!p) return "";
    char line[4096] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    return read ? std::string(line).substr(0, 10) : "";
}

// The DAW plugins of a release zip assembled into out: every class in both
// formats for each platform, the macOS binaries executable, the readme and
// the licence, and the zip holding the same files as the folder.
void expectDawPlugins(const fs::path& out) {
    const fs::path daw = out / "plusfx-daw";
    const fs::path zip = out / ("plusfx-" + std::string(PLUSFX_PACKAGE_VERSION) + ".zip");
    const std::set<std::string> zipped = filesInZip(zip);
    for (const auto& c : classList())
        for (const char* platform : {"linux", "windows", "macos"})
            for (const std::string& file : dawPlugins(platform, wordOf(c))) {
                const std::string name = "plusfx-daw/" + std::string(platform) + "/" + file;
                EXPECT_TRUE(zipped.contains(name)) << name;
                if (platform == std::string("macos")) {
                    EXPECT_EQ(modeInZip(zip, name), "-rwxr-xr-x") << name;
                }
            }
    const std::string readme = readText(daw / "README.md");
    for (const char* folder : {"`linux/`", "`windows/`", "`macos/`"})
        EXPECT_NE(readme.find(folder), std::string::npos) << folder;
    EXPECT_EQ(readme.find('@'), std::string::npos) << "a placeholder left in the readme";
    EXPECT_EQ(readText(daw / "LICENSE"), readText(fs::path(PLUSFX_SOURCE_DIR) / "LICENSE"));
    std::set<std::string> present = filesBelow(out / "plusfx");
    present.merge(filesBelow(daw));
    EXPECT_EQ(zipped, present);
}

// A package assembled into out/plusfx with externals for both platforms: every
// class's externals, help patch and reference page, every file that
// package-info.json names, and a zip that holds the same files as the folder.
void expectCompletePackage(const fs::path& out) {
    const fs::path package = out / "plusfx";
    const json info = readJson(package / "package-info.json");
    ASSERT_FALSE(info.is_discarded());
    EXPECT_EQ(info["name"], "plusfx");
    EXPECT_EQ(info["version"], PLUSFX_PACKAGE_VERSION);
    EXPECT_EQ(info["author"], "the plusfx authors");
    EXPECT_EQ(info["website"], "https://plusfx.example/");
    EXPECT_EQ(info["package_extra"], json({{"copyright", "Copyright (c) 2026 the plusfx authors"},
                                           {"reverse_domain", "example.plusfx"}}));
    for (const char* key : {"description", "max_version_min", "extends"})
        EXPECT_TRUE(info[key].is_string()) << key;
    EXPECT_EQ(info["authors"], json::array({"the plusfx authors"}));
    EXPECT_EQ(info["extensible"], 0);
    // The file list names every file of the package but itself, by top folder.
    std::set<std::string> listed;
    for (const auto& [top, files] : info["filelist"].items())
        for (const auto& f : files)
            listed.insert("plusfx/" + (top.empty() ? "" : top + "/") + std::string(f));
    std::set<std::string> present = filesBelow(package);
    present.erase("plusfx/package-info.json");
    EXPECT_EQ(listed, present);
    EXPECT_EQ(info["os"]["macintosh"],
              json({{"platform", {"aarch64", "x64"}}, {"min_version", "11.0"}}));
    EXPECT_EQ(info["os"]["windows"], json({{"platform", {"x64"}}, {"min_version", "none"}}));
    EXPECT_TRUE(fs::is_regular_file(package / "extras" / std::string(info["homepatcher"])));

    for (const auto& c : classList()) {
        EXPECT_TRUE(
            fs::is_regular_file(package / "externals" / (c + ".mxo") / "Contents" / "MacOS" / c))
            << c;
        EXPECT_TRUE(fs::is_regular_file(package / "externals" / (c + ".mxe64"))) << c;
        EXPECT_TRUE(fs::is_regular_file(package / "help" / (c + ".maxhelp"))) << c;
        for (const std::string& page : {c, "mc." + c})
            EXPECT_TRUE(fs::is_regular_file(package / "docs" / "refpages" / "plusfx" /
                                            (page + ".maxref.xml")))
                << page;
        EXPECT_EQ(readText(package / "devices" / (c + ".amxd")),
                  readText(fs::path(PLUSFX_DOCS_DIR) / "devices" / (c + ".amxd")))
            << c;
        EXPECT_TRUE(fs::is_regular_file(package / "docs" / "devices" / (c + "-device.png"))) << c;
    }
    for (const char* init : {"plusfx-objectmappings.txt", "plusfx-mc-helpconfig.txt"})
        EXPECT_EQ(readText(package / "init" / init), readText(fs::path(PLUSFX_DOCS_DIR) / init))
            << init;
    EXPECT_TRUE(fs::is_regular_file(package / "readme.md"));
    EXPECT_EQ(readText(package / "LICENSE"), readText(fs::path(PLUSFX_SOURCE_DIR) / "LICENSE"));
    std::ifstream icon(package / "icon.png", std::ios::binary);  // a PNG of 500 x 500
    unsigned char header[24] = {};
    EXPECT_TRUE(icon.read(reinterpret_cast<char*>(header), 24));
    EXPECT_EQ(std::string(header + 1, header + 4), "PNG");
    EXPECT_EQ(std::vector<unsigned char>(header + 16, header + 24),
              std::vector<unsigned char>({0, 0, 1, 0xF4, 0, 0, 1, 0xF4}));
    if (!fs::exists(out / "plusfx-daw")) {
        EXPECT_EQ(filesInZip(out / ("plusfx-" + std::string(PLUSFX_PACKAGE_VERSION) + ".zip")),
                  filesBelow(package));
    }
}

TEST(MaxPackage, HoldsTheExternalsItIsGivenAndEveryFileItsPackageInfoNames) {
    const fs::path scratch =
        fs::temp_directory_path() / ("plusfx-package-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    fakeExternals(scratch / "max", classList());
    const auto a =
        assemble(scratch / "out", (scratch / "max" / "mac").string(),
                 (scratch / "max" / "win").string(), fakeDawPlugins(scratch / "daw", classList()));
    ASSERT_EQ(a.status, 0) << a.output;
    expectCompletePackage(scratch / "out");
    expectDawPlugins(scratch / "out");
    if (!HasFailure()) fs::remove_all(scratch);
}

#ifdef PLUSFX_MAX_BUILD
// The DAW plugins this build made, for the platforms it made them for.
const Daw realDaw{PLUSFX_DAW_LINUX, PLUSFX_DAW_WINDOWS, PLUSFX_DAW_MAC};

// The package as a Max user gets it: the externals this build made for macOS
// and Windows, and beside it in the zip the DAW plugins this build made.
TEST(MaxPackage, TakesTheExternalsOfTheMaxBuilds) {
    const fs::path scratch =
        fs::temp_directory_path() / ("plusfx-package-real-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    const fs::path max = PLUSFX_MAX_BUILD;
    const auto a = assemble(scratch, (max / "mac").string(), (max / "win").string(), realDaw);
    ASSERT_EQ(a.status, 0) << a.output;
    expectCompletePackage(scratch);
    for (const auto& c : classList())
        EXPECT_EQ(fs::file_size(scratch / "plusfx" / "externals" / (c + ".mxe64")),
                  fs::file_size(max / "win" / (c + ".mxe64")))
            << c;
    if (!realDaw.linux.empty() && !realDaw.windows.empty() && !realDaw.mac.empty()) {
        expectDawPlugins(scratch);
        for (const auto& c : classList()) {
            const std::string name = "plusfx-" + wordOf(c);
            EXPECT_EQ(readText(scratch / "plusfx-daw" / "linux" / (name + ".clap")),
                      readText(fs::path(realDaw.linux) / "clap" / (name + ".clap")))
                << c;
            EXPECT_EQ(
                readText(scratch / "plusfx-daw" / "macos" / (name + ".vst3") / "Contents" /
                         "MacOS" / name),
                readText(fs::path(realDaw.mac) / (name + ".vst3") / "Contents" / "MacOS" / name))
                << c;
        }
    }
    if (!HasFailure()) fs::remove_all(scratch);
}
#endif

TEST(MaxPackage, WithoutTheMaxBuildsIsMadeWithoutExternalsAndSaysSo) {
    const fs::path scratch =
        fs::temp_directory_path() / ("plusfx-package-none-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    const auto a = assemble(scratch, "", "");
    ASSERT_EQ(a.status, 0) << a.output;
    EXPECT_NE(a.output.find("made without externals"), std::string::npos) << a.output;
    EXPECT_TRUE(fs::is_empty(scratch / "plusfx" / "externals"));
    const json info = readJson(scratch / "plusfx" / "package-info.json");
    EXPECT_EQ(info["os"], json::object());
    if (!HasFailure()) fs::remove_all(scratch);
}

TEST(MaxPackage, ABuildFolderThatLacksAClassStopsTheAssembly) {
    const fs::path scratch =
        fs::temp_directory_path() / ("plusfx-package-short-" + std::to_string(getpid()));
    fs::remove_all(scratch);
    auto classes = classList();
    const std::string missing = classes.back();
    classes.pop_back();
    fakeExternals(scratch / "max", classes);
    const auto a = assemble(scratch / "out", (scratch / "max" / "mac").string(), "");
    EXPECT_NE(a.status, 0);
    EXPECT_NE(a.output.find("has no " + missing + ".mxo"), std::string::npos) << a.output;
    // The same for a DAW plugin folder that lacks a class.
    const Daw daw = fakeDawPlugins(scratch / "daw", classes);
    const auto b = assemble(scratch / "out", "", "", {"", "", daw.mac});
    EXPECT_NE(b.status, 0);
    EXPECT_NE(b.output.find("plusfx-" + wordOf(missing) + ".vst3"), std::string::npos) << b.output;
    fs::remove_all(scratch);
}

}  // namespace
