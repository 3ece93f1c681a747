// Max help patches (.maxhelp) and the package's overview patch, in the host's
// JSON patcher format: boxes with ids and patching rectangles, patchlines from
// a box's outlet to another's inlet.
#include "documents.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace docgen {
namespace {

using Json = nlohmann::ordered_json;

constexpr double rowHeight = 40, boxHeight = 22, controlsLeft = 320, pageWidth = 1100;

double textWidth(const std::string& text) { return std::max(34.0, 7.0 * double(text.size()) + 14); }

class Patcher {
public:
    std::string add(Json box) {
        const std::string id = "obj-" + std::to_string(++count_);
        Json b;
        b["id"] = id;
        b.update(box);
        boxes_.push_back({{"box", b}});
        return id;
    }
    void connect(const std::string& from, int outlet, const std::string& to, int inlet) {
        lines_.push_back({{"patchline", {{"destination", {to, inlet}}, {"source", {from, outlet}}}}});
    }
    std::string json(double height) const {
        Json p;
        p["fileversion"] = 1;
        p["appversion"] = {{"major", 8}, {"minor", 6}, {"revision", 0}, {"architecture", "x64"}, {"modernui", 1}};
        p["classnamespace"] = "box";
        p["rect"] = {100.0, 100.0, pageWidth, std::min(height + 20, 900.0)};
        p["default_fontsize"] = 12.0;
        p["default_fontface"] = 0;
        p["default_fontname"] = "Arial";
        p["gridsize"] = {15.0, 15.0};
        p["boxes"] = boxes_;
        p["lines"] = lines_;
        return Json{{"patcher", p}}.dump(1, '\t') + "\n";
    }

private:
    int count_ = 0;
    Json boxes_ = Json::array(), lines_ = Json::array();
};

Json rect(double x, double y, double w, double h) { return {x, y, w, h}; }

Json object(const std::string& text, double x, double y, int inlets, std::vector<std::string> outletTypes,
            double width = 0) {
    return {{"maxclass", "newobj"}, {"numinlets", inlets}, {"numoutlets", outletTypes.size()},
            {"outlettype", outletTypes}, {"patching_rect", rect(x, y, width ? width : textWidth(text), boxHeight)},
            {"text", text}};
}

Json message(const std::string& text, double x, double y) {
    return {{"maxclass", "message"}, {"numinlets", 2}, {"numoutlets", 1}, {"outlettype", {""}},
            {"patching_rect", rect(x, y, textWidth(text), boxHeight)}, {"text", text}};
}

// A comment of the given width; its height follows from the lines it takes.
Json comment(const std::string& text, double x, double y, double width, double* height = nullptr) {
    const int lines = std::max(1, int(double(text.size()) * 6.6 / (width - 10)) + 1);
    if (height) *height = lines * 18.0 + 2;
    Json c = {{"maxclass", "comment"}};
    if (lines > 1) c["linecount"] = lines;
    c.update(Json{{"numinlets", 1}, {"numoutlets", 0}, {"patching_rect", rect(x, y, width, lines * 18.0 + 2)},
                  {"text", text}});
    return c;
}

Json numberBox(double x, double y, double low, double high) {
    return {{"format", 6}, {"maxclass", "flonum"}, {"maximum", high}, {"minimum", low}, {"numinlets", 1},
            {"numoutlets", 2}, {"outlettype", {"", "bang"}}, {"parameter_enable", 0},
            {"patching_rect", rect(x, y, 60, boxHeight)}};
}

Json title(const std::string& text) {
    Json t = comment(text, 20, 10, 760);
    t["fontsize"] = 18.0;
    t["patching_rect"] = rect(20, 10, 760, 27);
    t.erase("linecount");
    return t;
}

// Sine sources for "sine 220", white noise for "noise".
std::string sourceObject(const std::string& source) {
    const auto w = words(source);
    if (!w.empty() && w[0] == "noise") return "noise~";
    return "cycle~ " + (w.size() > 1 ? w[1] : std::string("220"));
}

// One row of controls for a message: a number box with the range (through a
// "name $1" box for a named message), a message box per example, a comment.
void addRow(Patcher& p, const MessageFacts& m, const Facts& f, const std::string& target, double y) {
    const Row row = helpRow(m, f);
    double x = controlsLeft;
    if (row.range) {
        const std::string number = p.add(numberBox(x, y, *row.range->low, *row.range->high));
        x += 70;
        if (row.byNumber) {
            p.connect(number, 0, target, m.inlet);
        } else {
            const std::string named = p.add(message(m.name + " $1", x, y));
            p.connect(number, 0, named, 0);
            p.connect(named, 0, target, 0);
            x += textWidth(m.name + " $1") + 10;
        }
    }
    for (const auto& text : row.boxes) {
        p.connect(p.add(message(text, x, y)), 0, target, m.inlet);
        x += textWidth(text) + 8;
    }
    p.add(comment(controlComment(m), x + 4, y, std::max(260.0, pageWidth - x - 20)));
}

}  // namespace

