#include "device_view.h"

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace plusfx::device_view {
namespace {

using nlohmann::json;
namespace pv = plusfx::patcher_view;

void putLittle32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out += char((v >> (8 * k)) & 0xFF);
}

std::uint32_t little32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b[at + k]);
    return v;
}

void chunk(std::string& out, const std::string& tag, const std::string& data) {
    out += tag;
    putLittle32(out, std::uint32_t(data.size()));
    out += data;
}

// "%.2f oct" with the value in place of the conversion; units without one
// follow the number. The format is never handed to printf, since a device's
// units are text a file brings.
std::string customText(const std::string& units, double v) {
    const auto at = units.find("%.");
    if (at != std::string::npos && at + 3 < units.size() &&
        std::isdigit(static_cast<unsigned char>(units[at + 2])) && units[at + 3] == 'f') {
        char number[64];
        std::snprintf(number, sizeof number, "%.*f", units[at + 2] - '0', v);
        return units.substr(0, at) + number + units.substr(at + 4);
    }
    char number[64];
    std::snprintf(number, sizeof number, "%.2f", v);
    return units.empty() ? number : std::string(number) + " " + units;
}

const json& valueOf(const json& box) {
    static const json none = json::object();
    const json* v = &none;
    if (box.contains("saved_attribute_attributes") &&
        box["saved_attribute_attributes"].contains("valueof"))
        v = &box["saved_attribute_attributes"]["valueof"];
    return v->is_object() ? *v : none;
}

double number(const json& j, const char* key, double otherwise) {
    if (!j.contains(key)) return otherwise;
    const json& v = j[key].is_array() && !j[key].empty() ? j[key][0] : j[key];
    return v.is_number() ? v.get<double>() : otherwise;
}

std::string text(const json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

bool isControl(const std::string& maxclass) { return maxclass.rfind("live.", 0) == 0; }

// The lines a control shows, each of which must fit across its box (less
// the room its own drawing takes: a menu's arrow).
struct Shown {
    std::vector<std::string> lines;
    double room = 0;  // the width the lines have
};
Shown shown(const json& box, const pv::Rect& r) {
    const std::string maxclass = text(box, "maxclass");
    const json& p = valueOf(box);
    Shown s{{}, r.w - 4};
    if (maxclass == "live.menu") {
        for (const auto& e : p.value("parameter_enum", json::array()))
            if (e.is_string()) s.lines.push_back(e);
        s.room = r.w - 16;
    } else if (maxclass == "live.text") {
        s.lines.push_back(text(box, "text"));
    } else if (maxclass == "live.dial" || maxclass == "live.gain~" || maxclass == "live.numbox") {
        if (maxclass != "live.numbox") s.lines.push_back(text(p, "parameter_shortname"));
        for (const char* key : {"parameter_mmin", "parameter_mmax", "parameter_initial"})
            s.lines.push_back(valueText(p, number(p, key, 0)));
    }
    return s;
}

void grey(cairo_t* cr, double g) { cairo_set_source_rgb(cr, g, g, g); }

void centred(cairo_t* cr, const std::string& t, double cx, double baseline) {
    cairo_move_to(cr, cx - pv::textWidth(t, controlFontSize) / 2, baseline);
    cairo_show_text(cr, t.c_str());
}

void drawDial(cairo_t* cr, const json& box, const pv::Rect& r) {
    const json& p = valueOf(box);
    const double low = number(p, "parameter_mmin", 0), high = number(p, "parameter_mmax", 1),
                 v = number(p, "parameter_initial", low);
    const double cx = r.x + r.w / 2, cy = r.y + r.h / 2, radius = 10;
    const double start = 0.75 * M_PI, span = 1.5 * M_PI;
    // Where the value sits on the dial's travel, through its taper.
    const double at =
        high > low ? std::pow((v - low) / (high - low), 1 / number(p, "parameter_exponent", 1)) : 0;
    cairo_set_line_width(cr, 3);
    grey(cr, 0.55);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, radius, start, start + span);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 1.0, 0.66, 0.2);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, radius, start, start + span * at);
    cairo_stroke(cr);
    grey(cr, 0.1);
    centred(cr, text(p, "parameter_shortname"), cx, r.y + controlFontSize);
    centred(cr, valueText(p, v), cx, r.y + r.h - 2);
}

