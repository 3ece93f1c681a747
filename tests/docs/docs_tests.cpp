// The manuals in docs/ quote the program: its options and the sample rates it
// takes. These tests read both sides, so that an option added, renamed or
// dropped, or a rate bound moved, cannot leave a manual behind.
#include "harness.h"
#include "rates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <string_view>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every long option in a stretch of text: "--set" in "--set NAME=VALUE".
void addOptions(std::string_view text, std::set<std::string>& out) {
    for (std::size_t at = text.find("--"); at != std::string_view::npos;
         at = text.find("--", at + 2)) {
        if (at > 0 &&
            (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-'))
            continue;
        std::size_t end = at + 2;
        while (end < text.size() &&
               (std::islower(static_cast<unsigned char>(text[end])) ||
                std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-'))
            ++end;
        if (end > at + 2) out.insert(std::string(text.substr(at, end - at)));
    }
}

// The options of a help text's option lines: those that start with white
// space and a dash.
std::set<std::string> helpOptions(const std::string& help) {
    std::set<std::string> out;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find_first_not_of(' ');
        if (first == 0 || first == std::string::npos || line[first] != '-') continue;
        const std::size_t gap = line.find(' ', first);
        addOptions(std::string_view(line).substr(first, gap - first), out);
    }
    return out;
}

// The options a manual names in its code spans (`--set NAME=VALUE`).
std::set<std::string> codeOptions(const std::string& manual) {
    std::set<std::string> out;
    for (std::size_t open = manual.find('`'); open != std::string::npos;) {
        const std::size_t close = manual.find('`', open + 1);
        if (close == std::string::npos) break;
        addOptions(std::string_view(manual).substr(open + 1, close - open - 1), out);
        open = manual.find('`', close + 1);
    }
    return out;
}

// What the command's and each subcommand's --help say, one after the other.
std::string helpTexts() {
    std::string all;
    for (const char* sub : {"", "render", "plot", "info"}) {
        std::vector<std::string> args{sub, "--help"};
        if (!*sub) args.erase(args.begin());
        const auto o =
            harness::finish(harness::startProgram(PLUSFX_BINARY, args, fs::current_path()));
        EXPECT_EQ(o.status, 0) << sub;
        all += o.out;
    }
    return all;
}

TEST(Manual, NamesEveryOptionOfTheCommandAndNoOther) {
    const std::string manual = readText(fs::path(PLUSFX_SOURCE_DIR) / "docs" / "command.md");
    const auto helped = helpOptions(helpTexts());
    const auto named = codeOptions(manual);
    for (const std::string& o : helped) {
        if (o == "--help") continue;
        EXPECT_NE(manual.find(o), std::string::npos) << o << " is not in the manual";
    }
    const std::set<std::string> otherPrograms = {"--install", "--build", "--preset", "--target"};
    for (const std::string& o : named) {
        if (otherPrograms.count(o)) continue;
        EXPECT_TRUE(helped.count(o)) << o << " is not an option";
    }
}

// "1 kHz", "10 MHz": a rate as the documents write it.
std::string spoken(double hz) {
    std::ostringstream s;
    if (hz >= 1e6)
        s << hz / 1e6 << " MHz";
    else if (hz >= 1e3)
        s << hz / 1e3 << " kHz";
    else
        s << hz << " Hz";
    return s.str();
}

TEST(Manual, QuotesTheRatesTheHostsRunAt) {
    const std::string range =
        spoken(plusfx::rates::lowest) + " to " + spoken(plusfx::rates::highest);
    for (const char* doc : {"command.md", "architecture.md", "pd.md"}) {
        const std::string text = readText(fs::path(PLUSFX_SOURCE_DIR) / "docs" / doc);
        // Every "N Hz to M Hz" (with k or M before the Hz) in the document.
        for (std::size_t at = text.find("Hz to "); at != std::string::npos;
             at = text.find("Hz to ", at + 1)) {
            std::size_t from = at;
            while (from > 0 && text[from - 1] != ' ') --from;  // the prefix letter
            if (from > 0) --from;
            while (from > 0 && std::isdigit(static_cast<unsigned char>(text[from - 1]))) --from;
            const std::size_t to = text.find("Hz", at + 6);
            EXPECT_EQ(text.substr(from, to + 2 - from), range) << doc;
        }
    }
}

}  // namespace
