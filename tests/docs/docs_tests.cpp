// The manuals in docs/ quote the program: its options and the sample rates it
// takes. These tests read both sides, so that an option added, renamed or
// dropped, or a rate bound moved, cannot leave a manual behind.
#include "harness.h"
#include "rates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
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

// Every long option the text names: "--set" in "--set NAME=VALUE".
std::set<std::string> longOptions(const std::string& text, const std::regex& where) {
    std::set<std::string> out;
    for (std::sregex_iterator i(text.begin(), text.end(), where), end; i != end; ++i) {
        const std::string span = (*i)[1];
        static const std::regex option("(^|[^a-z0-9-])(--[a-z0-9][a-z0-9-]*)");
        for (std::sregex_iterator j(span.begin(), span.end(), option); j != end; ++j)
            out.insert((*j)[2]);
    }
    return out;
}

// What each subcommand's --help says, one after the other.
std::string helpTexts() {
    std::string all;
    for (const char* sub : {"render", "plot", "info"}) {
        const auto o =
            harness::finish(harness::startProgram(PLUSFX_BINARY, {sub, "--help"}, fs::current_path()));
        EXPECT_EQ(o.status, 0) << sub;
        all += o.out;
    }
    return all;
}

TEST(Manual, NamesEveryOptionOfTheCommandAndNoOther) {
    const std::string manual = readText(fs::path(PLUSFX_SOURCE_DIR) / "docs" / "command.md");
    // Options in the help's option lines; in the manual, in code spans and blocks.
    const auto helped = longOptions(helpTexts(), std::regex(R"((?:^|\n)\s+((?:-\w,)?--\S+))"));
    const auto named = longOptions(manual, std::regex("`([^`]+)`"));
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
    const std::string range = spoken(rates::kLowest) + " to " + spoken(rates::kHighest);
    for (const char* doc : {"command.md", "architecture.md", "pd.md"}) {
        const std::string text = readText(fs::path(PLUSFX_SOURCE_DIR) / "docs" / doc);
        static const std::regex quoted(R"(\d+ [kM]?Hz to \d+ [kM]?Hz)");
        for (std::sregex_iterator i(text.begin(), text.end(), quoted), end; i != end; ++i)
            EXPECT_EQ(i->str(), range) << doc;
    }
}

}  // namespace
