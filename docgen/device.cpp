// A class's Max for Live audio effect, made from its rows and from what the
// class tells about itself.
//
// Signal path, per channel: plugin~ -> the class -> a wet level; plugin~ ->
// (as late as the class, when it has latency) -> a dry level; their sum ->
// live.gain~ -> plugout~. A mono class runs one instance per channel, both
// driven by the same controls; a stereo class runs one. The bypass ramps the
// two levels over 20 ms so that switching it does not click. Nothing here
// starts or stops audio: Live owns the audio engine.
//
// Each parameter is a live.* control that Live stores and automates: a dial
// for a number, a menu for named values. A class that returns to its
// defaults when audio starts gets every control's value again then (and when
// the device has loaded), as its help patch does. A control for a value the
// class starts below (a harmonic that is off) passes only changes, so that
// loading the device leaves the class as it starts.
#include "devices.h"
#include "device_view.h"
#include "documents.h"
#include "patch_builder.h"

#include "class_rows.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

namespace plusfx::docgen {
namespace {

namespace dv = plusfx::device_view;
namespace pv = plusfx::patcher_view;
using Json = nlohmann::ordered_json;
using CRow = class_rows::Row;

constexpr double fontSize = dv::controlFontSize;
constexpr double margin = 8, gap = 8, columnGap = 12;
constexpr double dialHeight = 48, menuHeight = 15, labelHeight = 18, gainWidth = 48,
                 gainHeight = 136;
constexpr double rampMs = 20;

double whole(double v) { return std::ceil(v); }

Json rect(double x, double y, double w, double h) { return {x, y, w, h}; }

// Live's unit styles: 0 int, 1 float, 2 time, 4 dB, 5 %, 9 custom.
int unitStyle(class_rows::Unit u) {
    switch (u) {
        case class_rows::Unit::ms:
            return 2;
        case class_rows::Unit::dB:
            return 4;
        case class_rows::Unit::percent:
            return 5;
        case class_rows::Unit::octaves:
            return 9;
        case class_rows::Unit::bits:
            return 9;
        case class_rows::Unit::none:
            return 1;
    }
    return 1;
}

// What Live stores of a parameter: names, type, range, unit, initial value.
Json parameter(const CRow& r) {
    Json p{{"parameter_longname", r.symbol}, {"parameter_shortname", r.label}};
    if (!r.named.empty()) {
        Json names = Json::array();
        for (const auto& n : r.named) names.push_back(n.name);
        p["parameter_type"] = 2;
        p["parameter_enum"] = names;
        p["parameter_mmax"] = double(r.named.size() - 1);
    } else {
        p["parameter_type"] = r.kind == class_rows::Kind::integer ? 1 : 0;
        p["parameter_mmin"] = r.lower;
        p["parameter_mmax"] = r.upper;
        p["parameter_unitstyle"] = r.kind == class_rows::Kind::integer ? 0 : unitStyle(r.unit);
        if (r.unit == class_rows::Unit::octaves) p["parameter_units"] = "%.2f oct";
        if (r.unit == class_rows::Unit::bits) p["parameter_units"] = "%.2f bits";
        if (r.logarithmic) p["parameter_exponent"] = 3.0;
    }
    p["parameter_initial"] = {r.initial};
    p["parameter_initial_enable"] = 1;
    return p;
}

// A number as Max reads a float: "-60." rather than "-60", which an object
// such as change takes as an integer.
std::string floatText(double v) {
    std::string t = number(v);
    if (t.find_first_of(".e") == std::string::npos) t += ".";
    return t;
}

// What Live's Info View says of a control: the message's sentence, as a
// sentence.
std::string infoText(const MessageFacts& m) {
    std::string t = m.text.says;
    if (!t.empty()) t[0] = char(std::toupper(static_cast<unsigned char>(t[0])));
    return t + ".";
}

// A face item: the boxes of one control, placed in presentation as a unit.
struct Item {
    std::vector<std::string> boxes;  // placed one below the other, left-aligned
    std::vector<double> heights;
    double width = 0, height = 0;
    bool ownColumn = false;  // the gain, at the right edge as in Live's devices
};

Json control(const std::string& maxclass, int outlets, std::vector<std::string> types,
             const Json& p, double w, double h) {
    return {{"maxclass", maxclass},
            {"numinlets", maxclass == "live.gain~" ? 2 : 1},
            {"numoutlets", outlets},
            {"outlettype", types},
            {"parameter_enable", 1},
            {"patching_rect", rect(0, 0, w, h)},
            {"presentation", 1},
            {"presentation_rect", rect(0, 0, w, h)},
            {"saved_attribute_attributes", {{"valueof", p}}},
            {"varname", p["parameter_longname"]}};
}

// The widest line a parameter's control shows, through the same measure the
// check uses.
double widest(const Json& p, const std::vector<std::string>& extra) {
    double w = 0;
    auto measure = [&](const std::string& t) { w = std::max(w, pv::textWidth(t, fontSize)); };
    for (const auto& t : extra) measure(t);
    const nlohmann::json plain = nlohmann::json::parse(p.dump());
    if (plain.contains("parameter_enum"))
        for (const auto& e : plain["parameter_enum"]) measure(e.get<std::string>());
    else
        for (const char* key : {"parameter_mmin", "parameter_mmax"})
            measure(dv::valueText(plain, plain[key].get<double>()));
    measure(dv::valueText(plain, plain["parameter_initial"][0].get<double>()));
    return w;
}

// Local names: Max for Live replaces the leading "---" with a number of the
// device's own, so two copies of a device on a set never hear each other.
const std::string toClass = "---set", resendName = "---resend", forgetName = "---forget",
                  bypassName = "---bypass";

// The patching view, for a person who opens the device in the editor: a
// column per control along the top (its receive, the control, what shapes
// its value, a send to the class), the audio below, left channel first.
constexpr double controlY = 50, signalY = 300, channelStep = 300;

struct Builder {
    const Description& d;
    const Facts& f;
    PatchBuilder p{fontSize, 20};
    std::vector<Item> items;
    std::vector<std::string> instances;  // the class's objects, left channel first
    double column = 20;  // the patching view's next control column
    bool resends = false;  // the controls send again when audio starts

