// Building a Max patcher box by box: ids in the order added, cords from an
// outlet to an inlet, and the boxes the devices and the mc. help tab use, as
// wide as their text needs in the patch's font.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace plusfx::docgen {

class PatchBuilder {
public:
    using Json = nlohmann::ordered_json;

    // The patch's font size, and the height of its object and message boxes.
    PatchBuilder(double fontSize, double boxHeight) : fontSize_(fontSize), boxHeight_(boxHeight) {}

    std::string add(Json box);
    void connect(const std::string& from, int outlet, const std::string& to, int inlet);
    Json& box(const std::string& id);  // one added already
    const Json& boxes() const { return boxes_; }
    const Json& lines() const { return lines_; }

    // The width a box needs for its text, padding included.
    double width(const std::string& text) const;
    // An object box, at least `minWidth` wide, and a message box.
    std::string object(const std::string& text, double x, double y, int inlets,
                       const std::vector<std::string>& outletTypes, double minWidth = 0);
    std::string message(const std::string& text, double x, double y);
    // A comment of the given width (0: as wide as its text), as tall as its
    // wrapped text in `size` (0: the patch's font); returns its id, and its
    // height through `height`.
    std::string comment(const std::string& text, double x, double y, double w = 0, double size = 0,
                        double* height = nullptr);
    // The patcher: its window's size, the font and grid, the boxes and cords.
    Json patcher(double width, double height, double grid) const;

    // A live.gain~ level control (-70 to +6 dB), 48 x 136, its two signals
    // in and out; a parameter Live or the patch stores under `longname`.
    std::string gain(double x, double y, const std::string& longname, const std::string& shortname,
                     double initial);

private:
    double fontSize_, boxHeight_;
    int count_ = 0;
    Json boxes_ = Json::array(), lines_ = Json::array();
};

}  // namespace plusfx::docgen
