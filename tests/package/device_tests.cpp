// The Max for Live devices read back as Live reads them (the .amxd's chunks,
// then the patcher), and what Live and a Live user would meet in them: the
// parameters Live stores and automates, the cords, the audio from plugin~
// through the class to plugout~, the values each control sends reaching the
// class as it takes them (sent to the class loaded by the stand-in host),
// and the face at Live's device height.
#include "device_view.h"
#include "patcher_view.h"

#include "class_rows.h"
#include "harness.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(in) << file;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path deviceFile(const std::string& c) {
    return fs::path(PLUSFX_DOCS_DIR) / "devices" / (c + ".amxd");
}

// A device's patcher, read from its file.
json patcherOf(const std::string& c) {
    std::string error;
    const auto chunks = plusfx::device_view::readAmxd(readBytes(deviceFile(c)), &error);
    EXPECT_TRUE(chunks) << error;
    if (!chunks) return json(json::value_t::discarded);
    const json whole = plusfx::device_view::devicePatcher(*chunks);
    EXPECT_TRUE(whole.is_object() && whole.contains("patcher")) << c;
    return whole.is_object() ? whole.value("patcher", json::object()) : json::object();
}

struct Cord {
    std::string from, to;
    int outlet = 0, inlet = 0;
};

struct Device {
    json patcher;
    std::map<std::string, json> boxes;
    std::vector<Cord> cords;
};

Device load(const std::string& c) {
    Device d{patcherOf(c), {}, {}};
    for (const auto& b : d.patcher.value("boxes", json::array()))
        d.boxes[b["box"]["id"]] = b["box"];
    for (const auto& l : d.patcher.value("lines", json::array())) {
        const auto& p = l["patchline"];
        d.cords.push_back(
            {p["source"][0], p["destination"][0], p["source"][1], p["destination"][1]});
    }
    return d;
}

std::string textOf(const json& box) { return box.value("text", ""); }
std::string firstWord(const json& box) {
    const auto w = harness::words(textOf(box));
    return w.empty() ? "" : w[0];
}

// A plusfx class's object ("+compand~"), not MSP's signal adder "+~".
bool plusfxObject(const std::string& name) { return name.size() > 2 && name.front() == '+'; }

std::vector<std::string> objectsNamed(const Device& d, const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& [id, b] : d.boxes)
        if (b.value("maxclass", "") == "newobj" && firstWord(b) == name) ids.push_back(id);
    return ids;
}

std::vector<std::string> boxesWithText(const Device& d, const std::string& text) {
    std::vector<std::string> ids;
    for (const auto& [id, b] : d.boxes)
        if (textOf(b) == text) ids.push_back(id);
    return ids;
}

// The control whose parameter Live knows by `longname`.
std::vector<std::string> controlsNamed(const Device& d, const std::string& longname) {
    std::vector<std::string> ids;
    for (const auto& [id, b] : d.boxes)
        if (b.contains("saved_attribute_attributes") &&
            b["saved_attribute_attributes"]["valueof"].value("parameter_longname", "") == longname)
            ids.push_back(id);
    return ids;
}

const json& valueOf(const Device& d, const std::string& id) {
    return d.boxes.at(id)["saved_attribute_attributes"]["valueof"];
}

std::optional<double> numberOf(const std::string& w) {
    double v = 0;
    const auto r = std::from_chars(w.data(), w.data() + w.size(), v);
    if (r.ec != std::errc() || r.ptr != w.data() + w.size()) return std::nullopt;
    return v;
}

std::string text(double v) {
    char t[32];
    std::snprintf(t, sizeof t, "%.17g", v);
    return t;
}

// What reaches the class's objects when a control sends a value: the
// device's message objects run as Max runs them (prepend, change, sel and
// message boxes; a change remembers what it passed between sends).
struct Delivery {
    std::string to;
    int inlet;
    std::vector<std::string> atoms;
};
class Messages {
public:
    explicit Messages(const Device& d) : d_(d) {}
    std::vector<Delivery> send(const std::string& control, const std::vector<std::string>& atoms) {
        out_.clear();
        emit(control, 0, atoms, 0);
        return out_;
    }
    // What a box does with a bang into its left inlet (a send: its receives).
    void bang(const std::string& box) { enter(box, 0, {"bang"}, 0); }

private:
    const Device& d_;
    std::map<std::string, std::string> passed_;  // each change's last value
    std::vector<Delivery> out_;