    const MessageFacts& facts(const CRow& r) const {
        const MessageFacts* m = f.message(r.message);
        if (!m) throw std::runtime_error(f.info.name + " does not register " + r.message);
        return *m;
    }

    // Shows a box in presentation, at a size; layOut() places it.
    void presentIn(const std::string& id, double w, double h) {
        p.box(id)["presentation"] = 1;
        p.box(id)["presentation_rect"] = rect(0, 0, w, h);
    }

    // A control's column: the resend above it, when the class needs it.
    void receiveResend(const std::string& control) {
        if (resends) p.connect(p.object("r " + resendName, column, 20, 0, {""}), 0, control, 0);
    }

    // The last box of a column sends what reaches it to the class.
    void send(const std::string& from, double y) {
        p.connect(from, 0, p.object("s " + toClass, column, y, 1, {}), 0);
    }

    // A number's dial; returns its id. The item is the control on the face.
    std::string addDial(const CRow& r, const MessageFacts& m, const Json& param, Item& item) {
        const double w = std::max(44.0, whole(widest(param, {r.label}) + 6));
        Json dial = control("live.dial", 2, {"", "float"}, param, w, dialHeight);
        dial["annotation_name"] = r.label;
        dial["annotation"] = infoText(m);
        dial["patching_rect"] = rect(column, controlY, w, dialHeight);
        const std::string id = p.add(dial);
        item = {{id}, {dialHeight}, w, dialHeight};
        return id;
    }

    // A menu of named values, with its label above it on the face (in the
    // patching view below it, out of the way of the resend's cord).
    std::string addMenu(const CRow& r, const MessageFacts& m, const Json& param, Item& item) {
        const double w = whole(widest(param, {}) + 20);
        const std::string label = p.comment(r.label, column + 30, controlY + menuHeight + 4);
        presentIn(label, p.width(r.label), labelHeight);
        Json menu = control("live.menu", 3, {"", "", "float"}, param, w, menuHeight);
        menu["annotation_name"] = r.label;
        menu["annotation"] = infoText(m);
        menu["patching_rect"] = rect(column, controlY, w, menuHeight);
        const std::string id = p.add(menu);
        item = {{label, id},
                {labelHeight, menuHeight},
                std::max(w, 30 + p.width(r.label)),
                labelHeight + menuHeight};
        return id;
    }

