// The LV2 face of each plusfx class: its plugin URI, its ports and, for every
// parameter message, the control port that sends it, with the class's default.
// Each control's range is the class's row (class_rows.h, generated from the
// class); what the class cannot tell (names, units, scale points, the default)
// is written here and checked against the class by the tests. One table
// serves the plugins at run time, the program that writes the bundle's
// Turtle, and the tests.
//
// Port order: the audio inputs, the audio outputs, the controls in the order
// below, then the "clear" trigger and the latency output where a plugin has
// them.
#pragma once

#include "class_rows.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plusfx_lv2 {

// Every plugin URI is this namespace and the class's word ("compand"). The
// domain is reserved for examples and documentation (RFC 2606), so it will
// never belong to anyone else and the URIs never have to change; LV2 URIs
// are names, not addresses that are fetched.
inline constexpr std::string_view uriNamespace = "https://plusfx.example/lv2/";

// The block length a plugin prepares for when the host states no maximum
// (bufsz:maxBlockLength); a longer block is processed in vectors of this
// length, one after another.
inline constexpr long fallbackBlock = 4096;

enum class Kind {
    Number,       // any value in the range
    Integer,      // whole numbers (the class drops a fraction)
    Toggle,       // 0 or 1
    Enumeration,  // whole numbers, each named by a scale point
};

struct ScalePoint {
    float value;
    const char* label;
};

struct Control {
    const char* message;  // the class's parameter message the port sends
    const char* symbol;   // LV2 port symbol
    const char* name;     // what a host shows
    float fallback;       // the class's default
    const char* unit;     // an LV2 unit (units: prefix), or nullptr
    Kind kind = Kind::Number;
    bool logarithmic = false;  // a range of decades: hosts show it on a log scale
    bool heavy = false;        // the setter rebuilds a table: sent through the worker where offered
    std::span<const ScalePoint> points = {};
    float minimum = 0, maximum = 0;  // the class's range, from its row (ranged() below)
};

// The float nearest a bound of the class's range on its inside: a port sends
// floats, and a bound without a float (0.01) must not become one just
// outside, which the class would refuse.
constexpr float inside(double bound, bool lower) {
    float f = static_cast<float>(bound);
    const double g = static_cast<double>(f);
    if (lower ? g >= bound : g <= bound) return f;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    if (f == 0) return std::bit_cast<float>(std::uint32_t{lower ? 1u : 0x80000001u});
    return std::bit_cast<float>((f > 0) == lower ? bits + 1 : bits - 1);
}

// The controls of a class, each with the range of its message's row; a
// message the class lacks does not compile.
template <std::size_t N>
constexpr std::array<Control, N> ranged(std::string_view className, const Control (&controls)[N]) {
    std::array<Control, N> out{};
    for (std::size_t k = 0; k < N; ++k) {
        const class_rows::Row& row = class_rows::rowOf(className, controls[k].message);
        out[k] = controls[k];
        out[k].minimum = inside(row.lower, true);
        out[k].maximum = inside(row.upper, false);
    }
    return out;
}

struct AudioPort {
    const char* symbol;
    const char* name;
    // The port's channel in the plugin's main stereo input or output (a
    // port-groups designation, "left" or "right"), which hosts use to pair
    // the ports into one stereo stream; nullptr for a mono port.
    const char* channel = nullptr;
};

struct Plugin {
    const char* className;  // "+compand~"
    const char* word;       // URI tail and file name: "compand"
    const char* name;       // doap:name
    const char* category;   // an LV2 plugin class (lv2: prefix)
    const char* comment;
    std::span<const AudioPort> inputs, outputs;
    std::span<const Control> controls;
    bool clearTrigger = false;  // a "clear" trigger port (its clear is heavy: the worker's)
    long latency = 0;           // samples, reported on a latency output port when not 0
};

// ---------------------------------------------------------------------------

