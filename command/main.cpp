// plusfx: renders audio files through a plusfx class loaded by the stand-in
// host, and describes a class's inlets, outlets and messages.

#include "actions.h"
#include "audio.h"
#include "render.h"
#include "staged.h"
#ifdef PLUSFX_PLOT
#include "plot.h"
#endif
#ifdef PLUSFX_STATS
#include "stats.h"
#endif

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace pfx;
namespace fs = std::filesystem;

constexpr const char* kActions = R"(Actions (for --before, -m, --at and score lines):
  NAME [NUMBER...]        a named message, e.g. "clear", "ft2 6"
  inlet N VALUE           a number into inlet N (0 = leftmost)
  rebuild [chain=64|older] [rate=HZ]
                          a DSP rebuild, as when audio is switched off and on;
                          it may switch the chain or the rate the class is
                          given, 1000 to 10000000 Hz (the file keeps its own)
  msg NAME [NUMBER...]    a message whose name is inlet, rebuild or msg
An action at sample offset T is delivered before the first vector that starts
at or after T. At one offset, actions keep the order of the command line (a
score's lines in the place of its --score). Numbers are decimal; nan and inf
are not numbers.

Score file: one "OFFSET ACTION" a line; '#' starts a comment; blank lines are
skipped; lines need not be in order of offset.
  # offset  action
  0         ft2 6          # mid gain +6 dB after the build
  48000     inlet 3 -6     # side gain -6 dB from one second on
  96000     rebuild chain=older

Output: with no -o, INPUT renders to STEM-CLASS.EXT in the current folder and
the default signal to plusfx-CLASS.wav. The sample format is --format's, else
the input's where the output type holds it, else 64-bit float for the default
signal, 32-bit float or 24-bit integer otherwise. The output appears only when
complete; an existing file of that name is replaced.

Examples:
  plusfx render -c +matrix~                       the default signal, mid/side
  plusfx render -c +matrix~ in.wav -o ms.wav -m "ft2 -3"
  plusfx render -c +matrix~ in.wav -o out.wav --chain older -b 1,64,1000
  plusfx render -c +matrix~ *.wav --out-dir rendered --jobs 8
  plusfx render --bundle ./my~.so in.wav -o out.wav --score automation.txt
)";

constexpr const char* kPlotHelp = R"(Kinds (the class's default in brackets):
  curve        static input level to output level, both detectors   [+compand~]
  step         the gain over time for a level step up and back down
  transfer     output against input for a slow ramp        [+polyshape~, +decimate~]
  harmonics    levels of harmonics 1-10 of a full-scale sine
  spectrum     the spectrum of a sine or noise through the class, and the input's
                                                                 [other classes]
  spectrogram  time against frequency of a sweep, or of INPUT     [+tapewarp~]
  vectorscope  the stereo image of the input and of the output       [+matrix~]
Every figure is measured by running the class through the stand-in host, at
--rate (RATES, default 48000) or the input file's rate, with the
actions applied as in render (--before, -m, -n, --at, --score; their forms and
the score file's are in plusfx render --help). --rate is the rate of the test
signals here. The picture and the CSV appear only when complete.

Examples:
  plusfx plot -c +compand~ -m "ft1 0.25" -m "ft2 -30" -o curve.png
  plusfx plot -c +polyshape~ -k harmonics -m "p1 -60" -m "p3 0" -o h.svg --data h.csv
  plusfx plot -c +tapewarp~ -m "pitchFactor 19" song.wav -o warp.png
)";