    // The gate of a value the class starts below, at `y`: it passes only a
    // change, and forgets what it passed when the class is reset, so that
    // the value is sent again unless it is the start. Its argument is a
    // float: with a whole number, change works in integers and would drop a
    // value's fraction. Returns the gate; `width` grows to hold it.
    std::string addGate(const CRow& r, const std::string& from, double y, double& width) {
        const std::string start = floatText(r.lower), forget = "set " + start;
        const std::string heard = p.object("r " + forgetName, column + 30, y, 0, {""});
        const std::string set = p.message(forget, column + 30, y + 30);
        const std::string gate = p.object("change " + start, column, y + 60, 1, {"", "int", "int"});
        p.connect(heard, 0, set, 0);
        p.connect(set, 0, gate, 0);
        p.connect(from, 0, gate, 0);
        width = std::max(width, 30 + std::max(p.width("r " + forgetName), p.width(forget)));
        return gate;
    }

    // A parameter's control and the objects that carry its value to the
    // class, by its message name (a number into a further inlet arrives as
    // that name too).
    void addParameter(const CRow& r) {
        const Json param = parameter(r);
        const MessageFacts& m = facts(r);
        Item item;
        std::string out = r.named.empty() ? addDial(r, m, param, item) : addMenu(r, m, param, item);
        items.push_back(item);
        receiveResend(out);
        const std::string named = "prepend " + m.name;
        double width = std::max(item.width, p.width(named));
        double y = controlY + (r.named.empty() ? dialHeight : labelHeight + 4 + menuHeight) + 12;
        if (r.startsBelow) {
            out = addGate(r, out, y, width);
            y += 90;
        }
        const std::string prepend = p.object(named, column, y, 1, {""});
        p.connect(out, 0, prepend, 0);
        send(prepend, y + 30);
        column += width + 20;
    }

    const MessageFacts& clearFacts() const {
        const MessageFacts* m = f.message("clear");
        if (!m) throw std::runtime_error(f.info.name + " offers clear but does not register it");
        return *m;
    }

    // "clear" as a button, for a class whose buffers a user hears; a button
    // is hidden from automation, as Live's own buttons are.
    void addClear() {
        const double w = std::max(44.0, p.width("Clear"));
        Json button = {{"maxclass", "live.text"},
                       {"mode", 0},
                       {"numinlets", 1},
                       {"numoutlets", 2},
                       {"outlettype", {"", ""}},
                       {"parameter_enable", 1},
                       {"patching_rect", rect(column, controlY, w, menuHeight)},
                       {"presentation", 1},
                       {"presentation_rect", rect(0, 0, w, menuHeight)},
                       {"annotation_name", "Clear"},
                       {"annotation", infoText(clearFacts())},
                       {"saved_attribute_attributes",
                        {{"valueof",
                          {{"parameter_longname", "clear"},
                           {"parameter_shortname", "Clear"},
                           {"parameter_type", 2},
                           {"parameter_enum", {"off", "on"}},
                           {"parameter_mmax", 1.0},
                           {"parameter_invisible", 2}}}}},
                       {"text", "Clear"},
                       {"texton", "Clear"},
                       {"varname", "clear"}};
        const std::string b = p.add(button);
        const std::string pressed = p.object("sel 1", column, controlY + 30, 2, {"bang", ""});
        const std::string clear = p.message("clear", column, controlY + 60);
        p.connect(b, 0, pressed, 0);
        p.connect(pressed, 0, clear, 0);
        send(clear, controlY + 90);
        items.push_back({{b}, {menuHeight}, w, menuHeight});
        column += std::max(w, p.width("s " + toClass)) + 20;
    }