inline constexpr AudioPort monoIn[] = {{"in", "Input"}};
inline constexpr AudioPort monoOut[] = {{"out", "Output"}};
inline constexpr AudioPort stereoIn[] = {{"left_in", "Left Input", "left"},
                                         {"right_in", "Right Input", "right"}};
inline constexpr AudioPort stereoOut[] = {{"left_out", "Left Output", "left"},
                                          {"right_out", "Right Output", "right"}};

// The 35 pitch ratios of +tapewarp~, named by interval, cents rounded.
inline constexpr ScalePoint pitchRatios[] = {
    {0, "Unison 1/1 (0 cents)"},
    {1, "Minor second, tempered (100 cents)"},
    {2, "Diatonic semitone 16/15 (112 cents)"},
    {3, "Minor whole tone 10/9 (182 cents)"},
    {4, "Major second, tempered (200 cents)"},
    {5, "Major whole tone 9/8 (204 cents)"},
    {6, "Septimal whole tone 8/7 (231 cents)"},
    {7, "Septimal minor third 7/6 (267 cents)"},
    {8, "Minor third, tempered (300 cents)"},
    {9, "Minor third 6/5 (316 cents)"},
    {10, "Major third 5/4 (386 cents)"},
    {11, "Major third, tempered (400 cents)"},
    {12, "Septimal major third 9/7 (435 cents)"},
    {13, "Perfect fourth 4/3 (498 cents)"},
    {14, "Fourth, tempered (500 cents)"},
    {15, "Septimal tritone 7/5 (583 cents)"},
    {16, "Tritone, tempered (600 cents)"},
    {17, "Euler's tritone 10/7 (617 cents)"},
    {18, "Fifth, tempered (700 cents)"},
    {19, "Perfect fifth 3/2 (702 cents)"},
    {20, "Septimal minor sixth 14/9 (765 cents)"},
    {21, "Undecimal minor sixth 11/7 (782 cents)"},
    {22, "Minor sixth, tempered (800 cents)"},
    {23, "Minor sixth 8/5 (814 cents)"},
    {24, "Major sixth 5/3 (884 cents)"},
    {25, "Major sixth, tempered (900 cents)"},
    {26, "Septimal major sixth 12/7 (933 cents)"},
    {27, "Harmonic seventh 7/4 (969 cents)"},
    {28, "Minor seventh 16/9 (996 cents)"},
    {29, "Minor seventh, tempered (1000 cents)"},
    {30, "Minor seventh 9/5 (1018 cents)"},
    {31, "Tridecimal seventh 13/7 (1072 cents)"},
    {32, "Major seventh 15/8 (1088 cents)"},
    {33, "Major seventh, tempered (1100 cents)"},
    {34, "Octave 2/1 (1200 cents)"},
};

inline constexpr ScalePoint matrixDirections[] = {
    {0, "LR>MS (left/right to mid/side)"},
    {1, "MS>LR (mid/side to left/right)"},
};

inline constexpr auto tapewarpControls =
    ranged("+tapewarp~", {
                             {"time", "time", "Delay Time", 300, "ms", Kind::Number, true},
                             {"feedback", "feedback", "Feedback", 0, "pc"},
                             {"pitchFactor", "pitchFactor", "Pitch Ratio", 0, nullptr,
                              Kind::Enumeration, false, false, pitchRatios},
                             {"octave", "octave", "Octave", 0, "oct"},
                             {"loopDepth", "loopDepth", "Loop Depth", 25, "pc"},
                         });

inline constexpr auto compandControls = ranged("+compand~", {
    {"ft1", "ratio", "Ratio", 13.0f / 14.0f, nullptr, Kind::Number, true, true},
    {"ft2", "threshold", "Threshold", -40, "db", Kind::Number, false, true},
    {"attack", "attack", "Attack", 20, "ms"},
    {"release", "release", "Release", 500, "ms"},
    {"softKnee", "softKnee", "Soft Knee", 0, nullptr, Kind::Number, false, true},
    {"makeupGain", "makeupGain", "Makeup Gain", 0, "db"},
    {"rmsDetect", "rmsDetect", "RMS Detection", 0, nullptr, Kind::Toggle},
});

