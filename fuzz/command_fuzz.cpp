// Fuzz target for the plusfx command's own parsing: numbers, actions (-m,
// --before, --at, -n), block-length lists and the score and block files, and
// the check of an action against each class. The first byte picks the
// parser, the rest is the text it is given.
//
// Invariants: a parser either returns a well-formed result or throws the
// command's one-line Failure (any other exception escapes the command's main
// and aborts it); numbers are finite, block lengths within 1..maxBlockFrames,
// inlets within 0..1000, offsets not negative, rates within the command's
// range.
#include "actions.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<plusfx::standin::ClassInfo> classes;
std::string scratch;  // a file for the score and block-file parsers

[[noreturn]] void violated(const std::string& what) {
    std::fprintf(stderr, "command parsing: invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void wellFormed(const plusfx::command::Action& a) {
    for (double v : a.args)
        if (!std::isfinite(v)) violated("an action with a number that is not finite");
    if (a.offset < 0) violated("a negative offset");
    switch (a.kind) {
        case plusfx::command::Action::Kind::Number:
            if (a.args.size() != 1 || a.inlet < 0 || a.inlet > 1000)
                violated("a malformed number action");
            break;
        case plusfx::command::Action::Kind::Rebuild:
            if (a.rate && !plusfx::standin::rateAccepted(*a.rate))
                violated("a rebuild rate out of range");
            break;
        case plusfx::command::Action::Kind::Message:
            if (a.name.empty()) violated("a message without a name");
            break;
    }
    for (const auto& info : classes) {
        try {
            plusfx::command::check(a, info);
        } catch (const plusfx::command::Failure&) {
        }
    }
}

void blocks(const std::vector<long>& list) {
    if (list.empty()) violated("no block lengths, and no failure");
    for (long n : list)
        if (n < 1 || n > plusfx::command::maxBlockFrames)
            violated("a block length out of range: " + std::to_string(n));
}

void toFile(std::string_view text) {
    std::ofstream f(scratch, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch = "/tmp/plusfx-command-fuzz-" + std::to_string(getpid());
    for (const char* name : {"+tapewarp~", "+compand~", "+polyshape~", "+decimate~", "+matrix~"}) {
        std::string error;
        if (!plusfx::standin::loadClass(name, PLUSFX_BUNDLE_DIR, &error)) continue;
        if (auto info = plusfx::standin::describe(name, &error)) classes.push_back(*info);
    }
    plusfx::standin::clearConsole();
    if (classes.empty()) violated("no class to check actions against");
    std::atexit([] { std::remove(scratch.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 7) {
            case 0:
                if (auto v = plusfx::command::parseNumber(text); v && !std::isfinite(*v))
                    violated("a number not finite");
                break;
            case 1:
                wellFormed(plusfx::command::parseAction(text, "-m"));
                break;
            case 2:
                wellFormed(plusfx::command::parseTimed(text, "--at"));
                break;
            case 3:
                wellFormed(plusfx::command::parseNumberOption(text));
                break;
            case 4:
                blocks(plusfx::command::parseBlocks(text, "--block"));
                break;
            case 5: {
                toFile(text);
                std::vector<plusfx::command::Action> list;
                plusfx::command::readScore(scratch, list, std::nullopt);
                for (const auto& a : list) wellFormed(a);
                break;
            }
            case 6:
                toFile(text);
                blocks(plusfx::command::readBlocks(scratch));
                break;
        }
    } catch (const plusfx::command::Failure& f) {
        // One line, whatever the text held.
        const std::string_view what = f.what();
        if (what.empty()) violated("a failure without a message");
        if (what.find_first_of("\n\r") != std::string_view::npos)
            violated("a failure of more than one line");
    }
    return 0;
}