    void emit(const std::string& from, int outlet, const std::vector<std::string>& atoms,
              int depth) {
        ASSERT_LT(depth, 12) << "a loop of messages from " << from;
        for (const auto& c : d_.cords)
            if (c.from == from && c.outlet == outlet) enter(c.to, c.inlet, atoms, depth + 1);
    }
    void enter(const std::string& id, int inlet, std::vector<std::string> atoms, int depth) {
        const json& b = d_.boxes.at(id);
        const auto w = harness::words(textOf(b));
        if (b["maxclass"] == "message") {
            std::vector<std::string> made;
            for (const auto& word : w)
                made.push_back(word == "$1" && !atoms.empty() ? atoms[0] : word);
            return emit(id, 0, made, depth);
        }
        if (b["maxclass"] != "newobj" || w.empty()) return;
        if (plusfxObject(w[0])) return out_.push_back({id, inlet, atoms});
        if (w[0] == "s" && w.size() == 2) {  // every receive of the name hears it
            for (const auto& [other, box] : d_.boxes)
                if (textOf(box) == "r " + w[1]) emit(other, 0, atoms, depth);
            return;
        }
        if (w[0] == "prepend") {
            atoms.insert(atoms.begin(), w[1]);
            return emit(id, 0, atoms, depth);
        }
        if (w[0] == "change") {
            if (atoms.size() == 2 && atoms[0] == "set") return void(passed_[id] = atoms[1]);
            // With a whole-number argument change works in integers.
            if (w[1].find('.') == std::string::npos && numberOf(atoms[0]))
                atoms[0] = text(std::trunc(*numberOf(atoms[0])));
            const std::string last = passed_.count(id) ? passed_[id] : w[1];
            if (numberOf(atoms[0]) == numberOf(last)) return;
            passed_[id] = atoms[0];
            return emit(id, 0, atoms, depth);
        }
        if (w[0] == "sel")
            return atoms.size() == 1 && numberOf(atoms[0]) == numberOf(w[1])
                       ? emit(id, 0, {"bang"}, depth)
                       : emit(id, 1, atoms, depth);
    }
};

// Sends a delivery to a fresh instance of the class: it must take it as the
// row's message, without a word on the console.
void expectTaken(const std::string& c, const Delivery& d, const std::string& message) {
    std::string error;
    auto x = plusfx::standin::Instance::create(c, &error);
    ASSERT_TRUE(x) << error;
    plusfx::standin::takeConsole();
    bool taken = false;
    if (const auto v = numberOf(d.atoms.at(0)); v && d.atoms.size() == 1) {
        EXPECT_EQ(x->inletMessage(d.inlet), message) << "inlet " << d.inlet;
        taken = x->number(d.inlet, *v);
    } else {
        EXPECT_EQ(d.inlet, 0);
        EXPECT_EQ(d.atoms[0], message);
        std::vector<double> args;
        for (std::size_t k = 1; k < d.atoms.size(); ++k)
            args.push_back(numberOf(d.atoms[k]).value_or(NAN));
        taken = x->message(d.atoms[0], args);
    }
    std::string said;
    for (const auto& line : plusfx::standin::takeConsole())
        if (line.error) said += " " + line.text;
    EXPECT_TRUE(taken && said.empty()) << message << " " << d.atoms.back() << ":" << said;
}

class EveryDevice : public ::testing::TestWithParam<const plusfx::class_rows::Class*> {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(plusfx::standin::loadClass(GetParam()->name, PLUSFX_BUNDLE_DIR, &error))
            << error;
    }
};