fs::path exeFolder() {
    std::error_code ec;
    const auto exe = fs::canonical("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// The bundle folder next to the program (the build's layout), or the
// installed one, <prefix>/lib/plusfx/bundles beside <prefix>/bin.
fs::path defaultBundles() {
    const auto here = exeFolder();
    std::error_code ec;
    if (fs::is_directory(here / "bundles", ec)) return here / "bundles";
    const auto installed = here.parent_path() / "lib" / "plusfx" / "bundles";
    if (fs::is_directory(installed, ec)) return installed;
    return here / "bundles";
}

struct ClassChoice {
    std::string name;    // --class
    std::string bundle;  // --bundle
    std::string folder;  // --bundles
};

void addClassOptions(CLI::App* app, ClassChoice& c, bool named) {
    if (named)
        app->add_option("-c,--class", c.name,
                        "The class to render through, by name (+matrix~, or just matrix), "
                        "loaded from the bundle folder")->type_name("NAME");
    app->add_option("--bundle", c.bundle, "Load the class from this bundle file instead")
        ->type_name("FILE");
    app->add_option("--bundles", c.folder,
                    "The bundle folder (default: bundles/ next to plusfx, or the installed "
                    "lib/plusfx/bundles)")->type_name("DIR");
}

// Loads the chosen class and describes it.
standin::ClassInfo load(const ClassChoice& c) {
    std::string error;
    std::optional<std::string> name;
    if (!c.bundle.empty()) {
        if (!c.name.empty()) throw UsageError("give --class or --bundle, not both");
        name = standin::loadBundle(c.bundle, &error);
    } else {
        if (c.name.empty()) throw UsageError("name a class with --class (plusfx info lists them)");
        const fs::path folder = c.folder.empty() ? defaultBundles() : fs::path(c.folder);
        name = standin::loadClass(c.name, folder, &error);
        // "matrix" stands for "+matrix~".
        const std::string longName = "+" + c.name + "~";
        if (!name && c.name.front() != '+' && c.name.back() != '~') {
            std::string second;
            name = standin::loadClass(longName, folder, &second);
            // Neither bundle there: both names are said. The long name's
            // bundle there but not loading: its reason is.
            const bool firstMissing = error.starts_with("unknown class");
            if (!name && firstMissing && second.starts_with("unknown class"))
                error = "unknown class '" + c.name + "' (neither " + (folder / (c.name + ".so")).string() +
                        " nor " + (folder / (longName + ".so")).string() + " is there)";
            else if (!name && firstMissing)
                error = second;
        }
    }
    if (!name) throw Failure(error);
    auto info = standin::describe(*name, &error);
    standin::clearConsole();
    if (!info) throw Failure(error);
    return *info;
}

int info(const ClassChoice& c) {
    if (c.name.empty() && c.bundle.empty()) {
        const fs::path folder = c.folder.empty() ? defaultBundles() : fs::path(c.folder);
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.path().extension() == ".so") names.insert(e.path().stem().string());
        if (ec) throw Failure("cannot list " + folder.string() + ": " + ec.message());
        std::printf("Classes in %s:\n", folder.c_str());
        for (const auto& n : names) std::printf("  %s\n", n.c_str());
        return 0;
    }
    const auto i = load(c);
    std::printf("%s\n\nInlets (a number into a signal inlet arrives as \"float\"):\n", i.name.c_str());
    for (int k = 0; k < i.inlets; ++k) {
        const bool signal = i.inletMessages[k] == "float";
        std::printf("  %d  %-7s %s\n", k, signal ? "signal" : i.inletMessages[k].c_str(),
                    i.inletLabels[k].c_str());
    }
    std::printf("\nOutlets:\n");
    for (int k = 0; k < i.signalOutlets; ++k)
        std::printf("  %d  %-7s %s\n", k, "signal", i.outletLabels[k].c_str());
    std::printf("\nMessages:\n");
    std::string hostOnly;
    for (const auto& m : i.methods) {
        if (m.hostOnly()) {
            hostOnly += " " + m.name;
            continue;
        }
        std::string args;
        for (std::size_t k = 0; k < m.codes.size(); ++k) args += " NUMBER";
        std::printf("  %s%s\n", m.name.c_str(), args.c_str());
    }
    std::printf("\nSent by the host only:%s\n", hostOnly.c_str());
    return 0;
}

struct RenderOptions {
    ClassChoice cls;
    std::vector<std::string> inputs;
    std::string output, outDir, chain = "64", blocks = "64", blockFile, format;
    double rate = 0;
    CLI::Option* rateOption = nullptr;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::optional<std::uint64_t> maxMemory;
    CLI::Option *before, *message, *number, *at, *score, *set;
    bool stats = false;     // --stats
    std::string statsJson;  // --stats-json
};

// Actions in the order the options were given: -m, -n and --set at offset 0,
// --at at theirs, each score's lines in its place; then stably by offset.
std::vector<Action> timedActions(CLI::App* app, const RenderOptions& o, const standin::ClassInfo& info) {
    std::vector<Action> list;
    std::map<const CLI::Option*, std::size_t> used;
    for (const CLI::Option* opt : app->parse_order()) {
        if (opt != o.message && opt != o.number && opt != o.at && opt != o.score && opt != o.set) continue;
        const std::string& value = opt->results().at(used[opt]++);
        if (opt == o.message) {
            Action a = parseAction(value, "-m '" + value + "'");
            a.offset = 0;
            list.push_back(std::move(a));
        } else if (opt == o.number) {
            list.push_back(parseNumberOption(value));
        } else if (opt == o.set) {
            list.push_back(parseSetting(value, info));
        } else if (opt == o.at) {
            list.push_back(parseTimed(value, "--at '" + value + "'"));
        } else {
            for (auto& a : readScore(value)) list.push_back(std::move(a));
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Action& a, const Action& b) { return a.offset < b.offset; });
    return list;
}

std::vector<Job> jobsFor(const RenderOptions& o, const std::string& word) {
    std::vector<Job> jobs;
    fs::path folder = o.outDir;
    if (!o.outDir.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder))
            throw Failure("cannot make the folder " + o.outDir + ": " +
                          (ec ? ec.message() : std::string("a file of that name is in the way")));
    }
    if (o.inputs.empty()) {
        const fs::path name = "plusfx-" + word + ".wav";
        jobs.push_back({std::nullopt, !o.output.empty() ? fs::path(o.output) : folder / name});
        return jobs;
    }
    std::set<fs::path> names;
    for (const auto& in : o.inputs) {
        const fs::path input = in;
        fs::path out;
        if (!o.output.empty())
            out = o.output;
        else if (!o.outDir.empty())
            out = folder / input.filename();
        else
            out = input.stem().string() + "-" + word + input.extension().string();
        if (!names.insert(out.filename()).second)
            throw Failure("two inputs are named " + input.filename().string() +
                          "; their outputs would collide in " + o.outDir);
        jobs.push_back({input, out});
    }
    return jobs;
}

