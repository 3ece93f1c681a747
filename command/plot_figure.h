// A picture as `plusfx plot` measures it: panels of lines, dots, bars and
// images with their axes and marks, and the table of numbers behind them.
// The measuring side fills it; the drawing side turns it into a PNG, SVG or
// PDF file, and the table is what --data writes.
#pragma once

#include "staged.h"

#include <filesystem>
#include <string>
#include <vector>

namespace plusfx::command::plot {

// Colours by role; the drawing side owns the palette.
enum class Colour { Input, Output, Second, Third, Fourth, Reference, Mark };

struct Series {
    enum class Style { Line, Dashed, Dots, Bars };
    std::string label;  // in the legend; empty: not listed
    Style style = Style::Line;
    Colour colour = Colour::Output;
    std::vector<double> x, y;  // axis values (log axes take the plain values)
};

// A straight line across the panel at one axis value, labelled beside it.
struct Mark {
    bool vertical = true;  // at an x value (else at a y value)
    double at = 0;
    std::string label;
};

// Values on a regular grid, drawn in colour: column i spans time x0 + i*dx,
// row j is centred at rows[j] (ascending); z[i * rows.size() + j] in dB.
struct Image {
    std::vector<double> columns, rows, z;
    double zMin = -100, zMax = 0;
    std::string zLabel;
};

struct Axis {
    std::string label;
    double min = 0, max = 1;
    bool log = false;
    double tick = 0;  // major tick spacing; 0: chosen by the library
};

struct Panel {
    std::string heading;  // above the panel
    Axis x, y;
    bool square = false;  // equal scales on both axes
    std::vector<Series> series;
    std::vector<Mark> marks;
    std::vector<Image> images;  // at most one
    std::vector<std::string> notes;  // lines of text in the bottom right corner
    enum class Corner { TopLeft, TopRight, BottomRight } legend = Corner::TopLeft;
};

// The numbers behind the picture: one header row, then rows of values.
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<double>> rows;
};

struct Figure {
    std::string title;
    std::vector<Panel> panels;  // side by side (one or two), or stacked when `stacked`
    bool stacked = false;
    Table table;
};

// Draws the figure into the staged file, whose extension (.png, .svg, .pdf)
// picks the type, at width x height pixels (points for SVG and PDF).
void draw(const Figure& figure, Staged& file, int width, int height);

// Writes the table as CSV into the staged file.
void writeTable(const Table& table, Staged& file);

}  // namespace plusfx::command::plot