// The file: ampf (an audio effect), meta, ptch (JSON and a NUL), nothing
// else and nothing over; the patcher a device that opens in presentation,
// with its latency, and that names as dependencies exactly the externals it
// holds; every row's parameter once, as the row has it.
TEST_P(EveryDevice, ParsesBackAsAnAudioEffectWithEveryParameterOnceAsItsRowHasIt) {
    const plusfx::class_rows::Class& c = *GetParam();
    std::string error;
    const auto chunks = plusfx::device_view::readAmxd(readBytes(deviceFile(c.name)), &error);
    ASSERT_TRUE(chunks) << error;
    ASSERT_EQ(chunks->size(), 3u);
    EXPECT_EQ((*chunks)[0].tag, "ampf");
    EXPECT_EQ((*chunks)[0].data, "aaaa");
    EXPECT_EQ((*chunks)[1].tag, "meta");
    EXPECT_EQ((*chunks)[1].data.size(), 4u);
    EXPECT_EQ((*chunks)[2].tag, "ptch");
    EXPECT_EQ((*chunks)[2].data.back(), '\0');
    const Device d = load(c.name);
    EXPECT_EQ(d.patcher["project"]["amxdtype"], 0x61616161);
    EXPECT_EQ(d.patcher["openinpresentation"], 1);
    EXPECT_EQ(d.patcher["latency"], c.about.latency);
    EXPECT_EQ(d.patcher["openrect"][3], plusfx::device_view::deviceHeight);

    std::set<std::string> externals, named;
    for (const auto& [id, b] : d.boxes)
        if (b["maxclass"] == "newobj" && plusfxObject(firstWord(b)))
            externals.insert(firstWord(b) + ".mxo");
    for (const auto& dep : d.patcher["dependency_cache"]) {
        EXPECT_EQ(dep["type"], "iLaX");
        named.insert(dep["name"]);
    }
    EXPECT_EQ(named, std::set<std::string>{c.name + std::string(".mxo")});
    EXPECT_EQ(externals, named);

    for (const plusfx::class_rows::Row& r : c.rows) {
        SCOPED_TRACE(r.message);
        const auto ids = controlsNamed(d, r.symbol);
        ASSERT_EQ(ids.size(), 1u);
        const json& p = valueOf(d, ids[0]);
        EXPECT_EQ(p["parameter_shortname"], r.label);
        EXPECT_EQ(p["parameter_initial_enable"], 1);
        EXPECT_EQ(p.value("parameter_invisible", 0), 0) << "Live neither stores nor automates it";
        EXPECT_EQ(d.boxes.at(ids[0])["parameter_enable"], 1);
        if (!r.named.empty()) {
            EXPECT_EQ(d.boxes.at(ids[0])["maxclass"], "live.menu");
            EXPECT_EQ(p["parameter_type"], 2);
            ASSERT_EQ(p["parameter_enum"].size(), r.named.size());
            for (std::size_t k = 0; k < r.named.size(); ++k)
                EXPECT_EQ(p["parameter_enum"][k], r.named[k].name);
            EXPECT_EQ(p["parameter_initial"][0], r.initial);  // the values are the indices
        } else {
            EXPECT_EQ(d.boxes.at(ids[0])["maxclass"], "live.dial");
            EXPECT_EQ(p["parameter_type"], r.kind == plusfx::class_rows::Kind::integer ? 1 : 0);
            EXPECT_EQ(p["parameter_mmin"], r.lower);
            EXPECT_EQ(p["parameter_mmax"], r.upper);
            EXPECT_EQ(p["parameter_initial"][0], r.initial);
            EXPECT_NE(plusfx::device_view::valueText(p, r.upper)
                          .find(plusfx::class_rows::unitText(r.unit) == std::string("octaves")
                                    ? "oct"
                                    : plusfx::class_rows::unitText(r.unit)),
                      std::string::npos);
        }
    }
    for (const char* own : {"bypass", "gain"}) EXPECT_EQ(controlsNamed(d, own).size(), 1u) << own;
    // The licence, for a device copied away from the package.
    std::string copyright;
    std::ifstream licence(fs::path(PLUSFX_SOURCE_DIR) / "LICENSE");
    for (std::string line; std::getline(licence, line);)
        if (line.rfind("Copyright ", 0) == 0 && copyright.empty()) copyright = line;
    ASSERT_FALSE(copyright.empty());
    EXPECT_EQ(boxesWithText(d, "plusfx, MIT licence. " + copyright).size(), 1u);
    std::set<std::string> longnames;
    for (const auto& [id, b] : d.boxes)
        if (b.contains("saved_attribute_attributes")) {
            EXPECT_TRUE(longnames.insert(valueOf(d, id)["parameter_longname"]).second)
                << "two parameters are called " << valueOf(d, id)["parameter_longname"];
        }
}