// Options that conflict, checked before anything is loaded or read.
void checkCommandLine(const RenderOptions& o) {
    if (!o.output.empty() && !o.outDir.empty()) throw UsageError("give -o or --out-dir, not both");
    if (o.inputs.size() > 1 && o.outDir.empty())
        throw UsageError("several inputs render into a folder: give --out-dir");
    if (o.rateOption->count() > 0 && !o.inputs.empty())
        throw UsageError("--rate sets the rate of the default signal; an input file has its own");
}

// The class, chain, blocks, rate and actions, as render and plot take them.
Plan planFor(CLI::App* app, const RenderOptions& o) {
    Plan plan;
    plan.info = load(o.cls);
    plan.instanceBytes = measureInstance(plan.info);
    plan.maxMemory = o.maxMemory;
    plan.chain = o.chain == "older" ? standin::Chain::Older : standin::Chain::Bits64;
    plan.blocks = o.blockFile.empty() ? parseBlocks(o.blocks, "--block") : readBlocks(o.blockFile);
    if (!o.format.empty()) plan.subtype = subtypeNamed(o.format);
    if (o.rateOption->count() > 0) plan.defaultRate = o.rate;
    for (const auto& text : o.before->results()) {
        Action a = parseAction(text, "--before '" + text + "'");
        if (a.kind == Action::Kind::Rebuild) throw UsageError("--before takes no rebuild");
        plan.before.push_back(std::move(a));
    }
    plan.timed = timedActions(app, o, plan.info);
    for (const auto& a : plan.before) check(a, plan.info);
    for (const auto& a : plan.timed) check(a, plan.info);
    return plan;
}

