// Drawing a measured figure with PLplot and its cairo devices (pngcairo,
// svgcairo, pdfcairo): axes, ticks, grid, labels, legends, bars, images with
// their colour bar. PLplot keeps global state, so one figure is drawn at a
// time; the command draws one per run.
#include "plot_figure.h"

#include "actions.h"
#include "staged.h"

#include <plplot/plplot.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace plusfx::command::plot {

namespace {

namespace fs = std::filesystem;

// Colour map 0: 0 the background, 1 axes and text, 2 the grid, then the
// series colours by role.
constexpr int textColour = 1, gridColour = 2;
constexpr std::array<std::array<int, 3>, 10> palette{{
    {255, 255, 255},  // background
    {30, 30, 30},  // axes and text
    {215, 215, 215},  // grid
    {140, 140, 140},  // input
    {0, 94, 184},  // output
    {220, 100, 0},  // second
    {0, 150, 80},  // third
    {170, 40, 150},  // fourth
    {120, 120, 120},  // reference lines
    {200, 30, 30},  // marks
}};

int colourIndex(Colour c) { return 3 + static_cast<int>(c); }

const char* deviceFor(const fs::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".png") return "pngcairo";
    if (ext == ".svg") return "svgcairo";
    if (ext == ".pdf") return "pdfcairo";
    throw Failure("the picture " + file.string() + " needs the extension .png, .svg or .pdf");
}

// PLplot reads '#' as the start of an escape sequence.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '#') out += '#';
    }
    return out;
}

// Ticks on a log axis read as plain numbers: 20, 100, 1k, 10k.
void logLabel(PLINT, PLFLT value, char* label, PLINT length, PLPointer) {
    const double v = std::pow(10.0, value);
    if (v >= 1000)
        std::snprintf(label, static_cast<std::size_t>(length), "%gk", v / 1000);
    else
        std::snprintf(label, static_cast<std::size_t>(length), "%g", v);
}

double axisValue(const Axis& a, double v) { return a.log ? std::log10(v) : v; }

