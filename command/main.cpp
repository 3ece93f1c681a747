// plusfx: renders audio files through a plusfx class loaded by the stand-in
// host, and describes a class's inlets, outlets and messages.

#include "actions.h"
#include "audio.h"
#include "memory.h"
#include "render.h"
#include "staged.h"
#ifdef PLUSFX_PLOT
#include "plot.h"
#include "plot_kinds.h"
#endif
#ifdef PLUSFX_STATS
#include "stats.h"
#endif

#include <CLI/CLI.hpp>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace plusfx::command;
namespace fs = std::filesystem;

constexpr const char* actionsHelp = R"(Actions (for --before, -m, --at and score lines):
  NAME [NUMBER...]        a named message, e.g. "clear", "ft2 6"
  inlet N VALUE           a number into inlet N (0 = leftmost)
  rebuild [chain=64|older] [rate=HZ]
                          a DSP rebuild, as when audio is switched off and on;
                          it may switch the chain or the rate the class is
                          given, RATES (the file keeps its own)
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
the default signal to plusfx-CLASS.wav; an input of a type plusfx does not
write (OGG, Opus, MP3) renders to STEM-CLASS.wav. The sample format is
--format's, else the input's where the output type holds it (not a compressed
encoding), else 64-bit float for the default signal, 32-bit float or 24-bit
integer otherwise. The output appears only when complete; an existing file of
that name is replaced. No output may be a file the command reads.

Examples:
  plusfx render -c +matrix~                       the default signal, mid/side
  plusfx render -c +matrix~ in.wav -o ms.wav -m "ft2 -3"
  plusfx render -c +matrix~ in.wav -o out.wav --chain older -b 1,64,1000
  plusfx render -c +matrix~ *.wav --out-dir rendered --jobs 8
  plusfx render --bundle ./my~.so in.wav -o out.wav --score automation.txt
)";

// After the list of kinds (plot_kinds.h).
constexpr const char* plotHelp =
    R"(Every figure is measured by running the class through the stand-in host, at
--rate (RATES, default DEFAULT) or the input file's rate, with the
actions applied as in render (--before, -m, -n, --at, --score; their forms and
the score file's are in plusfx render --help). --rate is the rate of the test
signals here. The picture and the CSV appear only when complete.

Examples:
  plusfx plot -c +compand~ -m "ft1 0.25" -m "ft2 -30" -o curve.png
  plusfx plot -c +polyshape~ -k harmonics -m "p1 -60" -m "p3 0" -o h.svg --data h.csv
  plusfx plot -c +tapewarp~ -m "pitchFactor 19" song.wav -o warp.png
)";

// "1000 to 10000000 Hz": a range of rates as the help texts write it.
std::string hertzRange(double lowest, double highest) {
    return std::to_string(static_cast<long>(lowest)) + " to " +
           std::to_string(static_cast<long>(highest)) + " Hz";
}

// A help text with each placeholder (RATES, DEFAULT) given its value, so that
// the text quotes the constants themselves.
std::string filled(std::string text, const std::string& rates) {
    const std::pair<std::string, std::string> values[] = {
        {"RATES", rates}, {"DEFAULT", std::to_string(static_cast<long>(defaultSampleRate))}};
    for (const auto& [name, value] : values)
        if (const auto at = text.find(name); at != std::string::npos)
            text.replace(at, name.size(), value);
    return text;
}

// The folder of the running program: the kernel names its file with every
// link resolved already, so one read of the link is the whole path.
fs::path exeFolder() {
    static const fs::path folder = [] {
        std::error_code ec;
        const auto exe = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path(".") : exe.parent_path();
    }();
    return folder;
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
    std::string name;  // --class
    std::string bundle;  // --bundle
    std::string folder;  // --bundles
};

void addClassOptions(CLI::App* app, ClassChoice& c, bool named) {
    if (named)
        app->add_option("-c,--class", c.name,
                        "The class to render through, by name (+matrix~, or just matrix), "
                        "loaded from the bundle folder")
            ->type_name("NAME");
    app->add_option("--bundle", c.bundle, "Load the class from this bundle file instead")
        ->type_name("FILE");
    app->add_option("--bundles", c.folder,
                    "The bundle folder (default: bundles/ next to plusfx, or the installed "
                    "lib/plusfx/bundles)")
        ->type_name("DIR");
}

