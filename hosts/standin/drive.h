// Driving an instance as a patch drives it, written once for every program
// that does (the plusfx command's render and plot, the documentation probe,
// the test harness, the render driver for Windows): the actions a user sends
// (named messages, numbers into inlets, DSP rebuilds), each delivered before
// the first vector that starts at or after its offset; vectors whose lengths
// come from a list in a cycle; and the text of actions and block lists as
// options and score lines write them. It needs nothing beyond the stand-in
// host and the standard library, so the render driver built for another
// system carries it too.
#pragma once

#include "standin.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plusfx::drive {

// A refused action or block list: one line, naming where it was given.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The longest vector a block list may ask for, in samples.
constexpr long maxBlockFrames = 1L << 20;

// Text from the user quoted for an error line, with control characters
// (a NUL byte, say) written as \xNN so that the line shows them, and cut
// short past longestQuote characters.
std::string quoted(std::string_view text);
inline constexpr std::size_t longestQuote = 60;

struct Action {
    enum class Kind { Message, Number, Rebuild };
    Kind kind = Kind::Message;
    std::int64_t offset = 0;  // in samples from the start of the input
    std::string name;  // Message: the message name
    std::vector<double> args;  // Message: its numbers; Number: the one value
    int inlet = 0;  // Number: the inlet, 0 = leftmost
    std::optional<standin::Chain> chain;  // Rebuild: switch to this chain
    std::optional<double> rate;  // Rebuild: switch to this rate, Hz
    std::string origin;  // where it was given, for error lines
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

// Block lengths separated by commas or white space ("64", "1,64,1000").
std::vector<long> parseBlocks(std::string_view text, const std::string& origin);

// The DSP build an instance runs in; a rebuild action changes its chain and
// rate where it names them.
struct Build {
    standin::Chain chain = standin::Chain::Bits64;
    double rate = 0;
    long maxBlock = 0;  // the longest vector of the block list
};

// Delivers one action to one instance: the message, the number into its
// inlet, or the DSP build again. False when that build refused its rate.
bool deliver(standin::Instance& x, const Action& a, Build& build);

// The block lengths, taken in a cycle: each vector the next one. The turn
// wraps as it goes (a division per vector costs more than a short vector's
// copying).
class Cycle {
public:
    explicit Cycle(const std::vector<long>& lengths) : lengths_(&lengths) {}
    long peek() const { return (*lengths_)[turn_]; }
    long next() {
        const long n = (*lengths_)[turn_];
        if (++turn_ == lengths_->size()) turn_ = 0;
        return n;
    }
    long longest() const;

private:
    const std::vector<long>* lengths_;
    std::size_t turn_ = 0;  // the next length's index
};

// The timed actions in order of their offsets, taken as the vectors reach
// them: an action is due before the first vector that starts at or after its
// offset.
class Timeline {
public:
    Timeline() = default;
    explicit Timeline(const std::vector<Action>& timed) : timed_(&timed) {}
    bool due(std::int64_t position) const {
        return timed_ && next_ < timed_->size() && (*timed_)[next_].offset <= position;
    }
    const Action& take() { return (*timed_)[next_++]; }
    std::size_t left() const { return timed_ ? timed_->size() - next_ : 0; }

private:
    const std::vector<Action>* timed_ = nullptr;
    std::size_t next_ = 0;
};

using Signal = std::vector<double>;

// Runs the instance's installed routine over whole signals (one per signal
// inlet), vector by vector in the cycle; before each vector, `before` is
// called with the vector's first sample (to deliver what is due there).
// Returns one signal per signal outlet.
std::vector<Signal> run(standin::Instance& x, const std::vector<Signal>& in, Cycle cycle,
                        const std::function<void(std::int64_t position)>& before = {});

// The same with the timed actions delivered at their vectors, and `delivered`
// called after each vector's actions (to show the console lines they caused).
std::vector<Signal> run(standin::Instance& x, Build& build, const std::vector<Signal>& in,
                        Cycle cycle, Timeline& timed, const std::function<void()>& delivered = {});

}  // namespace plusfx::drive
