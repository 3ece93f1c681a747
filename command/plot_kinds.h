// The kinds of picture `plusfx plot` draws, once: each kind's name, the line
// its help gives it, which classes it suits, the test signals it takes and
// whether it takes an input file, and the kind each class gets when none is
// asked for. The command's option check, its help and its refusals, and the
// browser page's picture menu (through classes.json) are made from it.
#pragma once

#include "class_rows.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace plusfx::command::plot_kinds {

// The classes the table knows by name (the plot tests check each against the
// build's classes): the compressor whose curve and step response are drawn,
// and the delay, whose output does not follow its input.
inline constexpr std::string_view compressorClass = "+compand~";
inline constexpr std::string_view delayClass = "+tapewarp~";

// Which classes a kind of picture suits.
enum class Suits {
    compressor,  // the compressor alone
    shaper,  // one signal in and out, the output following the input
    stereo,  // two signals in and two out
    any,
};

struct Kind {
    const char* name;
    const char* help;  // what the picture shows, for --help and the page
    Suits suits;
    std::array<const char*, 3> signals;  // the test signals it takes, the default first
    bool file;  // it takes an input file instead
};

inline constexpr Kind kindTable[] = {
    {"curve", "static input level to output level, both detectors", Suits::compressor, {}, false},
    {"step", "the gain over time for a level step up and back down", Suits::compressor, {}, false},
    {"transfer", "output against input for a slow ramp", Suits::shaper, {}, false},
    {"harmonics", "levels of harmonics 1-10 of a full-scale sine", Suits::shaper, {}, false},
    {"spectrum",
     "the spectrum of a sine or noise through the class, and the input's",
     Suits::any,
     {"sine", "noise"},
     true},
    {"spectrogram",
     "time against frequency of a sweep, or of INPUT",
     Suits::any,
     {"sweep", "sine", "noise"},
     true},
    {"vectorscope", "the stereo image of the input and of the output", Suits::stereo, {}, true},
};

// The picture a class gets when no kind is asked for: the one its About
// names, or otherwise.
inline constexpr const char* otherwise = "spectrum";

constexpr const Kind* find(std::string_view name) {
    for (const Kind& k : kindTable)
        if (name == k.name) return &k;
    return nullptr;
}

// Whether NAME is a kind's (with no pointer compared: GCC's sanitizer build
// cannot compare pointers in a constant expression).
constexpr bool isKind(std::string_view name) {
    for (const Kind& k : kindTable)
        if (name == k.name) return true;
    return false;
}

constexpr const char* ownKind(std::string_view className) {
    const class_rows::Class* c = class_rows::classOf(className);
    return c && c->about.picture ? c->about.picture : otherwise;
}

// Every class's own picture is one of the kinds.
constexpr bool ownKindsAreKinds() {
    for (const class_rows::Class& c : class_rows::classes)
        if (c.about.picture && !isKind(c.about.picture)) return false;
    return true;
}
static_assert(ownKindsAreKinds(), "a class's About names a picture plot does not draw");

// Why the class cannot be shown this way (the end of a sentence that starts
// "the KIND picture"), or nothing when it can.
inline std::optional<std::string> refusal(const Kind& k, std::string_view className, int ins,
                                          int outs) {
    switch (k.suits) {
        case Suits::compressor:
            if (className == compressorClass) return std::nullopt;
            return "is for " + std::string(compressorClass);
        case Suits::shaper:
            if (ins != 1 || outs != 1)
                return "is for a class with one signal inlet and one signal outlet";
            if (className == delayClass)
                return "is for a class whose output follows its input; " + std::string(className) +
                       " is a delay";
            return std::nullopt;
        case Suits::stereo:
            if (ins == 2 && outs == 2) return std::nullopt;
            return "is for a class with two signal inlets and two outlets";
        case Suits::any:
            return std::nullopt;
    }
    return std::nullopt;
}

// The help's list of kinds, one a line, the classes that get it by default
// in brackets at the end of its line.
inline std::string helpList() {
    std::string text = "Kinds (the class's default in brackets):\n";
    for (const Kind& k : kindTable) {
        std::string owners;
        for (const class_rows::Class& c : class_rows::classes)
            if (std::string_view(ownKind(c.name)) == k.name && c.about.picture)
                owners += (owners.empty() ? "" : ", ") + std::string(c.name);
        if (std::string_view(otherwise) == k.name)
            owners += (owners.empty() ? "" : ", ") + std::string("other classes");
        std::string line = "  " + std::string(k.name);
        line.resize(15, ' ');
        line += k.help;
        // The brackets end at column 79, on a line of their own where the
        // help leaves no room.
        if (!owners.empty()) {
            const std::string brackets = "[" + owners + "]";
            if (line.size() + 2 + brackets.size() > 79) line += "\n";
            const std::size_t at = line.size() - (line.rfind('\n') + 1);
            line += std::string(79 - at - brackets.size(), ' ') + brackets;
        }
        text += line + "\n";
    }
    return text;
}

}  // namespace plusfx::command::plot_kinds