// Loads the chosen class and describes it.
plusfx::standin::ClassInfo load(const ClassChoice& c) {
    std::string error;
    std::optional<std::string> name;
    if (!c.bundle.empty()) {
        if (!c.name.empty()) throw UsageError("give --class or --bundle, not both");
        name = plusfx::standin::loadBundle(c.bundle, &error);
    } else {
        if (c.name.empty()) throw UsageError("name a class with --class (plusfx info lists them)");
        const fs::path folder = c.folder.empty() ? defaultBundles() : fs::path(c.folder);
        name = plusfx::standin::loadClass(c.name, folder, &error);
        // "matrix" stands for "+matrix~".
        const std::string longName = "+" + c.name + "~";
        if (!name && c.name.front() != '+' && c.name.back() != '~') {
            std::string second;
            name = plusfx::standin::loadClass(longName, folder, &second);
            // Neither bundle there: both names are said. The long name's
            // bundle there but not loading: its reason is.
            const bool firstMissing = error.starts_with("unknown class");
            if (!name && firstMissing && second.starts_with("unknown class"))
                error = "unknown class '" + c.name + "' (neither " +
                        (folder / (c.name + ".so")).string() + " nor " +
                        (folder / (longName + ".so")).string() + " is there)";
            else if (!name && firstMissing)
                error = second;
        }
    }
    if (!name) throw Failure(error);
    auto info = plusfx::standin::describe(*name, &error);
    plusfx::standin::clearConsole();
    if (!info) throw Failure(error);
    return *info;
}

int infoCommand(const ClassChoice& c) {
    if (c.name.empty() && c.bundle.empty()) {
        const fs::path folder = c.folder.empty() ? defaultBundles() : fs::path(c.folder);
        std::set<std::string> names;
        std::error_code ec;
        for (auto e = fs::directory_iterator(folder, ec); !ec && e != fs::directory_iterator();
             e.increment(ec))
            if (e->path().extension() == ".so") names.insert(e->path().stem().string());
        if (ec) throw Failure("cannot list " + folder.string() + ": " + ec.message());
        // A folder without bundles is said to be one, not shown as an empty list.
        if (names.empty())
            throw Failure(folder.string() + " holds no class bundles (NAME.so); give --bundles " +
                          "the build's bundles/ folder");
        std::printf("Classes in %s:\n", printable(folder.string()).c_str());
        for (const auto& n : names) std::printf("  %s\n", printable(n).c_str());
        return 0;
    }
    const auto i = load(c);
    std::printf("%s\n\nInlets (a number into a signal inlet arrives as \"float\"):\n",
                i.name.c_str());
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
    bool stats = false;  // --stats
    std::string statsJson;  // --stats-json
};

// Actions in the order the options were given: -m, -n and --set at offset 0,
// --at at theirs, each score's lines in its place; then stably by offset.
std::vector<Action> timedActions(CLI::App* app, const RenderOptions& o,
                                 const plusfx::standin::ClassInfo& info) {
    std::vector<Action> list;
    // The limit is read (the machine's memory, the process's) only where a
    // score or a sort is to be kept to it: most lines have neither.
    std::optional<std::optional<std::uint64_t>> known;
    const auto limit = [&] {
        if (!known) known = memoryLimit(o.maxMemory);
        return *known;
    };
    std::map<const CLI::Option*, std::size_t> used;
    for (const CLI::Option* opt : app->parse_order()) {
        if (opt != o.message && opt != o.number && opt != o.at && opt != o.score && opt != o.set)
            continue;
        const std::string& value = opt->results().at(used[opt]++);
        if (opt == o.message) {
            Action a = parseAction(value, "-m " + plusfx::command::quoted(value));
            a.offset = 0;
            list.push_back(std::move(a));
        } else if (opt == o.number) {
            list.push_back(parseNumberOption(value));
        } else if (opt == o.set) {
            list.push_back(parseSetting(value, info));
        } else if (opt == o.at) {
            list.push_back(parseTimed(value, "--at " + plusfx::command::quoted(value)));
        } else {
            readScore(value, list, limit());
        }
    }
    // A score is mostly in order already; sorting takes half the list again.
    const auto byOffset = [](const Action& a, const Action& b) { return a.offset < b.offset; };
    if (std::is_sorted(list.begin(), list.end(), byOffset)) return list;
    if (const auto most = limit();
        most && residentBytes() + list.size() / 2 * sizeof(Action) > *most)
        throw Failure("the actions need more memory than the limit of " +
                      sizeText(static_cast<double>(*most)) + " allows to be put in order");
    std::stable_sort(list.begin(), list.end(), byOffset);
    return list;
}

