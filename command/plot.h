// `plusfx plot`: pictures of what a class does, measured by running the class
// through the stand-in host on generated signals (or on an input file), with
// the user's actions delivered as in a render.
#pragma once

#include "render.h"

#include <filesystem>
#include <optional>
#include <string>

namespace plusfx::command {

struct PlotRequest {
    std::string kind;  // empty: the class's default kind
    std::string signal;  // empty: the kind's default test signal
    std::filesystem::path picture;  // .png, .svg or .pdf
    std::optional<std::filesystem::path> data;  // --data: the numbers as CSV
    std::optional<std::filesystem::path> input;  // an input file instead of the test signal
    int width = 900, height = 600;  // pixels (points for SVG and PDF)
    double frequency = 1000;  // Hz, of the test tones
};

// The rates plot measures at, in Hz: narrower than the rates the classes run
// at, so that every kind's test signals and spectra fit.
inline constexpr double plotLowestRate = 8000, plotHighestRate = 384000;

// The picture a class gets when no kind is asked for.
std::string defaultKind(const standin::ClassInfo& info);

// Measures and draws; plan.defaultRate is the rate of the test signals.
// Throws a Failure for a kind the class has no use for, a bad file or value.
void plotClass(const Plan& plan, const PlotRequest& request);

// plot is a module of its own (plusfx-plot.so), opened only for `plusfx
// plot`; plotClass is reached through this entry, looked up by its name.
using PlotEntry = void (*)(const Plan& plan, const PlotRequest& request);
inline constexpr const char* plotModule = "plusfx-plot.so";
inline constexpr const char* plotEntry = "plusfx_plot_class";

}  // namespace plusfx::command