void drawMenu(cairo_t* cr, const json& box, const pv::Rect& r) {
    const json& p = valueOf(box);
    grey(cr, 0.68);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_fill(cr);
    grey(cr, 0.1);
    cairo_move_to(cr, r.x + 3, r.y + r.h - 4);
    cairo_show_text(cr, valueText(p, number(p, "parameter_initial", 0)).c_str());
    cairo_move_to(cr, r.x + r.w - 11, r.y + 5);  // the arrow
    cairo_line_to(cr, r.x + r.w - 3, r.y + 5);
    cairo_line_to(cr, r.x + r.w - 7, r.y + r.h - 5);
    cairo_fill(cr);
}

void drawButton(cairo_t* cr, const json& box, const pv::Rect& r) {
    cairo_set_line_width(cr, 1);
    grey(cr, 0.68);
    cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1);
    cairo_fill_preserve(cr);
    grey(cr, 0.3);
    cairo_stroke(cr);
    grey(cr, 0.1);
    centred(cr, text(box, "text"), r.x + r.w / 2, r.y + r.h - 4);
}

void drawGain(cairo_t* cr, const json& box, const pv::Rect& r) {
    const json& p = valueOf(box);
    grey(cr, 0.1);
    centred(cr, text(p, "parameter_shortname"), r.x + r.w / 2, r.y + controlFontSize);
    grey(cr, 0.35);
    cairo_rectangle(cr, r.x + r.w / 2 - 7, r.y + 16, 5, r.h - 34);
    cairo_rectangle(cr, r.x + r.w / 2 + 2, r.y + 16, 5, r.h - 34);
    cairo_fill(cr);
    grey(cr, 0.1);
    centred(cr, valueText(p, number(p, "parameter_initial", 0)), r.x + r.w / 2, r.y + r.h - 4);
}

void drawBox(cairo_t* cr, const json& box, const pv::Box& b) {
    const pv::Rect& r = b.rect;
    if (b.maxclass == "live.dial") return drawDial(cr, box, r);
    if (b.maxclass == "live.menu") return drawMenu(cr, box, r);
    if (b.maxclass == "live.text") return drawButton(cr, box, r);
    if (b.maxclass == "live.gain~") return drawGain(cr, box, r);
    if (b.maxclass == "live.toggle") {
        grey(cr, 0.68);
        cairo_rectangle(cr, r.x, r.y, r.w, r.h);
        cairo_fill(cr);
        grey(cr, 0.3);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, r.x + 0.5, r.y + 0.5, r.w - 1, r.h - 1);
        cairo_stroke(cr);
        return;
    }
    if (b.maxclass == "comment") {
        grey(cr, 0.1);
        double y = r.y + 3 + b.fontSize;
        for (const auto& line : pv::wrap(b.text, r.w, b.fontSize)) {
            cairo_move_to(cr, r.x + pv::textInset, y);
            cairo_show_text(cr, line.c_str());
            y += b.fontSize * 1.15;
        }
    }
}

// The boxes shown in presentation, each with its JSON.
std::vector<std::pair<const json*, pv::Box>> presented(const json& patcher) {
    std::vector<std::pair<const json*, pv::Box>> out;
    const double patchFont = number(patcher, "default_fontsize", controlFontSize);
    if (!patcher.contains("boxes") || !patcher["boxes"].is_array()) return out;
    for (const auto& entry : patcher["boxes"]) {  // by reference: the pointers outlive the loop
        if (!entry.is_object() || !entry.contains("box") || !entry["box"].is_object()) continue;
        const json& b = entry["box"];
        if (number(b, "presentation", 0) != 1 || !b.contains("presentation_rect") ||
            !b["presentation_rect"].is_array() || b["presentation_rect"].size() != 4)
            continue;
        pv::Box box;
        box.id = text(b, "id");
        box.maxclass = text(b, "maxclass");
        if (box.maxclass == "comment") box.text = text(b, "text");
        box.fontSize = number(b, "fontsize", patchFont);
        const json& r = b["presentation_rect"];
        for (const auto& v : r)
            if (!v.is_number())
                throw std::runtime_error(box.id + ": a presentation_rect of non-numbers");
        box.rect = {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
        out.push_back({&b, box});
    }
    return out;
}

}  // namespace

