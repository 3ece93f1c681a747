// What the user asks an instance to receive while a file renders: named
// messages, numbers into inlets and DSP rebuilds, each at a sample offset;
// and the sequence of block lengths. Their text is read as the stand-in
// host's driver reads it (drive.h); here are the score and block files, and
// the check of an action against the class before anything is rendered.
#pragma once

#include "drive.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plusfx::command {

// Every error the command reports: one line, without the "plusfx: " prefix.
using drive::Failure;
// A malformed command line (options that conflict or are missing): exit 2.
struct UsageError : Failure {
    using Failure::Failure;
};

using drive::Action;
using drive::maxBlockFrames;
using drive::parseAction;
using drive::parseBlocks;
using drive::parseNumber;
using drive::parseNumberOption;
using drive::parseTimed;
using drive::quoted;

// The most a score or block file may hold, in bytes.
constexpr std::uintmax_t maxListFile = 16u << 20;

// "NAME=VALUE", as --set writes it: a parameter of the class by the name it
// has outside a patch (the LV2 port symbol: "ratio" for +compand~'s ft1) or
// by its message, as that message; a Failure, with the names the class
// takes, for a name it does not know.
Action parseSetting(std::string_view text, const standin::ClassInfo& info);

// A line as it may reach a terminal: control characters (an escape
// sequence, say) and bytes that are not part of valid UTF-8 written as \xNN.
// Every line the command prints goes through here, with the file names in it.
std::string printable(std::string_view line);

// The length of the UTF-8 sequence that starts at text[at], or 0 where none
// does (a stray byte, an overlong form, a surrogate).
std::size_t utf8Length(std::string_view text, std::size_t at);

// Walks the text: valid(character) for each valid UTF-8 sequence (its bytes),
// stray(byte) for each byte that is part of none.
template <class Valid, class Stray>
void eachCharacter(std::string_view text, Valid valid, Stray stray) {
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t n = utf8Length(text, at)) {
            valid(text.substr(at, n));
            at += n;
        } else {
            stray(static_cast<unsigned char>(text[at++]));
        }
    }
}

// A score file: one timed action a line; '#' starts a comment. Its actions
// are added to `list`; a score whose actions would take the process past
// `memoryLimit` bytes (when given) is refused.
void readScore(const std::filesystem::path& file, std::vector<Action>& list,
               std::optional<std::uint64_t> memoryLimit);

// Block lengths as parseBlocks reads them, from a file, where '#' starts a comment.
std::vector<long> readBlocks(const std::filesystem::path& file);

// Throws a Failure when the class cannot take the action: an unknown
// message, a message only the host sends, the wrong count of numbers, an
// inlet the class does not have.
void check(const Action& action, const standin::ClassInfo& info);

// "+matrix~" -> "matrix": the class name without its '+' and '~'.
std::string classWord(const std::string& className);

}  // namespace plusfx::command