// Every cord joins an outlet a box has to an inlet a box has; each channel
// runs from plugin~ through the class (an instance per channel for a mono
// class) to the same channel of plugout~; nothing starts or stops audio.
TEST_P(EveryDevice, CordsJoinRealPortsAndEachChannelRunsFromPluginThroughTheClassToPlugout) {
    const plusfx::class_rows::Class& c = *GetParam();
    const Device d = load(c.name);
    for (const auto& cord : d.cords) {
        ASSERT_TRUE(d.boxes.count(cord.from) && d.boxes.count(cord.to))
            << cord.from << " -> " << cord.to;
        EXPECT_LT(cord.outlet, int(d.boxes.at(cord.from)["numoutlets"])) << cord.from;
        EXPECT_LT(cord.inlet, int(d.boxes.at(cord.to)["numinlets"])) << cord.to;
        EXPECT_GE(std::min(cord.outlet, cord.inlet), 0);
    }
    for (const auto& [id, b] : d.boxes) {
        for (const char* host : {"dac~", "adc~", "ezdac~", "ezadc~"})
            EXPECT_TRUE(b["maxclass"] != host && firstWord(b) != host) << id;
        const std::string t = textOf(b);
        if (b["maxclass"] == "message") {
            EXPECT_TRUE(t.find("dsp") == std::string::npos && t.find(';') == std::string::npos)
                << t;
        }
    }
    const auto ins = objectsNamed(d, "plugin~"), outs = objectsNamed(d, "plugout~"),
               objects = objectsNamed(d, c.name);
    ASSERT_EQ(ins.size(), 1u);
    ASSERT_EQ(outs.size(), 1u);
    std::string error;
    const auto info = plusfx::standin::describe(c.name, &error);
    ASSERT_TRUE(info) << error;
    const bool mono = info->signalInlets == 1;
    ASSERT_EQ(objects.size(), mono ? 2u : 1u);
    for (int channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        const std::string& object = objects[mono ? channel : 0];
        const int port = mono ? 0 : channel;
        bool fed = false;
        for (const auto& cord : d.cords)
            fed |= cord.from == ins[0] && cord.outlet == channel && cord.to == object &&
                   cord.inlet == port;
        EXPECT_TRUE(fed) << "plugin~ does not feed " << object;
        // From the class's outlet along signal cords; live.gain~ keeps a
        // channel on its own side.
        std::set<std::pair<std::string, int>> seen;
        std::vector<std::pair<std::string, int>> todo{{object, port}};
        bool reached = false;
        while (!todo.empty()) {
            const auto [at, outlet] = todo.back();
            todo.pop_back();
            for (const auto& cord : d.cords) {
                if (cord.from != at || cord.outlet != outlet) continue;
                if (cord.to == outs[0]) reached |= cord.inlet == channel;
                const json& next = d.boxes.at(cord.to);
                const int nextOutlet = next["maxclass"] == "live.gain~" ? cord.inlet : 0;
                if (next.value("outlettype", json::array()).size() > std::size_t(nextOutlet) &&
                    next["outlettype"][nextOutlet] == "signal" &&
                    seen.insert({cord.to, nextOutlet}).second)
                    todo.push_back({cord.to, nextOutlet});
            }
        }
        EXPECT_TRUE(reached) << object << " does not reach plugout~ inlet " << channel;
    }
}