std::string writeAmxd(const std::string& type, const std::string& patcherJson) {
    std::string out;
    chunk(out, "ampf", type);
    chunk(out, "meta", std::string(4, '\0'));
    chunk(out, "ptch", patcherJson + '\0');
    return out;
}

std::optional<std::vector<Chunk>> readAmxd(const std::string& bytes, std::string* error) {
    std::vector<Chunk> chunks;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.size() - at < 8) {
            *error = "a chunk header is cut short at byte " + std::to_string(at);
            return std::nullopt;
        }
        Chunk c{bytes.substr(at, 4), {}};
        for (char ch : c.tag)
            if (ch < 0x20 || ch > 0x7E) {
                *error = "the chunk at byte " + std::to_string(at) + " has no tag";
                return std::nullopt;
            }
        const std::uint32_t length = little32(bytes, at + 4);
        if (length > bytes.size() - at - 8) {
            *error = "the " + c.tag + " chunk claims " + std::to_string(length) +
                     " bytes, more than the file holds";
            return std::nullopt;
        }
        c.data = bytes.substr(at + 8, length);
        chunks.push_back(std::move(c));
        at += 8 + std::size_t(length);
    }
    return chunks;
}

json devicePatcher(const std::vector<Chunk>& chunks) {
    for (const auto& c : chunks)
        if (c.tag == "ptch") {
            std::string text = c.data;
            if (!text.empty() && text.back() == '\0') text.pop_back();
            return json::parse(text, nullptr, false);
        }
    return json(json::value_t::discarded);
}

std::string valueText(const json& p, double v) {
    char t[64];
    if (number(p, "parameter_type", 0) == 2) {
        const json names = p.value("parameter_enum", json::array());
        const double k = std::floor(v);
        return k >= 0 && k < double(names.size()) && names[std::size_t(k)].is_string()
                   ? names[std::size_t(k)].get<std::string>()
                   : "";
    }
    switch (int(number(p, "parameter_unitstyle", 1))) {
        case 0:
            std::snprintf(t, sizeof t, "%.0f", v);
            break;
        case 2:
            std::snprintf(t, sizeof t, "%.2f ms", v);
            break;
        case 4:
            std::snprintf(t, sizeof t, "%.1f dB", v);
            break;
        case 5:
            std::snprintf(t, sizeof t, "%.1f %%", v);
            break;
        case 9:
            return customText(text(p, "parameter_units"), v);
        default:
            std::snprintf(t, sizeof t, "%.2f", v);
    }
    return t;
}

pv::View presentation(const json& patcher) {
    pv::View v;
    v.name = "presentation";
    v.width = number(patcher, "devicewidth", 0);
    v.height = deviceHeight;
    v.fontSize = number(patcher, "default_fontsize", controlFontSize);
    for (auto& [b, box] : presented(patcher)) v.boxes.push_back(box);
    return v;
}

std::vector<std::string> faceProblems(const json& patcher) {
    auto problems = pv::layoutProblems(presentation(patcher));
    for (const auto& [b, box] : presented(patcher)) {
        if (!isControl(box.maxclass)) continue;
        const Shown s = shown(*b, box.rect);
        for (const auto& line : s.lines)
            if (pv::textWidth(line, controlFontSize) > s.room)
                problems.push_back(box.id + " (" + box.maxclass + "): '" + line +
                                   "' is wider than the control");
    }
    return problems;
}

void drawFace(const json& patcher, const std::filesystem::path& png) {
    const pv::View v = presentation(patcher);
    if (v.width <= 0) throw std::runtime_error("the device has no width");
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(std::ceil(v.width)), int(v.height));
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "Arial", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, controlFontSize);
    grey(cr, 0.78);  // Live's device background
    cairo_paint(cr);
    for (const auto& [b, box] : presented(patcher)) drawBox(cr, *b, box);
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, png.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + png.string());
}

}  // namespace plusfx::device_view
