#include "options.h"

#include "actions.h"
#include "render.h"
#ifdef PLUSFX_PLOT
#include "plot.h"
#include "plot_kinds.h"
#endif

#include <cmath>

namespace plusfx::command {

namespace {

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

}  // namespace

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

}  // namespace plusfx::command