// Every value a control can send (a fraction too) reaches every instance of
// the class once, as the row's message and unchanged, and the class takes it
// without a word. A control for
// a value the class starts below passes nothing at its start. A class that
// returns to its defaults when audio starts has every control resend then.
TEST_P(EveryDevice, EveryControlsValuesReachEveryInstanceAsTheClassTakesThem) {
    const plusfx::class_rows::Class& c = *GetParam();
    const Device d = load(c.name);
    const auto objects = objectsNamed(d, c.name);
    for (const plusfx::class_rows::Row& r : c.rows) {
        SCOPED_TRACE(r.message);
        const auto ids = controlsNamed(d, r.symbol);
        ASSERT_EQ(ids.size(), 1u);
        std::vector<double> values;
        if (!r.named.empty())
            for (const auto& n : r.named) values.push_back(n.value);
        else
            values = {r.lower, r.upper, r.lower + (r.upper - r.lower) * 0.37, r.initial};
        Messages run(d);
        if (r.startsBelow) {
            EXPECT_EQ(run.send(ids[0], {text(r.initial)}).size(), 0u) << "the start is sent";
        }
        for (double v : values) {
            if (r.startsBelow && v == r.initial) continue;
            auto got = run.send(ids[0], {text(v)});
            if (r.startsBelow) {  // sent again after the class's reset, it passes again
                const auto forget = boxesWithText(d, "s ---forget");
                ASSERT_EQ(forget.size(), 1u);
                run.bang(forget[0]);
                got = run.send(ids[0], {text(v)});
            }
            std::set<std::string> reached;
            for (const auto& g : got) {
                reached.insert(g.to);
                EXPECT_EQ(numberOf(g.atoms.back()), v) << "the class gets another value";
                expectTaken(c.name, g, r.message);
            }
            EXPECT_EQ(got.size(), objects.size()) << v;
            EXPECT_EQ(reached, std::set<std::string>(objects.begin(), objects.end())) << v;
        }
    }
    if (c.about.clearTrigger) {
        const auto ids = controlsNamed(d, "clear");
        ASSERT_EQ(ids.size(), 1u);
        Messages run(d);
        EXPECT_EQ(run.send(ids[0], {"0"}).size(), 0u) << "releasing the button clears";
        const auto got = run.send(ids[0], {"1"});
        EXPECT_EQ(got.size(), objects.size());
        for (const auto& g : got) EXPECT_EQ(g.atoms, std::vector<std::string>{"clear"});
    }
    // The resend: dspstate~ (audio started) and live.thisdevice (loaded),
    // through deferlow and t b b, to a receive above every control.
    const bool resets = c.name == std::string("+compand~") ||
                        c.name == std::string("+polyshape~") || c.name == std::string("+matrix~");
    const auto sends = boxesWithText(d, "s ---resend");
    ASSERT_EQ(sends.size(), std::size_t(resets));
    if (!resets) return;
    const auto into = [&](const std::string& id) {
        std::vector<std::string> from;
        for (const auto& cord : d.cords)
            if (cord.to == id) from.push_back(textOf(d.boxes.at(cord.from)));
        std::sort(from.begin(), from.end());
        return from;
    };
    EXPECT_EQ(into(sends[0]), std::vector<std::string>{"t b b"});
    EXPECT_EQ(into(objectsNamed(d, "t")[0]), std::vector<std::string>{"deferlow"});
    EXPECT_EQ(into(objectsNamed(d, "deferlow")[0]),
              (std::vector<std::string>{"live.thisdevice", "sel 1"}));
    EXPECT_EQ(into(objectsNamed(d, "sel")[0]), std::vector<std::string>{"dspstate~"});
    for (const plusfx::class_rows::Row& r : c.rows) {
        const auto heard = into(controlsNamed(d, r.symbol)[0]);
        EXPECT_NE(std::find(heard.begin(), heard.end(), "r ---resend"), heard.end())
            << r.message << " is not sent again when audio starts";
    }
}

std::vector<std::string> faceOf(const json& patcher) {
    return plusfx::device_view::faceProblems(patcher);
}

// The patch a person sees on opening the device in the editor: no box on
// another, none outside the window, no text wider than its box, no cord
// through a box it does not connect.
TEST_P(EveryDevice, ItsPatchIsLaidOutTidily) {
    const json patcher = patcherOf(GetParam()->name);
    EXPECT_EQ(plusfx::patcher_view::layoutProblems(
                  plusfx::patcher_view::views({{"patcher", patcher}})[0]),
              std::vector<std::string>{});
}

