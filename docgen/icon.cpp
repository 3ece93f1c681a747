// The package's icon (500 x 500, as Max's package manager shows it): the
// transfer curve of +polyshape~ with a few harmonics raised, measured by
// running a ramp through the class in the stand-in host, drawn on a dark
// rounded square with the package's name.
#include "documents.h"

#include <cairo.h>

#include <cmath>
#include <stdexcept>

namespace plusfx::docgen {
namespace {

constexpr int iconSize = 500;
constexpr long rampLength = 512;

// The class's output for a ramp from -1 to 1, after the messages.
std::vector<double> transfer(const std::string& className,
                             const std::vector<std::pair<std::string, double>>& settings) {
    std::string error;
    auto x = standin::Instance::create(className, &error);
    if (!x || !x->dsp(standin::Chain::Bits64, 48000, rampLength))
        throw std::runtime_error(className + ": " + error);
    for (const auto& [name, value] : settings) x->message(name, value);
    std::vector<double> in(rampLength), out(rampLength);
    for (long n = 0; n < rampLength; ++n) in[n] = -1 + 2.0 * double(n) / double(rampLength - 1);
    const double* ins[] = {in.data()};
    double* outs[] = {out.data()};
    x->perform(ins, outs, rampLength);
    standin::takeConsole();
    return out;
}

void roundedSquare(cairo_t* cr, double inset, double radius) {
    const double a = inset, b = iconSize - inset;
    cairo_new_sub_path(cr);
    cairo_arc(cr, b - radius, a + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, b - radius, b - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, a + radius, b - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, a + radius, a + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

void drawIcon(const std::filesystem::path& file) {
    const auto curve = transfer("+polyshape~", {{"p3", -1}, {"p5", -2}});
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iconSize, iconSize);
    cairo_t* cr = cairo_create(surface);
    roundedSquare(cr, 10, 80);
    cairo_set_source_rgb(cr, 0.12, 0.13, 0.16);
    cairo_fill(cr);
    // The curve over the square's middle, input across, output up.
    const double left = 70, span = iconSize - 2 * left, middle = iconSize / 2.0 - 20;
    cairo_set_source_rgb(cr, 0.98, 0.72, 0.25);
    cairo_set_line_width(cr, 18);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (long n = 0; n < rampLength; ++n) {
        const double x = left + span * double(n) / double(rampLength - 1),
                     y = middle - curve[n] * span * 0.38;
        if (n == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
    cairo_select_font_face(cr, "Arial", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 64);
    cairo_text_extents_t e;
    cairo_text_extents(cr, "plusfx", &e);
    cairo_set_source_rgb(cr, 0.93, 0.94, 0.96);
    cairo_move_to(cr, (iconSize - e.x_advance) / 2, iconSize - 48);
    cairo_show_text(cr, "plusfx");
    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace plusfx::docgen
