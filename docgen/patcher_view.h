// A Max patcher as the host draws it: each view (the patcher's window, or
// each of its tabs) with its boxes at their rectangles, their text at the
// patch's font size, and the patch cords between the boxes' inlets and
// outlets. Used to lay the help patches out, to draw them to PNG, and to find
// what a person would call a mess: boxes on top of one another, boxes or text
// outside the window, text wider than its box, a cord through a box it does
// not connect.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace plusfx::patcher_view {

struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};

struct Box {
    std::string id, maxclass, text;
    std::vector<std::string> items;  // a umenu's entries
    Rect rect;
    int inlets = 0, outlets = 0;
    double fontSize = 12;
};

struct Cord {
    std::string from, to;
    int outlet = 0, inlet = 0;
};

struct View {
    std::string name;  // "basic", "?", or the file's own name for a patcher without tabs
    double width = 0, height = 0;
    double fontSize = 12;
    std::vector<Box> boxes;
    std::vector<Cord> cords;
    const Box* box(const std::string& id) const;
};

// The text of a box in Arial at the given size (measured with a font of
// Arial's metrics): its width in pixels.
double textWidth(const std::string& text, double fontSize);
// A comment's text broken into the lines the host shows in a box of this width.
std::vector<std::string> wrap(const std::string& text, double width, double fontSize);
// The height of a box that shows this many lines.
double linesHeight(int lines, double fontSize);
// The padding on either side of the text in a box.
constexpr double textInset = 4;

// Where a box's inlet or outlet sits: the host spreads them evenly along its
// top and bottom edges.
double portX(const Box& b, int port, int ports);

// A umenu's entries from the atoms its box saves them as ("items"), where a
// "," atom ends an entry: each entry's atoms joined by spaces.
std::vector<std::string> menuItems(const nlohmann::json& box);

// The views of a patcher: one per tab (a subpatcher shown on a tab), or the
// patcher itself when it has none.
std::vector<View> views(const nlohmann::json& patch);

// Every fault of layout, a sentence each; empty when the view is tidy.
std::vector<std::string> layoutProblems(const View& v);

// Draws a view as the host shows it, boxes, text and cords, into a PNG.
void drawPng(const View& v, const std::filesystem::path& file);

}  // namespace plusfx::patcher_view
