#include "patch_builder.h"
#include "patcher_view.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace plusfx::docgen {

namespace pv = plusfx::patcher_view;

std::string PatchBuilder::add(Json box) {
    const std::string id = "obj-" + std::to_string(++count_);
    Json b{{"id", id}};
    b.update(box);
    boxes_.push_back({{"box", b}});
    return id;
}

void PatchBuilder::connect(const std::string& from, int outlet, const std::string& to, int inlet) {
    lines_.push_back({{"patchline", {{"destination", {to, inlet}}, {"source", {from, outlet}}}}});
}

PatchBuilder::Json& PatchBuilder::box(const std::string& id) {
    for (auto& b : boxes_)
        if (b["box"]["id"] == id) return b["box"];
    throw std::logic_error("no box " + id);
}

double PatchBuilder::width(const std::string& text) const {
    return std::ceil(pv::textWidth(text, fontSize_)) + 2 * pv::textInset + 4;
}

std::string PatchBuilder::object(const std::string& text, double x, double y, int inlets,
                                 const std::vector<std::string>& outletTypes, double minWidth) {
    return add({{"maxclass", "newobj"},
                {"numinlets", inlets},
                {"numoutlets", outletTypes.size()},
                {"outlettype", outletTypes},
                {"patching_rect", {x, y, std::max(minWidth, width(text)), boxHeight_}},
                {"text", text}});
}

std::string PatchBuilder::message(const std::string& text, double x, double y) {
    return add({{"maxclass", "message"},
                {"numinlets", 2},
                {"numoutlets", 1},
                {"outlettype", {""}},
                {"patching_rect", {x, y, std::max(30.0, width(text)), boxHeight_}},
                {"text", text}});
}

std::string PatchBuilder::comment(const std::string& text, double x, double y, double w,
                                  double size, double* height) {
    if (size == 0) size = fontSize_;
    if (w == 0) w = std::ceil(pv::textWidth(text, size)) + 2 * pv::textInset + 4;
    const int lines = int(pv::wrap(text, w, size).size());
    const double h = pv::linesHeight(lines, size);
    if (height) *height = h;
    Json c = {{"maxclass", "comment"}};
    if (size != fontSize_) c["fontsize"] = size;
    if (lines > 1) c["linecount"] = lines;
    c.update(
        Json{{"numinlets", 1}, {"numoutlets", 0}, {"patching_rect", {x, y, w, h}}, {"text", text}});
    return add(c);
}

PatchBuilder::Json PatchBuilder::patcher(double width, double height, double grid) const {
    Json p;
    p["fileversion"] = 1;
    p["appversion"] = {
        {"major", 8}, {"minor", 6}, {"revision", 0}, {"architecture", "x64"}, {"modernui", 1}};
    p["classnamespace"] = "box";
    p["rect"] = {100.0, 100.0, width, height};
    p["default_fontsize"] = fontSize_;
    p["default_fontface"] = 0;
    p["default_fontname"] = "Arial";
    p["gridsize"] = {grid, grid};
    p["boxes"] = boxes_;
    p["lines"] = lines_;
    return p;
}

std::string PatchBuilder::gain(double x, double y, const std::string& longname,
                               const std::string& shortname, double initial) {
    return add({{"maxclass", "live.gain~"},
                {"numinlets", 2},
                {"numoutlets", 5},
                {"outlettype", {"signal", "signal", "", "float", "list"}},
                {"parameter_enable", 1},
                {"patching_rect", {x, y, 48.0, 136.0}},
                {"saved_attribute_attributes",
                 {{"valueof",
                   {{"parameter_longname", longname},
                    {"parameter_shortname", shortname},
                    {"parameter_type", 0},
                    {"parameter_mmin", -70.0},
                    {"parameter_mmax", 6.0},
                    {"parameter_unitstyle", 4},
                    {"parameter_initial", {initial}},
                    {"parameter_initial_enable", 1}}}}},
                {"varname", longname}});
}

}  // namespace plusfx::docgen