int render(CLI::App* app, const RenderOptions& o) {
    checkCommandLine(o);
    Plan plan = planFor(app, o);
    const auto jobs = jobsFor(o, classWord(plan.info.name));
#ifdef PLUSFX_STATS
    if (!o.stats && o.statsJson.empty()) return renderAll(plan, jobs, o.jobs);
    std::optional<fs::path> json;
    if (!o.statsJson.empty()) checkOutputPath(*(json = fs::path(o.statsJson)), nullptr);
    StatsReport report(o.stats, json, jobs.size());
    plan.stats = &report;
    const int status = renderAll(plan, jobs, o.jobs);
    if (status < 128) report.write();
    return status;
#else
    return renderAll(plan, jobs, o.jobs);
#endif
}

#ifdef PLUSFX_PLOT
struct PlotOptions : RenderOptions {
    std::string kind, data, size = "900x600", signal;
    double frequency = 1000;
};

int plot(CLI::App* app, const PlotOptions& o) {
    removeStagedOnInterrupt();
    Plan plan = planFor(app, o);
    PlotRequest r;
    r.kind = o.kind;
    r.signal = o.signal;
    if (o.output.empty()) throw Failure("name the picture with -o FILE.png, .svg or .pdf");
    r.picture = o.output;
    if (!o.data.empty()) r.data = fs::path(o.data);
    if (o.inputs.size() > 1) throw Failure("plot takes one input file");
    if (!o.inputs.empty()) r.input = fs::path(o.inputs.front());
    r.frequency = o.frequency;
    if (std::sscanf(o.size.c_str(), "%dx%d", &r.width, &r.height) != 2 || r.width < 200 ||
        r.height < 150 || r.width > 8000 || r.height > 8000)
        throw Failure("--size " + o.size + " is not WIDTHxHEIGHT from 200x150 to 8000x8000");
    plotClass(plan, r);
    return 0;
}
#endif

// The default signal's rate: a whole number of Hz in range, as a file
// header holds it.
const CLI::Validator sampleRate(
    [](std::string& text) {
        const auto v = parseNumber(text);
        if (!v) return "'" + text + "' is not a number";
        return standin::rateAccepted(*v) && std::floor(*v) == *v
                   ? std::string()
                   : "'" + text + "' is not a whole number from " +
                         std::to_string(static_cast<long>(standin::kLowestRate)) + " to " +
                         std::to_string(static_cast<long>(standin::kHighestRate));
    },
    "");
// The test signals' rate in plot: a whole number of Hz; plot itself refuses
// one outside the rates it measures at (kPlotLowestRate to kPlotHighestRate).
const CLI::Validator wholeRate(
    [](std::string& text) {
        const auto v = parseNumber(text);
        if (!v) return "'" + text + "' is not a number";
        return std::floor(*v) == *v ? std::string() : "'" + text + "' is not a whole number";
    },
    "");

// A size in bytes: a number, optionally with K, M, G or T (powers of 1024).
std::optional<std::uint64_t> parseSize(const std::string& text) {
    std::string number = text;
    double scale = 1;
    if (!number.empty()) {
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(number.back())));
        const std::string units = "KMGT";
        if (const auto k = units.find(unit); k != std::string::npos) {
            scale = std::ldexp(1.0, 10 * static_cast<int>(k + 1));
            number.pop_back();
        }
    }
    const auto v = parseNumber(number);
    if (!v || *v <= 0 || *v * scale >= 0x1p63) return std::nullopt;
    return static_cast<std::uint64_t>(*v * scale);
}