// The folder of --out-dir, made once every check has passed.
void makeOutDir(const RenderOptions& o) {
    if (o.outDir.empty()) return;
    std::error_code ec;
    fs::create_directories(o.outDir, ec);
    if (ec || !fs::is_directory(o.outDir, ec))
        throw Failure("cannot make the folder " + o.outDir + ": " +
                      (ec ? ec.message() : std::string("a file of that name is in the way")));
}

std::vector<Job> jobsFor(const RenderOptions& o, const std::string& word) {
    std::vector<Job> jobs;
    const fs::path folder = o.outDir;
    if (o.inputs.empty()) {
        const fs::path name = "plusfx-" + word + ".wav";
        jobs.push_back({std::nullopt, !o.output.empty() ? fs::path(o.output) : folder / name});
        return jobs;
    }
    std::set<fs::path> names;
    for (const auto& in : o.inputs) {
        const fs::path input = in;
        fs::path out;
        if (isStandardInput(input) && o.output.empty())
            throw UsageError("standard input (-) has no name to name its output by: give -o");
        if (!o.output.empty())
            out = o.output;
        else if (!o.outDir.empty())
            out = folder / input.filename().replace_extension(writtenExtension(input));
        else
            out = input.stem().string() + "-" + word + writtenExtension(input);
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
    plan.chain =
        o.chain == "older" ? plusfx::standin::Chain::Older : plusfx::standin::Chain::Bits64;
    plan.blocks = o.blockFile.empty() ? parseBlocks(o.blocks, "--block") : readBlocks(o.blockFile);
    if (!o.format.empty()) plan.subtype = subtypeNamed(o.format);
    if (o.rateOption->count() > 0) plan.defaultRate = o.rate;
    for (const auto& text : o.before->results()) {
        Action a = parseAction(text, "--before " + plusfx::command::quoted(text));
        if (a.kind == Action::Kind::Rebuild) throw UsageError("--before takes no rebuild");
        plan.before.push_back(std::move(a));
    }
    plan.timed = timedActions(app, o, plan.info);
    for (const auto& a : plan.before) check(a, plan.info);
    for (const auto& a : plan.timed) check(a, plan.info);
    return plan;
}

// The files every command of this kind reads besides its inputs: the
// class's bundle, the scores and the block file.
std::vector<ReadFile> listsRead(const RenderOptions& o) {
    std::vector<ReadFile> reads;
    // The class's bundle, under either name it may be loaded by.
    if (!o.cls.bundle.empty()) reads.push_back({o.cls.bundle, "the bundle"});
    if (!o.cls.name.empty()) {
        const fs::path folder = o.cls.folder.empty() ? defaultBundles() : fs::path(o.cls.folder);
        for (const std::string& name : {o.cls.name, "+" + o.cls.name + "~"})
            reads.push_back({folder / (name + ".so"), "the bundle"});
    }
    for (const auto& score : o.score->results()) reads.push_back({score, "the score"});
    if (!o.blockFile.empty()) reads.push_back({o.blockFile, "the block file"});
    return reads;
}

// Every output of a render against every file it reads and each other.
void checkRenderFiles(const RenderOptions& o, const std::vector<Job>& jobs) {
    std::vector<ReadFile> reads = listsRead(o);
    std::vector<fs::path> writes;
    for (const Job& job : jobs) {
        if (job.input) reads.push_back({*job.input, "the input file"});
        writes.push_back(job.output);
    }
    if (!o.statsJson.empty()) writes.push_back(o.statsJson);
    checkOutputs(writes, reads);
}

int renderCommand(CLI::App* app, const RenderOptions& o) {
    checkCommandLine(o);
    Plan plan = planFor(app, o);
    const auto jobs = jobsFor(o, classWord(plan.info.name));
    checkRenderFiles(o, jobs);
    makeOutDir(o);
#ifdef PLUSFX_STATS
    if (!o.stats && o.statsJson.empty()) return renderAll(plan, jobs, o.jobs);
    std::optional<fs::path> json;
    if (!o.statsJson.empty()) json = fs::path(o.statsJson);
    StatsReport report(o.stats, json, jobs.size());
    plan.stats = &report;
    // The figures of the files rendered: a command that rendered none keeps
    // the file it would have replaced (a batch keeps the renders it made,
    // and their figures with them).
    const int status = renderAll(plan, jobs, o.jobs);
    if (status < 128) report.write();
    return status;
#else
    return renderAll(plan, jobs, o.jobs);
#endif
}

struct PlotOptions : RenderOptions {
    std::string kind, data, size = "900x600", signal;
    double frequency = 1000;
};

#ifdef PLUSFX_PLOT
// The plot module beside the program (the build's layout) or in the
// installed lib/plusfx, opened when a plot is asked for and not before.
PlotEntry openPlot() {
    const fs::path here = exeFolder();
    for (const fs::path& path :
         {here / plotModule, here.parent_path() / "lib" / "plusfx" / plotModule}) {
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) throw Failure(std::string("plot could not be loaded: ") + dlerror());
        if (void* entry = dlsym(module, plotEntry)) return reinterpret_cast<PlotEntry>(entry);
        throw Failure("plot could not be loaded: " + path.string() + " is not plusfx's");
    }
    throw Failure(std::string("plot could not be loaded: ") + plotModule +
                  " is neither beside plusfx nor in lib/plusfx");
}

