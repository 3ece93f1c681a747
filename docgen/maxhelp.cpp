// Max help patches (.maxhelp) and the package's overview patch, in the host's
// JSON patcher format: boxes with ids and patching rectangles, patchlines from
// a box's outlet to another's inlet.
//
// A help patch has two tabs, as the host's own help files do: "basic", which
// plays the class, and "?", with the details. Each tab is a subpatcher shown
// on a tab ("showontab"), which is all that patcher JSON needs for tabs; the
// host's own help files also run a script of the host's to draw their title
// bar, which these do without (a title comment stands in its place).
//
// The basic tab is laid out in columns that end on one row: the test sources
// (noise bursts, a plucked tone, a sine and a sound file, chosen by a number;
// a message without a number beside them), then one column per parameter
// sent by name, all of which feed the leftmost inlet, then one column above
// each further inlet. Each column holds the control's state (a number box,
// a toggle, or a menu of the names of a parameter's values), a few example
// values for it, and a loadmess that gives it its first value. clear sits at
// the foot of the tab and shows in the boxes the values it gives the class.
// Audio is never started by the patch: the user clicks the ezdac~. A class
// that returns to its defaults at every DSP start gets every control's value
// again whenever audio starts (dspstate~, then a send that each control
// receives).
#include "devices.h"
#include "patch_builder.h"
#include "class_rows.h"
#include "documents.h"
#include "patcher_view.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace plusfx::docgen {
namespace {

namespace pv = plusfx::patcher_view;
using Json = nlohmann::ordered_json;

constexpr double fontSize = 12, boxHeight = 22, rowStep = 32, margin = 20, gap = 14, fanHeight = 50;
// A column's rows: label, loadmess, receive, examples, number box, named
// message; the sources take one row more.
constexpr int columnRows = 6, sourceRows = 7;
constexpr int basicExamples = 2;
constexpr double widest = 1200, outputWidth = 430;  // pixels
constexpr double sourcesWidth = 252, leftmostObject = margin + 136;

double widthOf(const std::string& text) {
    return std::ceil(pv::textWidth(text, fontSize)) + 2 * pv::textInset + 4;
}

// A help patch's boxes and cords, in the help patches' font, box height and
// grid.
struct Patcher : PatchBuilder {
    Patcher() : PatchBuilder(fontSize, boxHeight) {}
    Json patcher(double width, double height) const {
        return PatchBuilder::patcher(width, height, 15);
    }
};

Json rect(double x, double y, double w, double h) { return {x, y, w, h}; }

Json object(const std::string& text, double x, double y, int inlets,
            std::vector<std::string> outletTypes, double width = 0) {
    return {{"maxclass", "newobj"},
            {"numinlets", inlets},
            {"numoutlets", outletTypes.size()},
            {"outlettype", outletTypes},
            {"patching_rect", rect(x, y, std::max(width, widthOf(text)), boxHeight)},
            {"text", text}};
}

Json message(const std::string& text, double x, double y) {
    return {{"maxclass", "message"},
            {"numinlets", 2},
            {"numoutlets", 1},
            {"outlettype", {""}},
            {"patching_rect", rect(x, y, std::max(30.0, widthOf(text)), boxHeight)},
            {"text", text}};
}

// A comment of the given width, as tall as its wrapped text; the height is
// returned through `height`.
Json comment(const std::string& text, double x, double y, double width, double* height = nullptr,
             double size = fontSize) {
    const int lines = int(pv::wrap(text, width, size).size());
    const double h = pv::linesHeight(lines, size);
    if (height) *height = h;
    Json c = {{"maxclass", "comment"}};
    if (size != fontSize) c["fontsize"] = size;
    if (lines > 1) c["linecount"] = lines;
    c.update(Json{{"numinlets", 1},
                  {"numoutlets", 0},
                  {"patching_rect", rect(x, y, width, h)},
                  {"text", text}});
    return c;
}

// What a help patch needs to know about a class beside its facts.
struct Help {
    const Description& d;
    const Facts& f;
    std::string
        send;  // the name the audio-start signal goes by; empty when the class keeps its values
    std::string scriptName;  // the played object's scripting name: the class's word, "compand"
};

// A parameter of named values (the pitch ratios, the detectors, the
// directions) is chosen from a umenu of its names, each entry led by the
// number the class takes ("19 Perfect fifth 3/2 (702 cents)"). A umenu saves
// its entries as one list of atoms in "items", a "," atom ending each entry;
// an entry of several words may be one atom with its spaces, as Max itself
// saves a device's name into the menus it fills ("items" : [ "None", ",",
// "BlackHole 2ch", ... ] in public patchers), or a word per atom, as Litter
// Power's help patches keep "lp.frim~ — Frequency Domain Mutation (Pro)". Its left
// outlet gives the chosen entry's index from 0: the rows name every whole
// value of the range from its lower bound up, so the index is the value
// wherever that bound is 0, which the menu checks.
std::string entryText(const class_rows::Named& n) { return number(n.value) + " " + n.name; }

constexpr double widestMenu = 240;  // Max shortens a longer entry in the closed menu

double menuWidth(const class_rows::Row& row) {
    double w = 0;
    for (const class_rows::Named& n : row.named) w = std::max(w, widthOf(entryText(n)) + 16);
    return std::min(w, widestMenu);
}

Json menu(const class_rows::Row& row, double x, double y, const std::string& name) {
    if (row.lower != 0)
        throw std::runtime_error(std::string(row.message) +
                                 ": a menu's index is the value only for a range from 0");
    Json items = Json::array();
    for (const class_rows::Named& n : row.named) {
        if (!items.empty()) items.push_back(",");
        items.push_back(entryText(n));
    }
    return {{"items", items},
            {"maxclass", "umenu"},
            {"numinlets", 1},
            {"numoutlets", 3},
            {"outlettype", {"int", "", ""}},
            {"parameter_enable", 0},
            {"patching_rect", rect(x, y, menuWidth(row), boxHeight)},
            {"varname", name}};
}

const class_rows::Row* namedRow(const Help& h, const MessageFacts& m) {
    const class_rows::Row* row = rowOf(h.d.className, m.name);
    return row && !row->named.empty() ? row : nullptr;
}

// The box that holds a parameter's value, under the setting's name as its
// scripting name (which clear's resetting of the boxes addresses): a menu of
// the names, a float box, an int box for a whole number, a toggle for on and
// off.
Json controlBox(const Help& h, double x, double y, const MessageFacts& m) {
    const std::string name = settingName(h.d.className, m.name);
    if (const class_rows::Row* row = namedRow(h, m)) return menu(*row, x, y, name);
    const Control kind = controlOf(m);
    if (kind == Control::toggle)
        return {{"maxclass", "toggle"},  {"numinlets", 1},
                {"numoutlets", 1},       {"outlettype", {"int"}},
                {"parameter_enable", 0}, {"patching_rect", rect(x, y, boxHeight, boxHeight)},
                {"varname", name}};
    Json box{{"maxclass", kind == Control::integer ? "number" : "flonum"},
             {"maximum", *m.text.high},
             {"minimum", *m.text.low},
             {"numinlets", 1},
             {"numoutlets", 2},
             {"outlettype", {"", "bang"}},
             {"parameter_enable", 0},
             {"patching_rect", rect(x, y, 56, boxHeight)},
             {"varname", name}};
    if (kind == Control::number) box["format"] = 6;
    return box;
}

// ---------------------------------------------------------------------------
// The basic tab's columns.

// One control: the message it sends (by name, or as a number into its inlet).
struct Column {
    const MessageFacts* m = nullptr;  // none: the test sources
    int inlet = 0;
    double x = 0, width = 0;
};

double startValue(const Help& h, const MessageText& t) {
    for (const auto& msg : splitMessages(h.d.start))
        if (msg.size() == 2 && msg[0] == t.name) return *numbers({msg[1]}).value().begin();
    return t.defaultValue.value_or(*t.low);  // "off": the lowest level the message takes
}

std::vector<std::string> examplesShown(const MessageText& t) {
    return {t.examples.begin(),
            t.examples.begin() + std::min<std::size_t>(t.examples.size(), basicExamples)};
}

// A column's label: the setting's name and unit (a menu shows the name of
// the value it holds).
std::string label(const Help& h, const MessageFacts& m) {
    std::string text = settingName(h.d.className, m.name);
    if (!m.text.unit.empty()) text += " (" + m.text.unit + ")";
    return text;
}

double columnWidth(const Help& h, const Column& c) {
    if (!c.m) return 0;
    const MessageText& t = c.m->text;
    if (!t.isParameter()) return widthOf(c.m->name);
    double examples = 26;
    for (const auto& e : examplesShown(t)) examples += std::max(30.0, widthOf(e)) + 6;
    const class_rows::Row* named = namedRow(h, *c.m);
    double w = std::max({pv::textWidth(label(h, *c.m), fontSize) + 2 * pv::textInset + 2, examples,
                         named ? menuWidth(*named) : 56.0,
                         widthOf("loadmess " + number(startValue(h, t)))});
    if (!h.send.empty()) w = std::max(w, 20 + widthOf("r " + h.send));
    if (c.inlet == 0) w = std::max(w, widthOf(c.m->name + " $1"));
    return w;
}

// A parameter's column, its last box on the row at `bottom`; returns the box
// that feeds the class.
std::string addControl(Patcher& p, const Help& h, const Column& c, double bottom) {
    const MessageText& t = c.m->text;
    const double x = c.x, top = bottom - (columnRows - 1) * rowStep;
    if (!t.isParameter()) return p.add(message(c.m->name, x, bottom));
    const double numberY = c.inlet == 0 ? bottom - rowStep : bottom;
    const double shift = numberY - (top + 4 * rowStep);
    p.add(comment(label(h, *c.m), x, top + shift, c.width));
    const std::string number = p.add(controlBox(h, x, numberY, *c.m));
    p.connect(p.add(object("loadmess " + docgen::number(startValue(h, t)), x, top + rowStep + shift,
                           1, {""})),
              0, number, 0);
    if (!h.send.empty())
        p.connect(p.add(object("r " + h.send, x + 20, top + 2 * rowStep + shift, 0, {""})), 0,
                  number, 0);
    double ex = x + 26;
    for (const auto& e : examplesShown(t)) {
        p.connect(p.add(message(e, ex, top + 3 * rowStep + shift)), 0, number, 0);
        ex += std::max(30.0, widthOf(e)) + 6;
    }
    if (c.inlet > 0) return number;
    const std::string named = p.add(message(c.m->name + " $1", x, bottom));
    p.connect(number, 0, named, 0);
    return named;
}

// A message box of several lines, wrapped at `width`.
Json wrappedMessage(const std::string& text, double x, double y, double width) {
    const int lines = int(pv::wrap(text, width, fontSize).size());
    Json box = message(text, x, y);
    box["patching_rect"] = rect(x, y, width, pv::linesHeight(lines, fontSize));
    if (lines > 1) box["linecount"] = lines;
    return box;
}

// The sound file the fourth source loops: one of the examples Max installs
// in its search path, found by its bare name (as public patchers load it:
// "buffer~ sound jongly.aif", playlist~ clips of "jongly.aif"). Where it is
// missing, sfplay~ reports it once when the patch opens and stays silent.
constexpr const char* soundFile = "jongly.aif";

// The test sources: noise bursts and a plucked tone (a shared decaying
// envelope on noise and on the sine), the sine itself and the sound file,
// chosen by the number box left of them into selector~. The file is opened,
// set to loop and started when the patch opens, unheard until it is chosen
// and audio is on; its message box starts it again when clicked. Returns the
// selector~.
std::string addSources(Patcher& p, const std::string& sine, double x, double bottom) {
    const double r0 = bottom - (sourceRows - 1) * rowStep;
    auto row = [&](int k) { return r0 + k * rowStep; };
    const std::string load = p.add(object("loadbang", x + 60, row(0), 1, {"bang"}));
    const std::string metro = p.add(object("metro 400", x + 60, row(1), 2, {"bang"}));
    const std::string burst = p.add(message("1, 0 150", x + 60, row(2)));
    const std::string open = p.add(wrappedMessage("open " + std::string(soundFile) + ", loop 1, 1",
                                                  x + 150, row(1) - 4, sourcesWidth - 150));
    const std::string file = p.add(object("sfplay~ 1", x + 150, row(2), 2, {"signal", "bang"}));
    const std::string env = p.add(object("line~", x + 60, row(3), 2, {"signal", "bang"}));
    const std::string noise = p.add(object("noise~", x + 104, row(3), 1, {"signal"}));
    const std::string tone = p.add(object(sine, x + 180, row(3), 2, {"signal"}));
    // The box shows the source selector~ starts with, from the start.
    constexpr int firstSource = 1;  // noise bursts
    const std::string first = p.add(message(std::to_string(firstSource), x, row(4)));
    const std::string choice = p.add(Json{{"maxclass", "number"},
                                          {"maximum", 4},
                                          {"minimum", 0},
                                          {"numinlets", 1},
                                          {"numoutlets", 2},
                                          {"outlettype", {"", "bang"}},
                                          {"parameter_enable", 0},
                                          {"patching_rect", rect(x, row(5), 44, boxHeight)}});
    const std::string noisy = p.add(object("*~", x + 60, row(4), 2, {"signal"}));
    const std::string plucked = p.add(object("*~", x + 120, row(4), 2, {"signal"}));
    const std::string select =
        p.add(object("selector~ 4 " + std::to_string(firstSource), x, row(6), 5, {"signal"}, 187));
    p.connect(load, 0, metro, 0);
    p.connect(load, 0, first, 0);
    p.connect(load, 0, open, 0);
    p.connect(open, 0, file, 0);
    p.connect(first, 0, choice, 0);
    p.connect(metro, 0, burst, 0);
    p.connect(burst, 0, env, 0);
    p.connect(env, 0, noisy, 0);
    p.connect(noise, 0, noisy, 1);
    p.connect(env, 0, plucked, 0);
    p.connect(tone, 0, plucked, 1);
    p.connect(choice, 0, select, 0);
    p.connect(noisy, 0, select, 1);
    p.connect(plucked, 0, select, 2);
    p.connect(tone, 0, select, 3);
    p.connect(file, 0, select, 4);
    return select;
}

std::string sineObject(const Description& d, int inlet) {
    const auto w = words(inlet < int(d.sources.size()) ? d.sources[inlet] : "sine 220");
    return w.size() > 1 && w[0] == "sine" ? "cycle~ " + w[1] : "noise~";
}

// The columns left to right: the sources, the messages by name, then one per
// further inlet, spaced as the object's inlets are.

std::vector<Column> layoutColumns(const Help& h, double* objectX, double* objectWidth) {
    std::vector<Column> cols{{nullptr, 0, margin, sourcesWidth}};
    double x = margin + sourcesWidth + gap;
    for (const MessageFacts* m : helpRows(h.f))
        if (m->inlet == 0 && m->name != "float" && m->text.isParameter()) {
            Column c{m, 0, x};
            c.width = columnWidth(h, c);
            cols.push_back(c);
            x += c.width + gap;
        }
    const standin::ClassInfo& info = h.f.info;
    if (info.inlets == 1) {
        *objectX = cols.size() > 1 ? cols[1].x : x;
        *objectWidth = widthOf(info.name);
        return cols;
    }
    auto control = [&](int k) {
        return info.inletMessages[k] == "float" ? nullptr : h.f.message(info.inletMessages[k]);
    };
    auto widthAt = [&](int k) {
        return control(k) ? columnWidth(h, {control(k), k}) : widthOf(sineObject(h.d, k));
    };
    // The inlets are spaced by the widest column but the last, which may
    // reach beyond its inlet's share (a menu of long names).
    const int last = info.inlets - 1;
    double spacing = 0;
    for (int k = 1; k < std::max(last, 2); ++k) spacing = std::max(spacing, widthAt(k) + gap);
    // The object starts far enough right to leave room left of it for what
    // the output is heard through.
    x = std::max(x, leftmostObject + spacing);
    for (int k = 1; k <= last; ++k)
        cols.push_back({control(k), k, x + (k - 1) * spacing,
                        k == last ? std::max(widthAt(k), spacing - gap) : spacing - gap});
    *objectX = x - spacing;
    *objectWidth = (info.inlets - 1) * spacing + 7;
    return cols;
}

// The output: a level control into both channels of the ezdac~, and what
// resends the controls when audio starts. Returns the lowest y used.
double addOutput(Patcher& p, const Help& h, const std::string& target, double x, double y) {
    const std::string gain = p.add({{"maxclass", "live.gain~"},
                                    {"numinlets", 2},
                                    {"numoutlets", 5},
                                    {"outlettype", {"signal", "signal", "", "float", "list"}},
                                    {"parameter_enable", 1},
                                    {"patching_rect", rect(x, y, 48, 136)},
                                    {"saved_attribute_attributes",
                                     {{"valueof",
                                       {{"parameter_initial", {-12}},
                                        {"parameter_initial_enable", 1},
                                        {"parameter_longname", "level"},
                                        {"parameter_mmax", 6.0},
                                        {"parameter_mmin", -70.0},
                                        {"parameter_shortname", "level"},
                                        {"parameter_type", 0},
                                        {"parameter_unitstyle", 4}}}}},
                                    {"varname", "level"}});
    const int outlets = h.f.info.signalOutlets;
    for (int k = 0; k < 2; ++k) p.connect(target, std::min(k, outlets - 1), gain, k);
    const std::string dac = p.add({{"maxclass", "ezdac~"},
                                   {"numinlets", 2},
                                   {"numoutlets", 0},
                                   {"patching_rect", rect(x, y + 166, 45, 45)}});
    p.connect(gain, 0, dac, 0);
    p.connect(gain, 1, dac, 1);
    p.add(comment("Click the loudspeaker to start or stop audio; the slider sets the level.",
                  x + 60, y + 170, 260));
    if (h.send.empty()) return y + 211;
    const double cx = x + 90;
    const std::string state = p.add(object("dspstate~", cx, y, 1, {"int", "float", "int", "int"}));
    const std::string on = p.add(object("sel 1", cx, y + rowStep, 2, {"bang", ""}));
    const std::string later = p.add(object("deferlow", cx, y + 2 * rowStep, 1, {""}));
    p.connect(state, 0, on, 0);
    p.connect(on, 0, later, 0);
    p.connect(later, 0, p.add(object("s " + h.send, cx, y + 3 * rowStep, 1, {})), 0);
    p.add(comment("Whenever audio starts, " + h.f.info.name +
                      " returns to its defaults, so every control sends its "
                      "value again.",
                  cx + 110, y, 230));
    return y + 211;
}

// The room the second instance that the output is heard through takes.
double hearingHeight(const Help& h) { return h.d.hearThrough.empty() ? 0 : 2 * rowStep; }

// The object the output is heard from: the class itself, or a second
// instance below it, given the description's messages whenever audio starts
// (or at load, for a class that keeps them), as the tab's note says.
std::string addHearing(Patcher& p, const Help& h, const std::string& target, double x, double y,
                       double width) {
    if (h.d.hearThrough.empty()) return target;
    const standin::ClassInfo& info = h.f.info;
    const double at = y + 2 * rowStep;
    const std::string second =
        p.add(object(info.name, x, at, info.inlets,
                     std::vector<std::string>(info.signalOutlets, "signal"), width));
    for (int k = 0; k < std::min(info.signalOutlets, info.signalInlets); ++k)
        p.connect(target, k, second, k);
    // Left of the class, under the sources: what sends the messages, and why.
    const std::string trigger = h.send.empty() ? p.add(object("loadbang", margin, y, 1, {"bang"}))
                                               : p.add(object("r " + h.send, margin, y, 0, {""}));
    const std::string messages = p.add(message(h.d.hearThrough, margin, y + rowStep));
    p.connect(trigger, 0, messages, 0);
    p.connect(messages, 0, second, 0);
    p.add(comment("heard through a second " + info.name + " (" + h.d.hearThrough + ")", margin, at,
                  x - margin - 10));
    return second;
}

// The clear button and what it does, through thispatcher, which sends a
// message to a box by its scripting name: "clear" to the class, then "set"
// with its row's initial value to each control box, which shows the value
// without sending it on. The class holds those values once cleared, and
// sending them would not leave it as clear does (+compand~'s knee bounds
// after a clear are not those a threshold message gives). Returns the lowest
// y used.
double addClearing(Patcher& p, const Help& h, const std::vector<Column>& cols, double y,
                   double width) {
    std::string resets = "script send " + h.scriptName + " clear";
    for (const Column& c : cols)
        if (c.m && c.m->text.isParameter())
            resets += ", script send " + settingName(h.d.className, c.m->name) + " set " +
                      number(rowOf(h.d.className, c.m->name)->initial);
    const std::string button = p.add(message("clear", margin, y));
    double said = 0;
    p.add(comment("clear: " + h.f.message("clear")->text.says +
                      "; the boxes above show the values it gives, without sending them.",
                  margin + 60, y, width - 2 * margin - 60, &said));
    y += std::max(rowStep, said + 8) - rowStep;
    const std::string sets = p.add(wrappedMessage(resets, margin, y + rowStep, width - 2 * margin));
    const double below = y + rowStep + double(p.box(sets)["patching_rect"][3]) + 10;
    p.connect(button, 0, sets, 0);
    p.connect(sets, 0, p.add(object("thispatcher", margin, below, 1, {"", ""})), 0);
    return below + boxHeight;
}

// The title and the description; returns where the next box may start.
double addHeading(Patcher& p, const Help& h, const std::string& subtitle, double width) {
    double height = 0;
    p.add(comment(h.f.info.name + " - " + h.d.digest, margin, 10, width - 2 * margin, &height, 18));
    double y = 10 + height + 4;
    p.add(comment(subtitle, margin, y, width - 2 * margin, &height));
    return y + height + 16;
}

Json basicTab(const Help& h) {
    Patcher p;
    double objectX = 0, objectWidth = 0;
    const auto cols = layoutColumns(h, &objectX, &objectWidth);
    // The output (the level, the loudspeaker and their notes, outputWidth
    // wide) hangs under the class, moved left where it would widen the
    // window beyond the widest a help window should be.
    const double outputX = std::max(margin, std::min(objectX, widest - margin - outputWidth));
    const double right =
        std::max(cols.back().x + cols.back().width, outputX + outputWidth) + margin;
    const double width = std::max(right, 700.0);
    double top = addHeading(p, h, h.d.description, width), stepsHeight = 0;
    // The steps, numbered as in the host's own help files.
    p.add(
        comment("1 Choose a source with the number on the left: 1 noise bursts, 2 plucked tone, 3 "
                "sine, 4 the sound file " +
                    std::string(soundFile) +
                    " (looped), 0 off.   2 Click the loudspeaker to "
                    "start audio.   3 Click the values above each box, or drag a box, and listen.",
                margin, top - 8, width - 2 * margin, &stepsHeight));
    top += stepsHeight;
    const double bottom = top + (sourceRows - 1) * rowStep,
                 objectY = bottom + boxHeight + fanHeight;
    const std::string target =
        p.add(object(h.f.info.name, objectX, objectY, h.f.info.inlets,
                     std::vector<std::string>(h.f.info.signalOutlets, "signal"), objectWidth));
    p.connect(addSources(p, sineObject(h.d, 0), cols[0].x, bottom), 0, target, 0);
    // A message without a number sits beside the source's selector~; clear,
    // which resets the boxes too, at the foot of the tab.
    double plainX = margin + 200;
    bool clears = false;
    for (const MessageFacts* m : helpRows(h.f))
        if (m->inlet == 0 && m->name != "float" && !m->text.isParameter()) {
            if (m->name == "clear") {
                clears = true;
                continue;
            }
            p.connect(p.add(message(m->name, plainX, bottom)), 0, target, 0);
            plainX += widthOf(m->name) + 6;
        }
    p.box(target)["varname"] = h.scriptName;
    for (std::size_t k = 1; k < cols.size(); ++k) {
        const Column& c = cols[k];
        if (c.m)
            p.connect(addControl(p, h, c, bottom), 0, target, c.inlet);
        else
            p.connect(p.add(object(sineObject(h.d, c.inlet), c.x, bottom, 2, {"signal"})), 0,
                      target, c.inlet);
    }
    double end = addOutput(p, h, addHearing(p, h, target, objectX, objectY, objectWidth), outputX,
                           objectY + boxHeight + 30 + hearingHeight(h));
    if (clears) end = addClearing(p, h, cols, end + gap, width);
    return p.patcher(width, end + margin);
}

// The details: what the class does beyond its controls, a paragraph each.
Json detailsTab(const Help& h, double width, const std::vector<std::string>& related) {
    Patcher p;
    double y =
        addHeading(p, h, "The details: defaults, ranges, what happens at a DSP start.", width);
    std::vector<std::string> paragraphs = classNotes(h.d, h.f, Host::Max);
    for (const auto& m : h.f.messages) {
        if (m.text.inert) continue;
        if (m.inlet == 0) {
            paragraphs.push_back(controlComment(m) + ".");
            continue;
        }
        const MessageText& t = m.text;
        paragraphs.push_back(settingName(h.d.className, m.name) + " (" + m.name + ", the " +
                             ordinal(m.inlet) + " inlet): " + t.says + "; " + rangeText(t) +
                             ", default " + t.defaultText + ".");
    }
    if (!h.send.empty())
        paragraphs.push_back(
            "In the basic tab, dspstate~ reports each start of audio, and every number box then "
            "sends its value again (through \"s " +
            h.send +
            "\" and the \"r\" above it), so the "
            "example is right whichever you click first: a value or the loudspeaker.");
    if (h.f.message("clear"))
        paragraphs.push_back(
            "The clear button at the foot of the basic tab sends clear to " + h.f.info.name +
            " and \"set\" with the value clear gives to each box, both through thispatcher (by "
            "the boxes' scripting names): the boxes show what the object holds, without sending "
            "it again.");
    std::string also;
    for (const auto& r : related) also += (also.empty() ? "See also: " : ", ") + r;
    if (!also.empty()) paragraphs.push_back(also + ".");
    for (const auto& text : paragraphs) {
        double height = 0;
        p.add(comment(text, margin, y, width - 2 * margin, &height));
        y += height + 8;
    }
    return p.patcher(width, y + margin);
}

Json tab(const std::string& name, Json patcher) {
    patcher["showontab"] = 1;
    return {{"maxclass", "newobj"},
            {"numinlets", 0},
            {"numoutlets", 0},
            {"patcher", patcher},
            {"patching_rect", rect(20, 20 + 30 * (name == "?"), 60, boxHeight)},
            {"text", "p " + name},
            {"varname", name == "?" ? "q_tab" : name + "_tab"}};
}

}  // namespace

