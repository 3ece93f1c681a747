// The LV2 face of each plusfx class: its plugin URI, its ports and, for every
// parameter message, the control port that sends it. A plugin is made for
// every class in class_rows.h (generated from the classes): everything a
// control shows (symbol, name, unit, default, range, kind, scale points) is
// the class's row, and its word, summary, category, latency, clear trigger
// and channels are what the class says of itself; what is LV2's own (the URI
// namespace, the port symbols and designations, the LV2 names of units and
// categories) is written here. One table serves the plugins at run time, the
// program that writes the bundle's Turtle, and the tests.
//
// Port order: the audio inputs, the audio outputs, the controls in the order
// of the class's rows, then the "clear" trigger and the latency output where a
// plugin has them.
#pragma once

#include "class_rows.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plusfx::lv2 {

// Every plugin URI is this namespace and the class's word ("compand"). The
// domain is reserved for examples and documentation (RFC 2606), so it will
// never belong to anyone else and the URIs never have to change; LV2 URIs
// are names, not addresses that are fetched.
inline constexpr std::string_view uriNamespace = "https://plusfx.example/lv2/";

// The block length a plugin prepares for when the host states no maximum
// (bufsz:maxBlockLength); a longer block is processed in vectors of this
// length, one after another.
inline constexpr long fallbackBlock = 4096;

using class_rows::Kind;
using ScalePoint = class_rows::Named;

struct Control {
    const char* message;  // the class's parameter message the port sends
    const char* symbol;  // LV2 port symbol
    const char* name;  // what a host shows
    float initial;  // the class's default
    const char* unit;  // an LV2 unit (units: prefix), or nullptr
    Kind kind = Kind::number;
    bool logarithmic = false;  // a range of decades: hosts show it on a log scale
    bool heavy = false;  // the setter rebuilds a table: sent through the worker where offered
    std::span<const ScalePoint> points = {};
    float minimum = 0, maximum = 0;  // the class's range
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

// The LV2 unit of a row's unit (units: prefix), or none.
constexpr const char* lv2Unit(class_rows::Unit u) {
    switch (u) {
        case class_rows::Unit::none:
            return nullptr;
        case class_rows::Unit::dB:
            return "db";
        case class_rows::Unit::ms:
            return "ms";
        case class_rows::Unit::percent:
            return "pc";
        case class_rows::Unit::octaves:
            return "oct";
        case class_rows::Unit::bits:
            return nullptr;  // LV2 has no unit for bits
    }
    return nullptr;
}

constexpr Control controlOf(const class_rows::Row& row) {
    return {row.message,
            row.symbol,
            row.label,
            static_cast<float>(row.initial),
            lv2Unit(row.unit),
            row.kind,
            row.logarithmic,
            row.rebuilds,
            row.named,
            inside(row.lower, true),
            inside(row.upper, false)};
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
    const char* word;  // URI tail and file name: "compand"
    const char* name;  // doap:name
    const char* category;  // an LV2 plugin class (lv2: prefix)
    const char* comment;
    std::span<const AudioPort> inputs, outputs;
    std::span<const Control> controls;
    bool clearTrigger = false;  // a "clear" trigger port (its clear is heavy: the worker's)
    long latency = 0;  // samples, reported on a latency output port when not 0
};

// ---------------------------------------------------------------------------

inline constexpr AudioPort monoIn[] = {{"in", "Input"}};
inline constexpr AudioPort monoOut[] = {{"out", "Output"}};
inline constexpr AudioPort stereoIn[] = {{"left_in", "Left Input", "left"},
                                         {"right_in", "Right Input", "right"}};
inline constexpr AudioPort stereoOut[] = {{"left_out", "Left Output", "left"},
                                          {"right_out", "Right Output", "right"}};

// The LV2 plugin class of a class's category (lv2: prefix).
constexpr const char* lv2Category(class_rows::Category c) {
    switch (c) {
        case class_rows::Category::delay:
            return "DelayPlugin";
        case class_rows::Category::compressor:
            return "CompressorPlugin";
        case class_rows::Category::waveshaper:
            return "WaveshaperPlugin";
        case class_rows::Category::distortion:
            return "DistortionPlugin";
        case class_rows::Category::spatial:
            return "SpatialPlugin";
    }
    return "Plugin";
}

// The most controls a plugin has: the worker's messages carry them all.
inline constexpr std::size_t maxControls = 8;

inline constexpr std::size_t pluginCount = std::size(class_rows::classes);

// Called where a constant is worked out, it stops the build: a class has more
// parameters than a plugin has controls, a longer name than a plugin's, or
// channels other than one or two.
inline void class_does_not_fit_a_plugin() {}

// A port for every row of every class, in the rows' order.
inline constexpr auto controlTables = [] {
    std::array<std::array<Control, maxControls>, pluginCount> out{};
    for (std::size_t c = 0; c < pluginCount; ++c) {
        const auto rows = class_rows::classes[c].rows;
        if (rows.size() > maxControls) class_does_not_fit_a_plugin();
        for (std::size_t k = 0; k < rows.size(); ++k) out[c][k] = controlOf(rows[k]);
    }
    return out;
}();

// Each plugin's name, "plusfx WORD".
inline constexpr auto pluginNames = [] {
    constexpr std::string_view prefix = "plusfx ";
    std::array<std::array<char, 48>, pluginCount> out{};
    for (std::size_t c = 0; c < pluginCount; ++c) {
        const std::string_view word = class_rows::classes[c].word;
        if (prefix.size() + word.size() >= out[c].size()) class_does_not_fit_a_plugin();
        std::size_t at = 0;
        for (const char ch : prefix) out[c][at++] = ch;
        for (const char ch : word) out[c][at++] = ch;
    }
    return out;
}();

// A plugin of every class, in the classes' order: its word, name, controls,
// comment, category, latency and clear trigger are what the class says of
// itself, and its ports mono or stereo by its channels.
inline constexpr auto plugins = [] {
    std::array<Plugin, pluginCount> out{};
    for (std::size_t k = 0; k < pluginCount; ++k) {
        const class_rows::Class& c = class_rows::classes[k];
        if (c.about.channels != 1 && c.about.channels != 2) class_does_not_fit_a_plugin();
        const bool stereo = c.about.channels == 2;
        out[k] = {
            c.name,
            c.word,
            pluginNames[k].data(),
            lv2Category(c.about.category),
            c.about.summary,
            stereo ? std::span<const AudioPort>(stereoIn) : std::span<const AudioPort>(monoIn),
            stereo ? std::span<const AudioPort>(stereoOut) : std::span<const AudioPort>(monoOut),
            std::span<const Control>(controlTables[k].data(), c.rows.size()),
            c.about.clearTrigger,
            c.about.latency};
    }
    return out;
}();

// Ports with channels form a stereo group: left, then right, nothing else.
constexpr bool stereoOrMono(std::span<const AudioPort> ports) {
    if (!ports.front().channel) {
        for (const AudioPort& a : ports)
            if (a.channel) return false;
        return true;
    }
    return ports.size() == 2 && std::string_view(ports[0].channel) == "left" && ports[1].channel &&
           std::string_view(ports[1].channel) == "right";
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

}  // namespace plusfx::lv2