int plotCommand(CLI::App* app, const PlotOptions& o) {
    if (o.output.empty()) throw Failure("name the picture with -o FILE.png, .svg or .pdf");
    if (o.inputs.size() > 1) throw Failure("plot takes one input file");
    if (o.rateOption->count() > 0 && !o.inputs.empty())
        throw UsageError("--rate sets the rate of the test signals; an input file has its own");
    std::vector<ReadFile> reads = listsRead(o);
    if (!o.inputs.empty()) reads.push_back({o.inputs.front(), "the input file"});
    std::vector<fs::path> writes{o.output};
    if (!o.data.empty()) writes.push_back(o.data);
    checkOutputs(writes, reads);
    Plan plan = planFor(app, o);
    PlotRequest r;
    r.kind = o.kind;
    r.signal = o.signal;
    r.picture = o.output;
    if (!o.data.empty()) r.data = fs::path(o.data);
    if (!o.inputs.empty()) r.input = fs::path(o.inputs.front());
    r.frequency = o.frequency;
    int end = 0;  // where the reading stopped: the whole text, or it is no size
    if (std::sscanf(o.size.c_str(), "%dx%d%n", &r.width, &r.height, &end) != 2 ||
        static_cast<std::size_t>(end) != o.size.size() || r.width < 200 || r.height < 150 ||
        r.width > 8000 || r.height > 8000)
        throw Failure("--size " + o.size + " is not WIDTHxHEIGHT from 200x150 to 8000x8000");
    openPlot()(plan, r);
    return 0;
}
#else
int plotCommand(CLI::App*, const PlotOptions&) {
    throw Failure("plot is not in this build: plusfx was built without PLplot or FFTW");
}
#endif

// A rate of the test signals: a whole number of Hz from `lowest` to
// `highest`, as a file header holds it.
CLI::Validator sampleRate(double lowest, double highest) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            const auto v = parseNumber(text);
            if (!v) return plusfx::command::quoted(text) + " is not a number";
            return *v >= lowest && *v <= highest && std::floor(*v) == *v
                       ? std::string()
                       : plusfx::command::quoted(text) + " is not a whole number from " +
                             std::to_string(static_cast<long>(lowest)) + " to " +
                             std::to_string(static_cast<long>(highest));
        },
        "");
}

// A name of a file or folder: given, not empty.
const CLI::Validator named(
    [](std::string& text) {
        return text.empty() ? std::string("an empty name is no file") : std::string();
    },
    "");