std::string maxHelp(const Description& d, const Facts& f, const std::vector<std::string>& family) {
    const std::string word = f.info.name.substr(1, f.info.name.size() - 2);  // "compand"
    const Help h{d, f, f.resetsAtDsp ? word + "-on" : "", word};
    const Json basic = basicTab(h);
    const double width = basic["rect"][2];
    Patcher root;
    root.add(tab("basic", basic));
    root.add(tab("?", detailsTab(h, std::min(width, 760.0), seeAlso(f.info.name, family))));
    root.add(tab("mc", mcHelpTab(d, f)));
    Json p = root.patcher(width, basic["rect"][3]);
    p["showrootpatcherontab"] = 0;
    return Json{{"patcher", p}}.dump(1, '\t') + "\n";
}

std::string overviewPatch(const std::vector<ClassDocs>& classes) {
    Patcher p;
    double height = 0;
    p.add(comment("plusfx - five signal externals", margin, 10, 660, &height, 18));
    p.add(comment(
        "Right-click (or Alt-click) an object and choose Open Help for its help patch, or Open "
        "Reference for its reference page.",
        margin, 42, 660, &height));
    double y = 42 + height + 16;
    for (const auto& c : classes) {
        const auto& info = c.facts.info;
        p.add(object(info.name, margin, y, info.inlets,
                     std::vector<std::string>(info.signalOutlets, "signal"),
                     std::max(widthOf(info.name), 30.0 * info.inlets)));
        p.add(comment(c.description.digest, 200, y, 480));
        y += 40;
    }
    return Json{{"patcher", p.patcher(700, y + margin)}}.dump(1, '\t') + "\n";
}

}  // namespace plusfx::docgen