const CLI::Validator memorySize(
    [](std::string& text) {
        return parseSize(text) ? std::string()
                               : "'" + text + "' is not a size (bytes, or a number with K, M, G or T)";
    },
    "");

}  // namespace

int main(int argc, char** argv) {
    rememberUmask();
    catchInterrupts();

    CLI::App app{"plusfx: renders audio files through the plusfx signal classes, as the host "
                 "would run them in a patch."};
    app.require_subcommand(1);
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "plusfx: " + std::string(e.what()) + " (see plusfx --help)\n";
    });

    RenderOptions o;
    auto* render_ = app.add_subcommand("render", "Render audio files (or the default signal) "
                                                 "through a class");
    addClassOptions(render_, o.cls, true);
    render_->add_option("inputs", o.inputs,
                        "Audio files to render (WAV, AIFF, FLAC, ...); none: the embedded "
                        "default signal, four seconds of stereo test audio")->type_name("INPUT");
    render_->add_option("-o,--output", o.output, "The output file; its extension picks the type")
        ->type_name("FILE");
    render_->add_option("-d,--out-dir", o.outDir,
                        "Render each input into this folder under its own name (made if missing)")
        ->type_name("DIR");
    render_->add_option("-f,--format", o.format,
                        "Output sample format: pcm16, pcm24, pcm32, float or double")
        ->check(CLI::IsMember({"pcm16", "pcm24", "pcm32", "float", "double"}).description(""))
        ->type_name("FORMAT");
    // The chain, the block lengths, the rate and the actions: the same for
    // render and plot.
    auto addActionOptions = [](CLI::App* sub, RenderOptions& o, const std::string& rateHelp,
                               const CLI::Validator& rate) {
        sub->add_option("--chain", o.chain, "The DSP chain: 64 (perform64) or older (perform)")
            ->check(CLI::IsMember({"64", "older"}).description(""))->type_name("64|older")->capture_default_str();
        auto* blocks = sub->add_option("-b,--block", o.blocks,
                            "Block length in samples, or a sequence used in a cycle: 64 or 1,64,1000 "
                            "(1 to 1048576)")->type_name("SIZES")->capture_default_str();
        sub->add_option("--block-file", o.blockFile,
                            "Read the block-length sequence from a file (numbers, '#' comments)")
            ->type_name("FILE")
            ->excludes(blocks);
        o.rateOption = sub->add_option("--rate", o.rate, rateHelp)->check(rate)->type_name("HZ");
        o.before = sub->add_option("--before", "An action sent right after creation, before the "
                                       "DSP build (a build resets some classes' parameters)")
            ->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("ACTION");
        o.message = sub->add_option("-m,--message", "An action sent right after the DSP build, "
                                        "before the first vector: \"ft2 6\", \"clear\"")
            ->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("ACTION");
        o.number = sub->add_option("-n,--number", "A number into an inlet right after the DSP "
                                       "build: 2=6 sends 6 into inlet 2")
            ->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("INLET=VALUE");
        o.set = sub->add_option("--set", "A parameter by name right after the DSP build: "
                                    "ratio=0.25 (the names are in the README)")
            ->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("NAME=VALUE");
        o.at = sub->add_option("-a,--at", "An action at a sample offset: \"48000 ft2 -3\", "
                                   "\"96000 rebuild chain=older\"")
            ->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("\"OFFSET ACTION\"");
        o.score = sub->add_option("-s,--score", "A score file of timed actions (format below)")
            ->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->type_name("FILE");
    };
    addActionOptions(render_, o,
                     "Sample rate of the default signal in Hz (default 48000); a file's build uses "
                     "the file's rate",
                     sampleRate);
    render_->add_option("-j,--jobs", o.jobs, "Files rendered at once (default: all cores)")
        ->check(CLI::Range(1u, 1024u).description(""))->type_name("N");
#ifdef PLUSFX_STATS
    render_->add_flag("--stats", o.stats,
                      "Print the peak, true peak, RMS, loudness (LUFS) and loudness range of "
                      "the input and the output of every channel group");
    render_->add_option("--stats-json", o.statsJson, "Write those figures to this file as JSON")
        ->type_name("FILE");