// A size in bytes: a whole number of bytes from 1 to 8 EiB, written as a
// number, optionally with K, M, G or T (powers of 1024). What is wrong with
// the text, or nothing.
std::optional<std::string> sizeProblem(const std::string& text, std::uint64_t* bytes = nullptr) {
    std::string number = text;
    double scale = 1;
    if (!number.empty()) {
        const char unit =
            static_cast<char>(std::toupper(static_cast<unsigned char>(number.back())));
        const std::string units = "KMGT";
        if (const auto k = units.find(unit); k != std::string::npos) {
            scale = std::ldexp(1.0, 10 * static_cast<int>(k + 1));
            number.pop_back();
        }
    }
    const auto v = parseNumber(number);
    if (!v || *v <= 0)
        return plusfx::command::quoted(text) +
               " is not a size (bytes, or a number with K, M, G or T)";
    const double size = *v * scale;
    if (size >= 0x1p63)
        return plusfx::command::quoted(text) +
               " is more memory than any machine has (the most is 8 EiB)";
    if (size < 1 || std::floor(size) != size)
        return plusfx::command::quoted(text) + " is not a whole number of bytes";
    if (bytes) *bytes = static_cast<std::uint64_t>(size);
    return std::nullopt;
}

// A count of files rendered at once: a whole number from 1 to 1024.
const CLI::Validator jobCount(
    [](std::string& text) {
        const auto v = parseNumber(text);
        return v && *v >= 1 && *v <= 1024 && std::floor(*v) == *v
                   ? std::string()
                   : plusfx::command::quoted(text) + " is not a whole number from 1 to 1024";
    },
    "");

const CLI::Validator memorySize([](std::string& text) { return sizeProblem(text).value_or(""); },
                                "");

// The chain, the block lengths, the rate and the actions: the same for
// render and plot, but for the rates each takes.
void addActionOptions(CLI::App* sub, RenderOptions& o, const CLI::Validator& rates,
                      const std::string& rateHelp) {
    sub->add_option("--chain", o.chain, "The DSP chain: 64 (perform64) or older (perform)")
        ->check(CLI::IsMember({"64", "older"}).description(""))
        ->type_name("64|older")
        ->capture_default_str();
    auto* blocks =
        sub->add_option("-b,--block", o.blocks,
                        "Block length in samples, or a sequence used in a cycle: 64 or 1,64,1000 "
                        "(1 to " +
                            std::to_string(maxBlockFrames) + ")")
            ->type_name("SIZES")
            ->capture_default_str();
    sub->add_option("--block-file", o.blockFile,
                    "Read the block-length sequence from a file (numbers, '#' comments)")
        ->check(named)
        ->type_name("FILE")
        ->excludes(blocks);
    o.rateOption = sub->add_option("--rate", o.rate, rateHelp)->check(rates)->type_name("HZ");
    auto actions = [&](const std::string& names, const std::string& help, const std::string& type) {
        return sub->add_option(names, help)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->type_name(type);
    };
    o.before = actions("--before",
                       "An action sent right after creation, before the DSP build (a build resets "
                       "some classes' parameters)",
                       "ACTION");
    o.message = actions("-m,--message",
                        "An action sent right after the DSP build, before the first vector: "
                        "\"ft2 6\", \"clear\"",
                        "ACTION");
    o.number = actions("-n,--number",
                       "A number into an inlet right after the DSP build: 2=6 sends 6 into inlet 2",
                       "INLET=VALUE");
    o.set =
        actions("--set",
                "A parameter by name right after the DSP build: ratio=0.25 (the names are in the "
                "README)",
                "NAME=VALUE");
    o.at = actions("-a,--at",
                   "An action at a sample offset: \"48000 ft2 -3\", \"96000 rebuild chain=older\"",
                   "\"OFFSET ACTION\"");
    o.score =
        actions("-s,--score", "A score file of timed actions (format below)", "FILE")->check(named);
}

