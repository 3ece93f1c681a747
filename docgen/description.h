// A class's description: what its help patches and reference page say that
// the class cannot tell about itself (digest, prose, a sentence per message,
// example values), read from classes/+NAME~/description.txt, with what each
// parameter message's row gives (range, unit, default, what a value beyond
// the range does) beside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plusfx::docgen {

// How a class treats a value outside a parameter's range.
enum class Beyond { Ignored, Clamped };

struct MessageText {
    std::string name;
    std::string says;  // one sentence: what the message does
    std::string arg;  // the argument's name on the reference page
    std::string unit;  // "ms", "dB" ... or empty
    std::optional<double> low, high;  // the range, both bounds accepted
    std::optional<double> defaultValue;  // a default the class can be checked against
    std::string defaultText;  // the default as written ("300", "13/14", "off")
    std::optional<Beyond> beyond;
    std::vector<std::string> examples;  // values for the help patches' message boxes
    std::string like;  // "float": the message it acts as
    bool inert = false;  // "float": changes nothing, posts nothing
    bool isParameter() const { return low.has_value(); }
};

struct Description {
    std::string className;
    std::string digest;
    std::string description;
    std::vector<std::string> sources;  // per signal inlet: "sine 220" or "noise"
    std::vector<std::string> notes;  // for both hosts
    std::vector<std::string> maxNotes, pdNotes;
    std::string start;  // the values a help patch's controls start at ("ft1 0.25, ft2 -20")
    // The messages of a second instance the basic tab plays the output
    // through ("ft4 1": +matrix~'s mid and side decoded back to left and
    // right, so that the side gain is heard as width), or none.
    std::string hearThrough;
    std::vector<MessageText> messages;  // in the order written

    const MessageText* message(const std::string& name) const;
};

// Reads a description and takes each parameter message's facts from the
// class's rows; throws std::runtime_error naming the file and line.
Description readDescription(const std::string& path, const std::string& className);

// The numbers of a message box's text, or nothing when a word is no number.
std::optional<std::vector<double>> numbers(const std::vector<std::string>& words);
std::vector<std::string> words(const std::string& text);

// "1 to 5000 ms", "0.01 to 10".
std::string rangeText(const MessageText& m);
std::string number(double v);  // shortest text that reads back as v

}  // namespace plusfx::docgen