// The face: nothing overlaps, everything lies inside the device, every name,
// value and menu entry fits its control; the drawing the build made shows it
// at the device's size.
TEST_P(EveryDevice, ItsFaceIsTidyAndDrawnAtTheDevicesSize) {
    const plusfx::class_rows::Class& c = *GetParam();
    const Device d = load(c.name);
    EXPECT_EQ(faceOf(d.patcher), std::vector<std::string>{});
    EXPECT_EQ(d.patcher["devicewidth"], d.patcher["openrect"][2]);
    for (const auto& [id, b] : d.boxes)
        if (std::string(b["maxclass"]).rfind("live.", 0) == 0) {
            EXPECT_EQ(b.value("presentation", 0), 1) << id;
        }
    const std::string png =
        readBytes(fs::path(PLUSFX_DOCS_DIR) / "drawn" / (c.name + std::string("-device.png")));
    ASSERT_GT(png.size(), 24u);
    const auto big = [&](int at) {
        return int(static_cast<unsigned char>(png[at])) << 24 |
               int(static_cast<unsigned char>(png[at + 1])) << 16 |
               int(static_cast<unsigned char>(png[at + 2])) << 8 |
               int(static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_EQ(big(16), int(std::ceil(double(d.patcher["devicewidth"]))));
    EXPECT_EQ(big(20), int(plusfx::device_view::deviceHeight));
}

INSTANTIATE_TEST_SUITE_P(Device, EveryDevice, ::testing::ValuesIn([] {
                             std::vector<const plusfx::class_rows::Class*> all;
                             for (const auto& c : plusfx::class_rows::classes) all.push_back(&c);
                             return all;
                         }()),
                         [](const auto& info) {
                             const std::string n = info.param->name;
                             return n.substr(1, n.size() - 2);
                         });

// Each fault planted in a tidy face is found.
TEST(Device, TheFaceCheckFindsEachFaultPlanted) {
    const json sound = patcherOf("+compand~");
    ASSERT_EQ(faceOf(sound), std::vector<std::string>{});
    const auto rectOf = [](json& p, const std::string& longname) -> json& {
        for (auto& b : p["boxes"])
            if (b["box"].contains("saved_attribute_attributes") &&
                b["box"]["saved_attribute_attributes"]["valueof"]["parameter_longname"] == longname)
                return b["box"]["presentation_rect"];
        ADD_FAILURE() << "no " << longname;
        static json none;
        return none;
    };
    struct Fault {
        const char* what;
        std::function<void(json&)> plant;
        const char* found;
    };
    const std::vector<Fault> faults = {
        {"a dial on another", [&](json& p) { rectOf(p, "attack") = rectOf(p, "release"); },
         "overlap"},
        {"a dial too narrow for its value", [&](json& p) { rectOf(p, "release")[2] = 30.0; },
         "'2000.00 ms' is wider than the control"},
        {"a menu too narrow for an entry", [&](json& p) { rectOf(p, "rmsDetect")[2] = 20.0; },
         "'Peak' is wider"},
        {"the gain below the device", [&](json& p) { rectOf(p, "gain")[1] = 60.0; },
         "outside the window"},
    };
    for (const auto& f : faults) {
        json broken = sound;
        f.plant(broken);
        std::string problems;
        for (const auto& p : faceOf(broken)) problems += "\n  " + p;
        EXPECT_NE(problems.find(f.found), std::string::npos) << f.what << ":" << problems;
    }
}

// A file cut short, or a chunk claiming more than the file holds, is
// refused with a reason; nothing is read past the end.
TEST(Device, AFileWithABrokenChunkIsRefused) {
    const std::string sound = readBytes(deviceFile("+compand~"));
    std::string error;
    ASSERT_TRUE(plusfx::device_view::readAmxd(sound, &error));
    struct Case {
        std::string bytes;
        const char* said;
    };
    std::string oversized = sound;
    oversized[24 + 7] = '\x7f';  // the top byte of the ptch chunk's length
    const Case cases[] = {{sound.substr(0, 5), "cut short"},
                          {sound.substr(0, sound.size() - 1), "more than the file holds"},
                          {oversized, "more than the file holds"},
                          {std::string("\x01\x02\x03\x04\0\0\0\0", 8), "no tag"}};
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(plusfx::device_view::readAmxd(c.bytes, &error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

}  // namespace