// Each command's options are added only where the line names that command:
// every start would otherwise build the parser of all of them. Without them
// a command keeps its name and summary, all that plusfx --help shows of it.
CLI::App* addRender(CLI::App& app, RenderOptions& o, bool chosen) {
    auto* render =
        app.add_subcommand("render", "Render audio files (or the default signal) through a class");
    if (!chosen) return render;
    addClassOptions(render, o.cls, true);
    render
        ->add_option("inputs", o.inputs,
                     "Audio files to render (WAV, AIFF, FLAC, OGG, MP3, ...); none: the embedded "
                     "default signal, "
                     "four seconds of stereo test audio")
        ->check(named)
        ->type_name("INPUT");
    render->add_option("-o,--output", o.output, "The output file; its extension picks the type")
        ->check(named)
        ->type_name("FILE");
    render
        ->add_option("-d,--out-dir", o.outDir,
                     "Render each input into this folder under its own name (made if "
                     "missing)")
        ->check(named)
        ->type_name("DIR");
    render
        ->add_option("-f,--format", o.format,
                     "Output sample format: pcm16, pcm24, pcm32, float or double")
        ->check(CLI::IsMember({"pcm16", "pcm24", "pcm32", "float", "double"}).description(""))
        ->type_name("FORMAT");
    addActionOptions(render, o,
                     sampleRate(plusfx::standin::lowestRate, plusfx::standin::highestRate),
                     filled("Sample rate of the default signal in Hz (default DEFAULT); a file's "
                            "build uses the file's rate",
                            ""));
    render->add_option("-j,--jobs", o.jobs, "Files rendered at once (default: all cores)")
        ->check(jobCount)
        ->type_name("N");
#ifdef PLUSFX_STATS
    render->add_flag("--stats", o.stats,
                     "Print the peak, true peak, RMS, loudness (LUFS) and loudness range of "
                     "the input and the output of every channel group");
    render->add_option("--stats-json", o.statsJson, "Write those figures to this file as JSON")
        ->check(named)
        ->type_name("FILE");
#endif
    render
        ->add_option_function<std::string>(
            "--max-memory",
            [&o](const std::string& text) {
                std::uint64_t bytes = 0;
                if (!sizeProblem(text, &bytes)) o.maxMemory = bytes;
            },
            "The most memory the command may hold, e.g. 512M or 2G (default: what the machine has "
            "available)")
        ->check(memorySize)
        ->type_name("SIZE");
    render->footer(
        filled(actionsHelp, hertzRange(plusfx::standin::lowestRate, plusfx::standin::highestRate)));
    return render;
}

#ifdef PLUSFX_PLOT
std::vector<std::string> plotKindNames() {
    std::vector<std::string> names;
    for (const auto& k : plot_kinds::kindTable) names.emplace_back(k.name);
    return names;
}

CLI::App* addPlot(CLI::App& app, PlotOptions& o, bool chosen) {
    auto* plot =
        app.add_subcommand("plot",
                           "Draw what a class does, measured by running it on test signals (or "
                           "an input file)");
    if (!chosen) return plot;
    addClassOptions(plot, o.cls, true);
    plot->add_option("input", o.inputs,
                     "An audio file to show instead of the test signal (spectrum, spectrogram, "
                     "vectorscope)")
        ->check(named)
        ->type_name("INPUT");
    plot->add_option("-o,--output", o.output, "The picture: FILE.png, FILE.svg or FILE.pdf")
        ->check(named)
        ->type_name("FILE");
    plot->add_option("-k,--kind", o.kind, "What to draw (default: the class's own picture)")
        ->check(CLI::IsMember(plotKindNames()).description(""))
        ->type_name("KIND");
    plot->add_option("--data", o.data, "Write the measured numbers behind the picture as CSV")
        ->check(named)
        ->type_name("FILE.csv");
    plot->add_option("--size", o.size, "Width and height in pixels (points for SVG and PDF)")
        ->type_name("WxH")
        ->capture_default_str();
    plot->add_option("--signal", o.signal,
                     "The test signal: sine or noise (spectrum), sweep, sine or noise "
                     "(spectrogram)")
        ->check(CLI::IsMember({"sine", "noise", "sweep"}).description(""))
        ->type_name("SIGNAL");
    plot->add_option("--freq", o.frequency, "The frequency of the test tones in Hz")
        ->type_name("HZ")
        ->capture_default_str();
    const std::string plotRates = hertzRange(plotLowestRate, plotHighestRate);
    addActionOptions(plot, o, sampleRate(plotLowestRate, plotHighestRate),
                     filled("Sample rate of the test signals, a whole number of Hz from RATES "
                            "(default DEFAULT); an input file is measured at its own rate",
                            plotRates));
    plot->footer(filled(plot_kinds::helpList() + plotHelp, plotRates));
    return plot;
}
#else
CLI::App* addPlot(CLI::App& app, PlotOptions&, bool) {
    return app.add_subcommand("plot", "Not in this build: plusfx was built without PLplot or FFTW")
        ->prefix_command();
}
#endif

