// The command line of plusfx: each command's options, with their checks and
// help texts, and what they leave for the commands (commands.cpp) to run.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plusfx::command {

struct ClassChoice {
    std::string name;  // --class
    std::string bundle;  // --bundle
    std::string folder;  // --bundles
};

struct RenderOptions {
    ClassChoice cls;
    std::vector<std::string> inputs;
    std::string output, outDir, chain = "64", blocks = "64", blockFile, format;
    double rate = 0;
    CLI::Option* rateOption = nullptr;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::optional<std::uint64_t> maxMemory;
    CLI::Option *before, *message, *number, *at, *score, *set;
    bool stats = false;  // --stats
    std::string statsJson;  // --stats-json
};

struct PlotOptions : RenderOptions {
    std::string kind, data, size = "900x600", signal;
    double frequency = 1000;
};

// Each command's options, added only where the line names that command
// (`chosen`): every start would otherwise build the parser of all of them.
// Without them a command keeps its name and summary, all that plusfx --help
// shows of it.
CLI::App* addRender(CLI::App& app, RenderOptions& o, bool chosen);
CLI::App* addPlot(CLI::App& app, PlotOptions& o, bool chosen);
CLI::App* addInfo(CLI::App& app, ClassChoice& c, bool chosen);

}  // namespace plusfx::command
