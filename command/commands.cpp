#include "commands.h"

#include "actions.h"
#include "audio.h"
#include "memory.h"
#include "render.h"
#include "staged.h"
#ifdef PLUSFX_PLOT
#include "plot.h"
#endif
#ifdef PLUSFX_STATS
#include "stats.h"
#endif

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace plusfx::command {

namespace {

namespace fs = std::filesystem;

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
#endif

}  // namespace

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

#ifdef PLUSFX_PLOT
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

}  // namespace plusfx::command