CLI::App* addInfo(CLI::App& app, ClassChoice& c, bool chosen) {
    auto* info =
        app.add_subcommand("info",
                           "Show a class's inlets, outlets and messages; with no class, list the "
                           "classes in the bundle folder");
    if (!chosen) return info;
    info->add_option("class", c.name, "The class, by name (+matrix~ or matrix)")
        ->type_name("CLASS");
    addClassOptions(info, c, false);
    return info;
}

// Runs the command the line names; every failure is one line and a status.
int run(CLI::App* render, const RenderOptions& o, CLI::App* plot, const PlotOptions& po,
        const ClassChoice& c) {
    try {
        if (render->parsed()) return renderCommand(render, o);
        if (plot->parsed()) return plotCommand(plot, po);
        return infoCommand(c);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "plusfx: %s (see plusfx --help)\n", printable(e.what()).c_str());
        return 2;
    } catch (const Interrupted&) {
        settleInterrupt();
        std::fprintf(stderr, "plusfx: interrupted\n");
        return 128 + interruptSignal();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr,
                     "plusfx: out of memory; give shorter scores or block lists, or a higher "
                     "--max-memory\n");
        return 1;
    } catch (const std::exception& e) {
        // A Failure, or what a library threw (a file system call, say).
        std::fprintf(stderr, "plusfx: %s\n", printable(e.what()).c_str());
        return 1;
    }
}

// What standard output could not take (a full disk, a closed pipe) makes
// the command fail: its output is not all there.
int finishOutput(int status) {
    const int error = finishStandardOutput();
    std::cout.flush();
    if (error == 0 && std::cout.good()) return status;
    std::fprintf(stderr, "plusfx: cannot write to standard output: %s\n",
                 std::strerror(error ? error : EIO));
    return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
    catchInterrupts();
    CLI::App app{
        "plusfx: renders audio files through the plusfx signal classes, as the host "
        "would run them in a patch."};
    app.require_subcommand(1);
    app.set_version_flag("--version",
                         "plusfx " PLUSFX_VERSION "\n" PLUSFX_COPYRIGHT
                         "\nReleased under the MIT licence (the LICENSE file), "
                         "without warranty.",
                         "Print the version and the licence and exit");
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return "plusfx: " + printable(e.what()) + " (see plusfx --help)\n";
    });
    RenderOptions o;
    PlotOptions po;
    ClassChoice infoClass;
    const std::string first = argc > 1 ? argv[1] : "-";
    auto* render = addRender(app, o, first == "render");
    auto* plot = addPlot(app, po, first == "plot");
    addInfo(app, infoClass, first == "info");

    // A first word that is no command is named, rather than only missed.
    if ((first.empty() || first.front() != '-') && first != "render" && first != "plot" &&
        first != "info") {
        std::fprintf(stderr,
                     "plusfx: %s is not a command: give render, plot or info (see plusfx --help)\n",
                     quoted(argv[1]).c_str());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return finishOutput(app.exit(e) == 0 ? 0 : 2);
    }
    const int status = run(render, o, plot, po, infoClass);
    settleInterrupt();
    return finishOutput(status);
}

#if defined(__SANITIZE_ADDRESS__) && defined(PLUSFX_PLOT)
// PLplot's driver loader (libltdl) and the font libraries under its cairo
// devices keep caches for the life of the process, which the leak checker of
// a sanitizer build would report at exit. The checker asks the program for
// these when it starts, before the plot module is opened, so they live here.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libltdl.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:"
           "libplplot\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
