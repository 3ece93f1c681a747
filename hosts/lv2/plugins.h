// The LV2 face of each plusfx class: its plugin URI, its ports and, for every
// parameter message, the control port that sends it, with the class's own
// range and default. One table serves the plugins at run time, the program
// that writes the bundle's Turtle, and the tests.
//
// Port order: the audio inputs, the audio outputs, the controls in the order
// below, then the "clear" trigger and the latency output where a plugin has
// them.
#pragma once

#include <array>
#include <cstddef>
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
    const char* message;               // the class's parameter message the port sends
    const char* symbol;                // LV2 port symbol
    const char* name;                  // what a host shows
    float minimum, maximum, fallback;  // the class's range and default
    const char* unit;                  // an LV2 unit (units: prefix), or nullptr
    Kind kind = Kind::Number;
    bool logarithmic = false;  // a range of decades: hosts show it on a log scale
    bool heavy = false;        // the setter rebuilds a table: sent through the worker where offered
    std::span<const ScalePoint> points = {};
};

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

inline constexpr Control tapewarpControls[] = {
    {"time", "time", "Delay Time", 1, 5000, 300, "ms", Kind::Number, true},
    {"feedback", "feedback", "Feedback", 0, 200, 0, "pc"},
    {"pitchFactor", "pitchFactor", "Pitch Ratio", 0, 34, 0, nullptr, Kind::Enumeration, false,
     false, pitchRatios},
    {"octave", "octave", "Octave", -3, 3, 0, "oct"},
    {"loopDepth", "loopDepth", "Loop Depth", 10, 100, 25, "pc"},
};

// 0.01 has no float; the one just below is less than the class takes, so the
// ratio starts at the one just above.
inline constexpr Control compandControls[] = {
    {"ft1", "ratio", "Ratio", 0.010000001f, 10, 13.0f / 14.0f, nullptr, Kind::Number, true, true},
    {"ft2", "threshold", "Threshold", -96, 0, -40, "db", Kind::Number, false, true},
    {"attack", "attack", "Attack", 1, 100, 20, "ms"},
    {"release", "release", "Release", 100, 2000, 500, "ms"},
    {"softKnee", "softKnee", "Soft Knee", 0, 1, 0, nullptr, Kind::Number, false, true},
    {"makeupGain", "makeupGain", "Makeup Gain", 0, 60, 0, "db"},
    {"rmsDetect", "rmsDetect", "RMS Detection", 0, 1, 0, nullptr, Kind::Toggle},
};

// The class's levels of T2 to T7 start at 0, which no decibel value gives;
// -60 dB, the lowest a level message takes, is the nearest.
inline constexpr Control polyshapeControls[] = {
    {"p1", "p1", "Harmonic 1 Level", -60, 0, 0, "db"},
    {"p2", "p2", "Harmonic 2 Level", -60, 0, -60, "db"},
    {"p3", "p3", "Harmonic 3 Level", -60, 0, -60, "db"},
    {"p4", "p4", "Harmonic 4 Level", -60, 0, -60, "db"},
    {"p5", "p5", "Harmonic 5 Level", -60, 0, -60, "db"},
    {"p7", "p7", "Harmonic 7 Level", -60, 0, -60, "db"},
};

inline constexpr Control decimateControls[] = {
    {"ft2", "bitDepth", "Bit Depth", 1, 32, 32, nullptr},
    {"ft3", "folding", "Sample Folding", 0, 8, 0, nullptr, Kind::Integer},
};

inline constexpr Control matrixControls[] = {
    {"ft2", "midGain", "Mid Gain", -12, 12, 0, "db"},
    {"ft3", "sideGain", "Side Gain", -12, 12, 0, "db"},
    {"ft4", "direction", "Direction", 0, 1, 0, nullptr, Kind::Enumeration, false, false,
     matrixDirections},
};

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
