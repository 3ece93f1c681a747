#include "patcher_view.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace plusfx::patcher_view {
namespace {

using nlohmann::json;

// One drawing context for measuring, in the sans-serif face that the host's
// Arial is matched with here (Liberation Sans has Arial's metrics).
cairo_t* measurer() {
    static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    static cairo_t* cr = [] {
        cairo_t* c = cairo_create(surface);
        cairo_select_font_face(c, "Arial", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        return c;
    }();
    return cr;
}

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

Box readBox(const json& b, double patchFontSize) {
    Box box;
    box.id = b.value("id", "");
    box.maxclass = b.value("maxclass", "");
    box.text = b.value("text", "");
    box.inlets = b.value("numinlets", 0);
    box.outlets = b.value("numoutlets", 0);
    box.fontSize = b.value("fontsize", patchFontSize);
    box.items = menuItems(b);
    if (b.contains("patching_rect") && b["patching_rect"].size() == 4) {
        const auto& r = b["patching_rect"];
        box.rect = {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
    }
    return box;
}

View readView(const json& p, const std::string& name) {
    View v;
    v.name = name;
    if (p.contains("rect") && p["rect"].size() == 4) {
        v.width = p["rect"][2].get<double>();
        v.height = p["rect"][3].get<double>();
    }
    v.fontSize = p.value("default_fontsize", 12.0);
    for (const auto& b : p.value("boxes", json::array()))
        if (b.contains("box")) v.boxes.push_back(readBox(b["box"], v.fontSize));
    for (const auto& l : p.value("lines", json::array())) {
        if (!l.contains("patchline")) continue;
        const auto& pl = l["patchline"];
        v.cords.push_back(
            {pl["source"][0], pl["destination"][0], pl["source"][1], pl["destination"][1]});
    }
    return v;
}

bool overlaps(const Rect& a, const Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Whether the segment from p to q passes through the inside of r.
bool crosses(double px, double py, double qx, double qy, Rect r) {
    r = {r.x + 1, r.y + 1, r.w - 2, r.h - 2};
    double t0 = 0, t1 = 1;
    const double dx = qx - px, dy = qy - py;
    const double p[] = {-dx, dx, -dy, dy};
    const double q[] = {px - r.x, r.x + r.w - px, py - r.y, r.y + r.h - py};
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0) {
            if (q[k] < 0) return false;
            continue;
        }
        const double t = q[k] / p[k];
        if (p[k] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
    }
    return t0 < t1;
}

// A comment, and a message box of two lines or more, wrap their text at the
// box's width.
bool wraps(const Box& b) {
    return b.maxclass == "comment" ||
           (b.maxclass == "message" && b.rect.h >= linesHeight(2, b.fontSize));
}

void textProblems(const Box& b, std::vector<std::string>& out) {
    const std::string who = b.id + " ('" + b.text.substr(0, 30) + "')";
    const double room = b.rect.w - 2 * textInset;
    if (wraps(b)) {
        const auto lines = wrap(b.text, b.rect.w, b.fontSize);
        for (const auto& l : lines)
            if (textWidth(l, b.fontSize) > room)
                out.push_back(who + ": a word is wider than its box");
        if (linesHeight(int(lines.size()), b.fontSize) > b.rect.h + 0.5)
            out.push_back(who + ": its text runs below its box");
    } else if ((b.maxclass == "newobj" || b.maxclass == "message") &&
               textWidth(b.text, b.fontSize) > room) {
        out.push_back(who + ": its text is wider than its box");
    }
}

void setColour(cairo_t* cr, double grey) { cairo_set_source_rgb(cr, grey, grey, grey); }

void drawText(cairo_t* cr, const Box& b) {
    cairo_set_font_size(cr, b.fontSize);
    setColour(cr, 0.1);
    const auto lines = wraps(b) ? wrap(b.text, b.rect.w, b.fontSize) : std::vector{b.text};
    double y = b.rect.y + 3 + b.fontSize;
    for (const auto& l : lines) {
        cairo_move_to(cr, b.rect.x + textInset, y);
        cairo_show_text(cr, l.c_str());
        y += b.fontSize * 1.15;
    }
}

void drawPorts(cairo_t* cr, const Box& b) {
    setColour(cr, 0.35);
    for (int k = 0; k < b.inlets; ++k) cairo_rectangle(cr, portX(b, k, b.inlets), b.rect.y, 7, 2.5);
    for (int k = 0; k < b.outlets; ++k)
        cairo_rectangle(cr, portX(b, k, b.outlets), b.rect.y + b.rect.h - 2.5, 7, 2.5);
    cairo_fill(cr);
}

// Whether a loadbang is wired into the box.
bool loadBanged(const View& v, const Box& b) {
    for (const auto& c : v.cords)
        if (const Box* from = c.to == b.id ? v.box(c.from) : nullptr;
            from && from->text == "loadbang")
            return true;
    return false;
}

// The value a number box or toggle shows once the patch is loaded: the one
// the loadmess (or the loadbang's message) wired into it gives, or nothing.
std::string loadedValue(const View& v, const Box& b) {
    for (const auto& c : v.cords) {
        const Box* from = c.to == b.id ? v.box(c.from) : nullptr;
        const auto w = from ? wordsOf(from->text) : std::vector<std::string>{};
        if (w.size() == 2 && w[0] == "loadmess") return w[1];
        if (w.size() == 1 && from->maxclass == "message" && loadBanged(v, *from)) return w[0];
    }
    return "";
}

// A float box shows a whole number with its point ("-40."), an int box without.
std::string shownNumber(const Box& b, std::string value) {
    if (value.empty()) value = "0";
    if (b.maxclass == "flonum" && value.find('.') == std::string::npos) value += ".";
    return "> " + value;
}

// A umenu: the entry it shows (the one of the loaded index), cut at the
// arrow that opens it.
void drawMenu(cairo_t* cr, const Box& b, const std::string& loaded) {
    const Rect& r = b.rect;
    const auto index = loaded.empty() ? 0 : std::atoi(loaded.c_str());
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w - 16, r.h);
    cairo_clip(cr);
    Box shown = b;
    shown.text = index >= 0 && index < int(b.items.size()) ? b.items[index] : "";
    drawText(cr, shown);
    cairo_restore(cr);
    setColour(cr, 0.3);
    cairo_move_to(cr, r.x + r.w - 13, r.y + r.h / 2 - 3);
    cairo_line_to(cr, r.x + r.w - 5, r.y + r.h / 2 - 3);
    cairo_line_to(cr, r.x + r.w - 9, r.y + r.h / 2 + 3);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void drawBox(cairo_t* cr, const Box& b, const std::string& loaded) {
    const Rect& r = b.rect;
    if (b.maxclass == "comment") return drawText(cr, b);
    const double fill = b.maxclass == "message" ? 0.82 : b.maxclass == "newobj" ? 0.93 : 0.97;
    cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1);
    setColour(cr, fill);
    cairo_fill_preserve(cr);
    setColour(cr, 0.45);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    if (b.maxclass == "newobj" || b.maxclass == "message") drawText(cr, b);
    if (b.maxclass == "flonum" || b.maxclass == "number") {
        Box shown = b;
        shown.text = shownNumber(b, loaded);
        drawText(cr, shown);
    }
    if (b.maxclass == "umenu") drawMenu(cr, b, loaded);
    if (b.maxclass == "toggle" && !loaded.empty() && loaded != "0") {  // the cross of "on"
        setColour(cr, 0.2);
        cairo_move_to(cr, r.x + 5, r.y + 5);
        cairo_line_to(cr, r.x + r.w - 5, r.y + r.h - 5);
        cairo_move_to(cr, r.x + r.w - 5, r.y + 5);
        cairo_line_to(cr, r.x + 5, r.y + r.h - 5);
        cairo_stroke(cr);
    }
    if (b.maxclass == "ezdac~") {  // the loudspeaker
        setColour(cr, 0.3);
        cairo_arc(cr, r.x + r.w / 2, r.y + r.h / 2, r.w / 3, 0, 2 * M_PI);
        cairo_stroke(cr);
    }
    if (b.maxclass == "live.gain~") {  // the level slider
        setColour(cr, 0.55);
        cairo_rectangle(cr, r.x + r.w / 2 - 4, r.y + 8, 8, r.h - 30);
        cairo_fill(cr);
    }
    drawPorts(cr, b);
}

}  // namespace

const Box* View::box(const std::string& id) const {
    for (const auto& b : boxes)
        if (b.id == id) return &b;
    return nullptr;
}

double textWidth(const std::string& text, double fontSize) {
    cairo_t* cr = measurer();
    cairo_set_font_size(cr, fontSize);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    return e.x_advance;
}

std::vector<std::string> wrap(const std::string& text, double width, double fontSize) {
    std::vector<std::string> lines;
    std::string line;
    for (const auto& w : wordsOf(text)) {
        const std::string longer = line.empty() ? w : line + " " + w;
        if (!line.empty() && textWidth(longer, fontSize) > width - 2 * textInset) {
            lines.push_back(line);
            line = w;
        } else {
            line = longer;
        }
    }
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> menuItems(const json& box) {
    std::vector<std::string> items;
    if (box.value("maxclass", "") != "umenu" || !box.contains("items") || !box["items"].is_array())
        return items;
    std::string entry;
    bool open = false;
    for (const auto& atom : box["items"]) {
        const std::string word = atom.is_string() ? atom.get<std::string>() : atom.dump();
        if (word == ",") {
            items.push_back(entry);
            entry.clear();
            open = false;
            continue;
        }
        entry += (open ? " " : "") + word;
        open = true;
    }
    if (open) items.push_back(entry);
    return items;
}

double linesHeight(int lines, double fontSize) { return std::ceil(6 + lines * fontSize * 1.15); }

double portX(const Box& b, int port, int ports) {
    if (ports <= 1) return b.rect.x;
    return b.rect.x + port * (b.rect.w - 7) / (ports - 1);
}

std::vector<View> views(const json& patch) {
    const json& root = patch.at("patcher");
    std::vector<View> tabs;
    for (const auto& b : root.value("boxes", json::array())) {
        const json& box = b.value("box", json::object());
        if (box.contains("patcher") && box["patcher"].value("showontab", 0) == 1) {
            std::string name = box.value("text", "");
            if (name.rfind("p ", 0) == 0) name = name.substr(2);
            tabs.push_back(readView(box["patcher"], name));
        }
    }
    if (tabs.empty()) tabs.push_back(readView(root, ""));
    return tabs;
}

std::vector<std::string> layoutProblems(const View& v) {
    std::vector<std::string> out;
    const std::string tab = v.name.empty() ? "" : "tab '" + v.name + "': ";
    for (std::size_t i = 0; i < v.boxes.size(); ++i) {
        const Box& b = v.boxes[i];
        const Rect& r = b.rect;
        if (r.x < 0 || r.y < 0 || r.x + r.w > v.width || r.y + r.h > v.height)
            out.push_back(tab + b.id + " lies outside the window");
        for (std::size_t j = i + 1; j < v.boxes.size(); ++j)
            if (overlaps(r, v.boxes[j].rect))
                out.push_back(tab + b.id + " and " + v.boxes[j].id + " overlap");
        std::vector<std::string> text;
        textProblems(b, text);
        for (auto& t : text) out.push_back(tab + t);
    }
    for (const auto& c : v.cords) {
        const Box *from = v.box(c.from), *to = v.box(c.to);
        if (!from || !to) continue;
        const double px = portX(*from, c.outlet, from->outlets) + 3,
                     py = from->rect.y + from->rect.h;
        const double qx = portX(*to, c.inlet, to->inlets) + 3, qy = to->rect.y;
        for (const auto& b : v.boxes)
            if (&b != from && &b != to && crosses(px, py, qx, qy, b.rect))
                out.push_back(tab + "the cord from " + c.from + " to " + c.to + " crosses " + b.id);
    }
    return out;
}

void drawPng(const View& v, const std::filesystem::path& file) {
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, int(std::ceil(v.width)), int(std::ceil(v.height)));
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "Arial", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    setColour(cr, 0.99);
    cairo_paint(cr);
    cairo_set_line_width(cr, 1.5);
    for (const auto& c : v.cords) {
        const Box *from = v.box(c.from), *to = v.box(c.to);
        if (!from || !to) continue;
        setColour(cr, 0.25);
        cairo_move_to(cr, portX(*from, c.outlet, from->outlets) + 3.5, from->rect.y + from->rect.h);
        cairo_line_to(cr, portX(*to, c.inlet, to->inlets) + 3.5, to->rect.y);
        cairo_stroke(cr);
    }
    for (const auto& b : v.boxes) drawBox(cr, b, loadedValue(v, b));
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace plusfx::patcher_view

#if defined(__SANITIZE_ADDRESS__)
// The font libraries under cairo keep caches for the life of the process,
// which the leak checker of a sanitizer build would report at exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libcairo.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