    // The bypass toggle; the audio section takes its value.
    void addBypass() {
        Json toggle = {
            {"maxclass", "live.toggle"},
            {"numinlets", 1},
            {"numoutlets", 1},
            {"outlettype", {""}},
            {"parameter_enable", 1},
            {"patching_rect", rect(column, controlY, 15, 15)},
            {"presentation", 1},
            {"presentation_rect", rect(0, 0, 15, 15)},
            {"annotation_name", "Bypass"},
            {"annotation", "Passes the input unprocessed (as late as the processed signal)."},
            {"saved_attribute_attributes",
             {{"valueof",
               {{"parameter_longname", "bypass"},
                {"parameter_shortname", "Bypass"},
                {"parameter_type", 2},
                {"parameter_enum", {"off", "on"}},
                {"parameter_mmax", 1.0},
                {"parameter_initial", {0}},
                {"parameter_initial_enable", 1}}}}},
            {"varname", "bypass"}};
        const std::string t = p.add(toggle);
        const std::string l = p.comment("Bypass", column + 18, controlY - 2);
        presentIn(l, p.width("Bypass"), labelHeight);
        p.connect(t, 0, p.object("s " + bypassName, column, controlY + 30, 1, {}), 0);
        // The toggle and its label side by side: one item.
        items.push_back({{t, l}, {-1, labelHeight}, 18 + p.width("Bypass"), labelHeight});
        column += 18 + std::max(p.width("Bypass"), p.width("s " + bypassName)) + 20;
    }

    // When audio starts, and once the device has loaded, every control sends
    // its value again; the gates first forget what they passed.
    void addResend(bool gates) {
        const double x = column, y = 20;
        const std::string state = p.object("dspstate~", x, y, 1, {"int", "float", "int", "int"});
        const std::string on = p.object("sel 1", x, y + 30, 2, {"bang", ""});
        const std::string loaded =
            p.object("live.thisdevice", x + 70, y + 30, 1, {"bang", "int", "int"});
        const std::string later = p.object("deferlow", x, y + 60, 1, {""});
        const std::string order = p.object("t b b", x, y + 90, 1, {"bang", "bang"});
        p.connect(state, 0, on, 0);
        p.connect(on, 0, later, 0);
        p.connect(loaded, 0, later, 0);
        p.connect(later, 0, order, 0);
        p.connect(order, 0, p.object("s " + resendName, x, y + 150, 1, {}), 0);
        if (gates) p.connect(order, 1, p.object("s " + forgetName, x + 70, y + 120, 1, {}), 0);
        column += 200;
    }

    // The bypass ramp, right of the channels: the dry level, 0 processed and
    // 1 bypassed, and 1 minus it, the wet level.
    std::pair<std::string, std::string> addLevels() {
        const double x = 20 + 2 * channelStep, y = signalY;
        const std::string heard = p.object("r " + bypassName, x, y, 0, {""});
        const std::string ramp = p.message("$1 " + number(rampMs), x, y + 30);
        const std::string dry = p.object("line~", x, y + 60, 2, {"signal", "bang"});
        const std::string wet = p.object("!-~ 1", x, y + 90, 2, {"signal"});
        p.connect(heard, 0, ramp, 0);
        p.connect(ramp, 0, dry, 0);
        p.connect(dry, 0, wet, 0);
        return {wet, dry};
    }

    // Where a channel's boxes go: wet level, delay, dry level, sum.
    struct Row {
        double wetX, dryX, sumX, delayY, dryY, sumY;
    };

    // One channel: the class's output through the wet level, the input
    // (as late as the class) through the dry level, their sum into the gain.
    void addChannel(int c, const std::string& in, const std::pair<std::string, std::string>& levels,
                    const std::string& gain, long latency) {
        const bool mono = instances.size() == 2;
        const double x = 20 + channelStep * c, y = signalY;
        const std::string& object_ = instances[mono ? c : 0];
        p.connect(in, c, object_, mono ? 0 : c);
        // A mono channel: the class, then wet and dry side by side. The
        // stereo object lies across both channels, so each channel's dry
        // path runs down beside it, left of its wet level.
        const Row at = mono ? Row{x, x + 150, x, y + 40, y + 120, y + 160}
                            : Row{60.0 + 233 * c, x, 60.0 + 233 * c, y + 160, y + 200, y + 240};
        const std::string wet = p.object("*~", at.wetX, y + 120, 2, {"signal"});
        const std::string dry = p.object("*~", at.dryX, at.dryY, 2, {"signal"});
        const std::string sum = p.object("+~", at.sumX, at.sumY, 2, {"signal"});
        p.connect(object_, mono ? 0 : c, wet, 0);
        p.connect(levels.first, 0, wet, 1);
        std::string dryIn = in;
        int dryOutlet = c;
        if (latency > 0) {
            const std::string n = std::to_string(latency);
            dryIn = p.object("delay~ " + n + " " + n, at.dryX, at.delayY, 2, {"signal"});
            p.connect(in, c, dryIn, 0);
            dryOutlet = 0;
        }
        p.connect(dryIn, dryOutlet, dry, 0);
        p.connect(levels.second, 0, dry, 1);
        p.connect(wet, 0, sum, 0);
        p.connect(dry, 0, sum, 1);
        p.connect(sum, 0, gain, c);
    }