#endif
    render_->add_option_function<std::string>(
               "--max-memory", [&o](const std::string& text) { o.maxMemory = parseSize(text); },
               "The most memory the renders may hold at once, e.g. 512M or 2G (default: what the "
               "machine has available)")
        ->check(memorySize)->type_name("SIZE");
    render_->footer(kActions);

#ifdef PLUSFX_PLOT
    PlotOptions po;
    auto* plot_ = app.add_subcommand("plot", "Draw what a class does, measured by running it on "
                                             "test signals (or an input file)");
    addClassOptions(plot_, po.cls, true);
    plot_->add_option("input", po.inputs,
                      "An audio file to show instead of the test signal (spectrum, spectrogram, "
                      "vectorscope)")->type_name("INPUT");
    plot_->add_option("-o,--output", po.output, "The picture: FILE.png, FILE.svg or FILE.pdf")
        ->type_name("FILE");
    plot_->add_option("-k,--kind", po.kind, "What to draw (default: the class's own picture)")
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(kPlotKinds), std::end(kPlotKinds)))
                    .description(""))
        ->type_name("KIND");
    plot_->add_option("--data", po.data, "Write the measured numbers behind the picture as CSV")
        ->type_name("FILE.csv");
    plot_->add_option("--size", po.size, "Width and height in pixels (points for SVG and PDF)")
        ->type_name("WxH")->capture_default_str();
    plot_->add_option("--signal", po.signal,
                      "The test signal: sine or noise (spectrum), sweep, sine or noise (spectrogram)")
        ->check(CLI::IsMember({"sine", "noise", "sweep"}).description(""))->type_name("SIGNAL");
    plot_->add_option("--freq", po.frequency, "The frequency of the test tones in Hz")
        ->type_name("HZ")->capture_default_str();
    const std::string plotRates = std::to_string(static_cast<long>(kPlotLowestRate)) + " to " +
                                  std::to_string(static_cast<long>(kPlotHighestRate)) + " Hz";
    addActionOptions(plot_, po,
                     "Sample rate of the test signals, a whole number of Hz from " + plotRates +
                         " (default 48000); an input file is measured at its own rate",
                     wholeRate);
    std::string plotHelp = kPlotHelp;
    plotHelp.replace(plotHelp.find("RATES"), 5, plotRates);
    plot_->footer(plotHelp);
#else
    auto* plot_ = app.add_subcommand("plot", "Not in this build: plusfx was built without PLplot or FFTW")
                      ->prefix_command();
#endif

    ClassChoice infoClass;
    auto* info_ = app.add_subcommand("info", "Show a class's inlets, outlets and messages; with "
                                             "no class, list the classes in the bundle folder");
    info_->add_option("class", infoClass.name, "The class, by name (+matrix~ or matrix)")
        ->type_name("CLASS");
    addClassOptions(info_, infoClass, false);

    // A first word that is no command is named, rather than only missed.
    if (const std::string first = argc > 1 ? argv[1] : "-";
        (first.empty() || first.front() != '-') && first != "render" && first != "plot" && first != "info") {
        std::fprintf(stderr, "plusfx: %s is not a command: give render, plot or info (see plusfx --help)\n",
                     quoted(argv[1]).c_str());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    try {
        if (render_->parsed()) return render(render_, o);
#ifdef PLUSFX_PLOT
        if (plot_->parsed()) return plot(plot_, po);
#else
        if (plot_->parsed()) throw Failure("plot is not in this build: plusfx was built without PLplot or FFTW");
#endif
        return info(infoClass);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "plusfx: %s (see plusfx --help)\n", e.what());
        return 2;
    } catch (const Failure& e) {
        std::fprintf(stderr, "plusfx: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "plusfx: out of memory before rendering; give shorter scores or block lists\n");
        return 1;
    }
}