// v held within [lo, hi]; what is not a number goes to lo.
double within(double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

// Perceptual colour ramp from dark blue through magenta to pale yellow.
void imageColours() {
    const PLFLT at[] = {0.0, 0.25, 0.5, 0.75, 1.0};
    const PLFLT r[] = {0.0, 0.23, 0.73, 0.98, 0.99};
    const PLFLT g[] = {0.0, 0.04, 0.21, 0.55, 1.0};
    const PLFLT b[] = {0.02, 0.44, 0.33, 0.04, 0.64};
    plscmap1n(256);
    plscmap1l(1, 5, at, r, g, b, nullptr);
}

void drawImage(const Panel& p, const Image& im) {
    const auto nx = static_cast<PLINT>(im.columns.size()), ny = static_cast<PLINT>(im.rows.size());
    if (nx < 2 || ny < 2) return;
    std::vector<PLFLT*> columns(im.columns.size());
    std::vector<double> z = im.z;
    for (auto& v : z) v = within(v, im.zMin, im.zMax);  // below the scale: its darkest colour
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = z.data() + i * im.rows.size();
    const double dx = (im.columns.back() - im.columns.front()) / (nx - 1);
    const double y0 = axisValue(p.y, im.rows.front()), y1 = axisValue(p.y, im.rows.back());
    const double dy = (y1 - y0) / (ny - 1);
    const double left = im.columns.front() - dx / 2, right = im.columns.back() + dx / 2;
    const double bottom = y0 - dy / 2, top = y1 + dy / 2;
    // Only the part inside the panel is drawn.
    plimage(columns.data(), nx, ny, left, right, bottom, top, im.zMin, im.zMax,
            std::max(left, axisValue(p.x, p.x.min)), std::min(right, axisValue(p.x, p.x.max)),
            std::max(bottom, axisValue(p.y, p.y.min)), std::min(top, axisValue(p.y, p.y.max)));
}

void colourBar(const Image& im) {
    PLFLT width, height;
    const PLINT labelOpts[] = {PL_COLORBAR_LABEL_RIGHT};
    const std::string label = escaped(im.zLabel);
    const char* labels[] = {label.c_str()};
    const char* axisOpts[] = {"bcvtm"};
    const PLFLT ticks[] = {0.0};
    const PLINT subTicks[] = {0};
    const PLINT counts[] = {2};
    PLFLT range[] = {im.zMin, im.zMax};
    const PLFLT* values[] = {range};
    plcol0(textColour);
    plcolorbar(&width, &height, PL_COLORBAR_IMAGE | PL_COLORBAR_BOUNDING_BOX,
               PL_POSITION_RIGHT | PL_POSITION_OUTSIDE, 0.02, 0.0, 0.03, 0.9, 0, textColour, 1, 0,
               0, 0, 0, 1, labelOpts, labels, 1, axisOpts, ticks, subTicks, counts, values);
}

void drawSeries(const Panel& p, const Series& s) {
    const auto n = static_cast<PLINT>(std::min(s.x.size(), s.y.size()));
    if (n == 0) return;
    std::vector<double> x(s.x.begin(), s.x.begin() + n), y(s.y.begin(), s.y.begin() + n);
    // Points beyond the panel are drawn at its edge.
    for (auto& v : x)
        v = within(axisValue(p.x, v), axisValue(p.x, p.x.min), axisValue(p.x, p.x.max));
    for (auto& v : y)
        v = within(axisValue(p.y, v), axisValue(p.y, p.y.min), axisValue(p.y, p.y.max));
    plcol0(colourIndex(s.colour));
    switch (s.style) {
        case Series::Style::Line:
        case Series::Style::Dashed: {
            const PLINT mark = 4000, space = 2500;
            plwidth(s.style == Series::Style::Line ? 2.0 : 1.5);
            if (s.style == Series::Style::Dashed) plstyl(1, &mark, &space);
            plline(n, x.data(), y.data());
            plstyl(0, nullptr, nullptr);
            break;
        }
        case Series::Style::Dots:
            plssym(0.0, 0.35);
            plpoin(n, x.data(), y.data(), 17);
            break;
        case Series::Style::Bars: {
            // Bars stand on the bottom of the panel, 0.7 of the spacing wide.
            const double base = axisValue(p.y, p.y.min);
            const double half = n > 1 ? 0.35 * (x[1] - x[0]) : 0.35;
            plschr(0.0, 0.7);
            for (PLINT i = 0; i < n; ++i) {
                const double top = y[i];
                PLFLT bx[] = {x[i] - half, x[i] - half, x[i] + half, x[i] + half};
                PLFLT by[] = {base, top, top, base};
                plcol0(colourIndex(s.colour));
                plfill(4, bx, by);
                char value[32];
                std::snprintf(value, sizeof value, s.y[i] < p.y.min ? "< %.0f" : "%.2f",
                              s.y[i] < p.y.min ? p.y.min : s.y[i]);
                plcol0(textColour);
                plptex(x[i], top + 0.015 * (axisValue(p.y, p.y.max) - base), 1, 0, 0.5, value);
            }
            plschr(0.0, 1.0);
            break;
        }
    }
    plwidth(1.0);
}

void drawMark(const Panel& p, const Mark& m, int row) {
    const double x0 = axisValue(p.x, p.x.min), x1 = axisValue(p.x, p.x.max);
    const double y0 = axisValue(p.y, p.y.min), y1 = axisValue(p.y, p.y.max);
    const PLINT mark = 2000, space = 1500;
    plcol0(colourIndex(Colour::Mark));
    plstyl(1, &mark, &space);
    plschr(0.0, 0.75);
    if (m.vertical) {
        // Labels of marks close together go on rows of their own.
        const double x = axisValue(p.x, m.at);
        pljoin(x, y0, x, y1);
        plptex(x + 0.006 * (x1 - x0), y1 - (0.05 + 0.055 * row) * (y1 - y0), 1, 0, 0,
               escaped(m.label).c_str());
    } else {
        const double y = axisValue(p.y, m.at);
        pljoin(x0, y, x1, y);
        plptex(x1 - 0.01 * (x1 - x0), y + 0.015 * (y1 - y0), 1, 0, 1, escaped(m.label).c_str());
    }
    plschr(0.0, 1.0);
    plstyl(0, nullptr, nullptr);
}

void legend(const Panel& p) {
    std::vector<PLINT> opts, textColours, lineColours, lineStyles, symbolColours, symbolNumbers;
    std::vector<PLFLT> lineWidths, symbolScales;
    std::vector<std::string> texts;
    std::vector<const char*> symbols;
    for (const auto& s : p.series) {
        if (s.label.empty()) continue;
        const bool dots = s.style == Series::Style::Dots;
        opts.push_back(s.style == Series::Style::Bars ? PL_LEGEND_COLOR_BOX
                       : dots                         ? PL_LEGEND_SYMBOL
                                                      : PL_LEGEND_LINE);
        textColours.push_back(textColour);
        lineColours.push_back(colourIndex(s.colour));
        lineStyles.push_back(s.style == Series::Style::Dashed ? 2 : 1);
        lineWidths.push_back(2.0);
        symbolColours.push_back(colourIndex(s.colour));
        symbolScales.push_back(1.0);
        symbolNumbers.push_back(3);
        symbols.push_back("#(728)");
        texts.push_back(escaped(s.label));
    }
    if (texts.empty()) return;
    std::vector<const char*> text;
    for (const auto& t : texts) text.push_back(t.c_str());
    std::vector<PLINT> boxColours = lineColours, boxPatterns(texts.size(), 0);
    std::vector<PLFLT> boxScales(texts.size(), 0.8), boxWidths(texts.size(), 1.0);
    PLFLT width, height;
    plschr(0.0, 0.8);
    const auto n = static_cast<PLINT>(texts.size());
    const PLINT corner =
        PL_POSITION_INSIDE |
        (p.legend == Panel::Corner::TopLeft    ? PL_POSITION_TOP | PL_POSITION_LEFT
         : p.legend == Panel::Corner::TopRight ? PL_POSITION_TOP | PL_POSITION_RIGHT
                                               : PL_POSITION_BOTTOM | PL_POSITION_RIGHT);
    pllegend(&width, &height, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX, corner, 0.02,
             p.legend == Panel::Corner::BottomRight ? 0.1 : 0.02, 0.08, 0, textColour, 1, n, 1, n,
             opts.data(), 1.0, 1.0, 1.8, 0.0, textColours.data(), text.data(), boxColours.data(),
             boxPatterns.data(), boxScales.data(), boxWidths.data(), lineColours.data(),
             lineStyles.data(), lineWidths.data(), symbolColours.data(), symbolScales.data(),
             symbolNumbers.data(), symbols.data());
    plschr(0.0, 1.0);
}

// The panel goes in the box (fractions of the page); a square panel is
// centred in it.
void drawPanel(const Panel& p, double left, double right, double bottom, double top,
               double aspect) {
    if (p.square) {
        const double side = std::min((right - left) * aspect, top - bottom);  // in page heights
        const double middle = (left + right) / 2, centre = (bottom + top) / 2;
        left = middle - side / aspect / 2, right = middle + side / aspect / 2;
        bottom = centre - side / 2, top = centre + side / 2;
    }
    plvpor(left, right, bottom, top);
    plwind(axisValue(p.x, p.x.min), axisValue(p.x, p.x.max), axisValue(p.y, p.y.min),
           axisValue(p.y, p.y.max));
    for (const auto& im : p.images) {
        drawImage(p, im);
        colourBar(im);
    }
    const std::string xs = p.x.log ? "l" : "", ys = p.y.log ? "l" : "";
    if (p.images.empty()) {
        plcol0(gridColour);
        plbox(("g" + xs).c_str(), 0, 0, ("g" + ys).c_str(), 0, 0);
    }
    plcol0(textColour);
    plbox(("bcnst" + xs + (p.x.log ? "o" : "")).c_str(), p.x.tick, p.x.tick > 0 ? 1 : 0,
          ("bcnstv" + ys + (p.y.log ? "o" : "")).c_str(), p.y.tick, p.y.tick > 0 ? 1 : 0);
    int row = 0;
    for (const auto& m : p.marks) drawMark(p, m, m.vertical ? row++ : 0);
    for (const auto& s : p.series) drawSeries(p, s);
    plcol0(textColour);
    pllab(escaped(p.x.label).c_str(), escaped(p.y.label).c_str(), escaped(p.heading).c_str());
    plschr(0.0, 0.75);
    plcol0(p.images.empty() ? textColour : 0);  // on an image: in the background colour
    double line = 1.5;
    for (const auto& note : p.notes) {
        plmtex("b", -line, 0.98, 1.0, escaped(note).c_str());
        line += 1.3;
    }
    plschr(0.0, 1.0);
    legend(p);
}

// PLplot's complaint about a call it did not carry out, if any.
std::string complaint;

void onPlplotAbort(const char* message) {
    if (complaint.empty()) complaint = message;
}

// A fatal PLplot error would end the process: the temporary files go first.
int onPlplotExit(const char* message) {
    removeStagedFiles();
    std::fprintf(stderr, "plusfx: the plotting library failed: %s\n", message);
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

void draw(const Figure& figure, Staged& file, int width, int height) {
    const char* device = deviceFor(file.path());
    plsexit(onPlplotExit);
    plsabort(onPlplotAbort);
    complaint.clear();
    plsdev(device);
    // The library writes through a stream whose every write is checked (it
    // reports none of its own write errors).
    plsfile(file.stream());
    plspage(0, 0, width, height, 0, 0);
    for (std::size_t k = 0; k < palette.size(); ++k)
        plscol0(static_cast<PLINT>(k), palette[k][0], palette[k][1], palette[k][2]);
    imageColours();
    plinit();
    pladv(0);
    // Custom tick labels for the log axes only: the "o" box option asks for them.
    plslabelfunc(logLabel, nullptr);

    plvpor(0, 1, 0, 1);
    plwind(0, 1, 0, 1);
    plcol0(textColour);
    const double titleScale = figure.title.size() > 90 ? 0.8 : 1.0;
    plschr(0.0, titleScale * 1.1);
    plmtex("t", -1.5, 0.5, 0.5, escaped(figure.title).c_str());
    plschr(0.0, 1.0);

    const auto count = static_cast<double>(std::max<std::size_t>(1, figure.panels.size()));
    const bool image = std::any_of(figure.panels.begin(), figure.panels.end(),
                                   [](const Panel& p) { return !p.images.empty(); });
    const double right = image ? 0.86 : 0.96;
    const double aspect = static_cast<double>(width) / height;
    for (std::size_t k = 0; k < figure.panels.size(); ++k) {
        if (figure.stacked) {
            constexpr double gap = 0.14;
            const double h = (0.71 - gap * (count - 1)) / count;
            const double top = 0.85 - (h + gap) * static_cast<double>(k);
            drawPanel(figure.panels[k], 0.11, right, top - h, top, aspect);
        } else {
            constexpr double gap = 0.12;
            const double w = (right - 0.11 - gap * (count - 1)) / count;
            const double left = 0.11 + (w + gap) * static_cast<double>(k);
            drawPanel(figure.panels[k], left, left + w, 0.12, 0.84, aspect);
        }
    }
    plend();
    if (!complaint.empty()) throw Failure("the plotting library failed: " + complaint);
}

void writeTable(const Table& table, Staged& file) {
    std::string text;
    for (std::size_t k = 0; k < table.header.size(); ++k)
        text.append(k ? "," : "").append(table.header[k]);
    text += '\n';
    char number[40];
    for (const auto& row : table.rows) {
        for (std::size_t k = 0; k < row.size(); ++k) {
            std::snprintf(number, sizeof number, "%.9g", row[k]);
            text.append(k ? "," : "").append(number);
        }
        text += '\n';
    }
    file.write(text);
}

}  // namespace plusfx::command::plot