    // plugin~ -> the channels -> live.gain~ -> plugout~, the plugs as wide
    // as the two channels so that their outlets and inlets sit above them.
    void addSignals(long latency) {
        const double below = instances.size() == 2 ? 0 : 80;  // the stereo layout's extra rows
        const std::string in = p.object("plugin~", 20, signalY, 2, {"signal", "signal"});
        p.box(in)["patching_rect"][2] = channelStep + 7;
        const auto levels = addLevels();
        const std::string gain = p.gain(20, signalY + 200 + below, "gain", "Gain", 0);
        presentIn(gain, gainWidth, gainHeight);
        p.box(gain)["annotation_name"] = "Gain";
        p.box(gain)["annotation"] = "The output level, after the bypass.";
        const std::string out =
            p.object("plugout~", 20, signalY + 360 + below, 2, {"signal", "signal"});
        p.box(out)["patching_rect"][2] = channelStep + 7;
        for (int c = 0; c < 2; ++c) {
            addChannel(c, in, levels, gain, latency);
            p.connect(gain, c, out, c);
        }
        items.push_back({{gain}, {gainHeight}, gainWidth, gainHeight, true});
    }

    // The class's objects (one per channel for a mono class), each hearing
    // what the controls send.
    void addInstances() {
        const auto& info = f.info;
        const bool stereo = info.signalInlets == 2 && info.signalOutlets == 2;
        if (!stereo && (info.signalInlets != 1 || info.signalOutlets != 1))
            throw std::runtime_error(info.name + " is neither mono nor stereo");
        for (int k = 0; k < (stereo ? 1 : 2); ++k) {
            // A stereo object sits between the two channels' dry paths.
            const double x = stereo ? 60 : 20 + channelStep * k;
            const std::string object_ =
                p.object(info.name, x, signalY + 80, info.inlets,
                         std::vector<std::string>(info.signalOutlets, "signal"));
            if (stereo) p.box(object_)["patching_rect"][2] = 240;
            p.connect(p.object("r " + toClass, stereo ? x : x + 80, signalY + 40, 0, {""}), 0,
                      object_, 0);
            instances.push_back(object_);
        }
    }
};

// Places the items in columns from the left, each column as high as the
// device allows; returns the device's width.
double layOut(PatchBuilder& p, const std::vector<Item>& items) {
    double x = margin, y = margin, columnWidth = 0;
    const double bottom = dv::deviceHeight - margin;
    for (const Item& item : items) {
        const bool fits = y == margin || y + gap + item.height <= bottom;
        if (!fits || (item.ownColumn && y > margin)) {
            x += columnWidth + columnGap;
            y = margin;
            columnWidth = 0;
        }
        if (y > margin) y += gap;
        double at = y, left = x;
        for (std::size_t k = 0; k < item.boxes.size(); ++k) {
            Json& r = p.box(item.boxes[k])["presentation_rect"];
            if (item.heights[k] < 0) {  // a box beside the next one, centred on it
                r = rect(left, at + 2, r[2], r[3]);
                left += double(r[2]) + 3;
                continue;
            }
            r = rect(left, at, r[2], r[3]);
            at += item.heights[k];
        }
        y += item.height;
        columnWidth = std::max(columnWidth, item.width);
    }
    return x + columnWidth + margin;
}

Json dependencies(const std::string& name) {
    return Json::array({{{"name", name + ".mxo"}, {"type", "iLaX"}}});
}

// The project block every device carries; amxdtype is the device type "aaaa"
// read as a big-endian number.
Json project() {
    return {{"version", 1},
            {"creationdate", 3590052493u},
            {"modificationdate", 3590052493u},
            {"viewrect", {0.0, 0.0, 300.0, 500.0}},
            {"autoorganize", 1},
            {"hideprojectwindow", 1},
            {"showdependencies", 1},
            {"autolocalize", 0},
            {"contents", {{"patchers", Json::object()}}},
            {"layout", Json::object()},
            {"searchpath", Json::object()},
            {"detailsvisible", 0},
            {"amxdtype", 0x61616161},
            {"readonly", 0},
            {"devpathtype", 0},
            {"devpath", "."},
            {"sortmode", 0},
            {"viewmode", 0}};
}

// Live's list of the device's parameters, by box: long name, short name.
Json parameterList(const PatchBuilder& p) {
    Json list = Json::object();
    for (const auto& b : p.boxes()) {
        const Json& box = b["box"];
        if (!box.contains("saved_attribute_attributes")) continue;
        const Json& v = box["saved_attribute_attributes"]["valueof"];
        list[box["id"].get<std::string>()] = {v["parameter_longname"], v["parameter_shortname"], 0};
    }
    list["inherited_shortname"] = 1;
    return list;
}

// The licence below every box of the patching view (a device may be copied
// on its own); returns the window's width and height, which hold them all.
std::pair<double, double> addLicence(PatchBuilder& p) {
    double right = 0, bottom = 0;
    for (const auto& box : p.boxes()) {
        const Json& r = box["box"]["patching_rect"];
        right = std::max(right, double(r[0]) + double(r[2]));
        bottom = std::max(bottom, double(r[1]) + double(r[3]));
    }
    double height = 0;
    const std::string licence = std::string("plusfx, MIT licence. ") + PLUSFX_COPYRIGHT;
    const std::string note = p.comment(licence, 20, bottom + 20, 0, 0, &height);
    right = std::max(right, 20 + double(p.box(note)["patching_rect"][2]));
    return {right + 20, bottom + 20 + height + 20};
}

// The device's boxes and cords, and its width on the face.
double build(Builder& b, const class_rows::Class& c) {
    b.addInstances();
    bool gates = false;
    for (const CRow& r : c.rows) {
        b.addParameter(r);
        gates |= r.startsBelow;
    }
    if (c.about.clearTrigger) b.addClear();
    b.addBypass();
    if (b.resends) b.addResend(gates);
    b.addSignals(c.about.latency);
    return layOut(b.p, b.items);
}

}  // namespace

std::string devicePatcher(const Description& d, const Facts& f) {
    const class_rows::Class* c = class_rows::classOf(f.info.name);
    if (!c) throw std::runtime_error(f.info.name + " has no rows");
    Builder b{.d = d, .f = f, .items = {}, .instances = {}, .resends = f.resetsAtDsp};
    const double width = build(b, *c);
    const auto [right, bottom] = addLicence(b.p);

    Json patcher = b.p.patcher(right, bottom, 8);
    patcher["openrect"] = {0.0, 0.0, width, dv::deviceHeight};
    patcher["openinpresentation"] = 1;
    patcher["devicewidth"] = width;
    patcher["description"] = c->about.summary;
    patcher["digest"] = d.digest;
    patcher["parameters"] = parameterList(b.p);
    patcher["dependency_cache"] = dependencies(f.info.name);
    patcher["latency"] = c->about.latency;
    patcher["is_mpe"] = 0;
    patcher["platform_compatibility"] = 0;
    patcher["project"] = project();
    patcher["autosave"] = 0;
    const Json whole = {{"patcher", patcher}};
    const auto problems = dv::faceProblems(nlohmann::json::parse(patcher.dump()));
    if (!problems.empty()) throw std::runtime_error(f.info.name + "'s device: " + problems[0]);
    return whole.dump(1, '\t') + "\n";
}

}  // namespace plusfx::docgen