// The class's levels of T2 to T7 start at 0, which no decibel value gives;
// -60 dB, the lowest a level message takes, is the nearest.
inline constexpr auto polyshapeControls = ranged("+polyshape~", {
    {"p1", "p1", "Harmonic 1 Level", 0, "db"},
    {"p2", "p2", "Harmonic 2 Level", -60, "db"},
    {"p3", "p3", "Harmonic 3 Level", -60, "db"},
    {"p4", "p4", "Harmonic 4 Level", -60, "db"},
    {"p5", "p5", "Harmonic 5 Level", -60, "db"},
    {"p7", "p7", "Harmonic 7 Level", -60, "db"},
});

inline constexpr auto decimateControls = ranged("+decimate~", {
    {"ft2", "bitDepth", "Bit Depth", 32, nullptr},
    {"ft3", "folding", "Sample Folding", 0, nullptr, Kind::Integer},
});

inline constexpr auto matrixControls =
    ranged("+matrix~", {
                           {"ft2", "midGain", "Mid Gain", 0, "db"},
                           {"ft3", "sideGain", "Side Gain", 0, "db"},
                           {"ft4", "direction", "Direction", 0, nullptr, Kind::Enumeration, false,
                            false, matrixDirections},
                       });

inline constexpr Plugin plugins[] = {
    {"+tapewarp~", "tapewarp", "plusfx tapewarp", "DelayPlugin",
     "Pitch-shifting feedback delay: two crossfaded heads read a saturated ring at 2^octave "
     "times the chosen ratio.",
     monoIn, monoOut, tapewarpControls, true},
    {"+compand~", "compand", "plusfx compand", "CompressorPlugin",
     "Compressor/expander with peak or RMS detection, soft knee and makeup gain: a ratio of at "
     "most 1 compresses above the threshold, above 1 expands below it.",
     monoIn, monoOut, compandControls},
    {"+polyshape~", "polyshape", "plusfx polyshape", "WaveshaperPlugin",
     "Harmonic waveshaper: a weighted mix of the Chebyshev polynomials T1 to T5 and T7.", monoIn,
     monoOut, polyshapeControls},
    {"+decimate~", "decimate", "plusfx decimate", "DistortionPlugin",
     "Bit-depth reducer and sample folder, in blocks of 256 samples with one block of latency.",
     monoIn, monoOut, decimateControls, false, 256},
    {"+matrix~", "matrix", "plusfx matrix", "SpatialPlugin",
     "Mid/side matrix, left/right to mid/side or back, with mid and side gains.", stereoIn,
     stereoOut, matrixControls},
};

// The most controls a plugin has: the worker's messages carry them all.
inline constexpr std::size_t maxControls = 8;

constexpr bool fitsMessages() {
    for (const Plugin& p : plugins)
        if (p.controls.size() > maxControls) return false;
    return true;
}
static_assert(fitsMessages());

// Ports with channels form a stereo group: left, then right, nothing else.
constexpr bool stereoOrMono(std::span<const AudioPort> ports) {
    if (!ports.front().channel) {
        for (const AudioPort& a : ports)
            if (a.channel) return false;
        return true;
    }
    return ports.size() == 2 && std::string_view(ports[0].channel) == "left" &&
           ports[1].channel && std::string_view(ports[1].channel) == "right";
}

constexpr bool groupsAreStereo() {
    for (const Plugin& p : plugins)
        if (!stereoOrMono(p.inputs) || !stereoOrMono(p.outputs)) return false;
    return true;
}
static_assert(groupsAreStereo());

inline const Plugin* pluginOf(std::string_view className) {
    for (const Plugin& p : plugins)
        if (className == p.className) return &p;
    return nullptr;
}

}  // namespace plusfx_lv2