std::string maxHelp(const Description& d, const Facts& f) {
    Patcher p;
    const auto& info = f.info;
    p.add(title(info.name + " - " + d.digest));
    double descriptionHeight = 0;
    p.add(comment(d.description, 20, 42, 860, &descriptionHeight));
    const double top = 42 + descriptionHeight + 20;

    const auto rows = helpRows(f);
    const double rowsEnd = top + double(rows.size()) * rowHeight;

    const double objectY = std::max(rowsEnd + 10, top + 40.0 * double(info.signalInlets) + 20);
    std::vector<std::string> outletTypes(info.signalOutlets, "signal");
    const std::string target = p.add(object(info.name, 20, objectY, info.inlets, outletTypes,
                                            std::max(textWidth(info.name), 50.0 * info.inlets)));
    for (int k = 0; k < info.signalInlets; ++k) {
        const std::string source = k < int(d.sources.size()) ? d.sources[k] : "sine 220";
        p.connect(p.add(object(sourceObject(source), 20 + 110.0 * k, top + 40.0 * k, 2, {"signal"})), 0, target, k);
    }
    for (std::size_t r = 0; r < rows.size(); ++r) addRow(p, *rows[r], f, target, top + rowHeight * double(r));

    const std::string dac = p.add({{"maxclass", "ezdac~"}, {"numinlets", 2}, {"numoutlets", 0},
                                   {"patching_rect", rect(20, objectY + 80, 45, 45)}});
    for (int k = 0; k < info.signalOutlets; ++k) {
        const std::string gain = p.add(object("*~ 0.1", 20 + 110.0 * k, objectY + 40, 2, {"signal"}));
        p.connect(target, k, gain, 0);
        if (info.signalOutlets == 1) {
            p.connect(gain, 0, dac, 0);
            p.connect(gain, 0, dac, 1);
        } else {
            p.connect(gain, 0, dac, std::min(k, 1));
        }
    }
    p.add(comment("Click the loudspeaker to switch audio on and off.", 80, objectY + 92, 320));

    double y = objectY + 145;
    for (const auto& note : classNotes(d, f, Host::Max)) {
        double h = 0;
        p.add(comment(note, 20, y, 860, &h));
        y += h + 8;
    }
    if (f.resetsAtDsp) {
        y += 10;
        const std::string load = p.add(object("loadbang", 20, y, 1, {"bang"}));
        const std::string order = p.add(object("t b b", 20, y + 32, 1, {"bang", "bang"}));
        const std::string start = p.add(message(";\rdsp start", 140, y + 64));
        const std::string later = p.add(object("delay 100", 20, y + 64, 2, {"bang"}));
        const std::string settings = p.add(message(d.start, 20, y + 96));
        p.add(comment("When the patch opens: audio on, then these settings once the DSP chain is built",
                      20 + textWidth(d.start) + 12, y + 96, 520));
        p.connect(load, 0, order, 0);
        p.connect(order, 1, start, 0);
        p.connect(order, 0, later, 0);
        p.connect(later, 0, settings, 0);
        p.connect(settings, 0, target, 0);
        y += 130;
    }
    return p.json(y);
}

std::string overviewPatch(const std::vector<ClassDocs>& classes) {
    Patcher p;
    p.add(title("plusfx - five signal externals"));
    p.add(comment("Right-click (or Alt-click) an object and choose Open Help for its help patch, or Open "
                  "Reference for its reference page.",
                  20, 42, 760));
    double y = 90;
    for (const auto& c : classes) {
        const auto& info = c.facts.info;
        p.add(object(info.name, 20, y, info.inlets, std::vector<std::string>(info.signalOutlets, "signal"),
                     std::max(textWidth(info.name), 30.0 * info.inlets)));
        p.add(comment(c.description.digest, 200, y, 560));
        y += 40;
    }
    return p.json(y);
}

}  // namespace docgen
