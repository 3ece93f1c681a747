// A Max for Live device as Live holds and shows it: the .amxd file's chunks
// (a 4-byte tag and a 4-byte little-endian length, then the data), the
// device's patcher, and its presentation view, the face Live shows in a
// track's device chain, at Live's fixed device height. The devices are
// written with it, the package tests read them back with it, and both check
// and draw the face with it.
#pragma once

#include "patcher_view.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plusfx::device_view {

// The height of every device in Live's device view.
constexpr double deviceHeight = 169;
// The font Live's controls and a device's comments are set in.
constexpr double controlFontSize = 10;

struct Chunk {
    std::string tag, data;
};

// The bytes of a device of the given type ("aaaa": audio effect) holding
// the patcher: ampf, meta, ptch (the JSON and a closing NUL).
std::string writeAmxd(const std::string& type, const std::string& patcherJson);
// The chunks of a device file; nothing, with a reason, when a chunk's length
// runs past the end or a tag is not four printable characters.
std::optional<std::vector<Chunk>> readAmxd(const std::string& bytes, std::string* error);
// The patcher a device holds (its ptch chunk), or a discarded value.
nlohmann::json devicePatcher(const std::vector<Chunk>& chunks);

// What a live.* control shows beside its dial or in its menu for a value of
// its parameter (its unit style, units and names): "300.00 ms", "-40.0 dB",
// "Peak". Written as wide as Live writes it at most, so that a box that
// holds this text holds Live's.
std::string valueText(const nlohmann::json& parameter, double value);

// The presentation view: every box shown in presentation, at its
// presentation rectangle, in a view as wide as the device and as high as
// Live's device view. A control's text is the longest line it shows.
patcher_view::View presentation(const nlohmann::json& patcher);

// Every fault a Live user would see: controls on top of one another or
// outside the device, a name, value or menu entry wider than its control, a
// label wider than its comment. Empty when the face is tidy.
std::vector<std::string> faceProblems(const nlohmann::json& patcher);

// Draws the presentation view as Live shows it: dials with their names and
// values, menus with their entries, toggles, buttons and the gain slider.
void drawFace(const nlohmann::json& patcher, const std::filesystem::path& png);

}  // namespace plusfx::device_view
