// What the user asks an instance to receive while a file renders: named
// messages, numbers into inlets and DSP rebuilds, each at a sample offset;
// and the sequence of block lengths. Parsed from option values and score
// files, and checked against the class before anything is rendered.
#pragma once

#include "standin.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pfx {

// Every error the command reports: one line, without the "plusfx: " prefix.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A malformed command line (options that conflict or are missing): exit 2.
struct UsageError : Failure {
    using Failure::Failure;
};

// The largest block length the command accepts, in samples.
constexpr long kMaxBlock = 1L << 20;
// The most a score or block file may hold, in bytes.
constexpr std::uintmax_t kMaxListFile = 16u << 20;

// Text from the user quoted for an error line, with control characters
// (a NUL byte, say) written as \xNN so that the line shows them.
std::string quoted(std::string_view text);

struct Action {
    enum class Kind { Message, Number, Rebuild };
    Kind kind = Kind::Message;
    std::int64_t offset = 0;  // in samples from the start of the input
    std::string name;         // Message: the message name
    std::vector<double> args; // Message: its numbers; Number: the one value
    int inlet = 0;            // Number: the inlet, 0 = leftmost
    std::optional<standin::Chain> chain;  // Rebuild: switch to this chain
    std::optional<double> rate;           // Rebuild: switch to this rate, Hz
    std::string origin;       // where it was given, for error lines
    bool bySetting = false;   // Message: named as --set names it, until resolveSetting
};

// A finite number in the usual decimal (or hexadecimal) notation; "nan",
// "inf" and values that overflow a double are not numbers here.
std::optional<double> parseNumber(std::string_view text);

// One action without its offset, as -m, --before and score lines write it:
//   NAME [NUMBER...]          a named message ("clear", "ft2 6")
//   msg NAME [NUMBER...]      the same, for a message called inlet/rebuild/msg
//   inlet N VALUE             a number into inlet N
//   rebuild [chain=64|older] [rate=HZ]
Action parseAction(std::string_view text, std::string origin);

// "OFFSET ACTION", as --at and score lines write it.
Action parseTimed(std::string_view text, std::string origin);

// "INLET=VALUE", as -n writes it.
Action parseNumberOption(std::string_view text);

// "NAME=VALUE", as --set writes it: a parameter by the name it has outside a
// patch (the LV2 port symbol: "ratio" for +compand~'s ft1) or by its message.
Action parseSetting(std::string_view text);
// Turns a --set action into the class's message; a Failure, with the names
// the class takes, for a name it does not know.
void resolveSetting(Action& action, const standin::ClassInfo& info);

// A score file: one timed action a line; '#' starts a comment.
std::vector<Action> readScore(const std::filesystem::path& file);

// Block lengths separated by commas or white space ("64", "1,64,1000").
std::vector<long> parseBlocks(std::string_view text, const std::string& origin);
// The same from a file, where '#' starts a comment.
std::vector<long> readBlocks(const std::filesystem::path& file);

// Throws a Failure when the class cannot take the action: an unknown
// message, a message only the host sends, the wrong count of numbers, an
// inlet the class does not have.
void check(const Action& action, const standin::ClassInfo& info);

// "+matrix~" -> "matrix": the class name without its '+' and '~'.
std::string classWord(const std::string& className);

}  // namespace pfx
