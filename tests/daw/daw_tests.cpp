// The CLAP plugins as a host runs them (plusfx-claphost, built from CLAP's
// headers), bit-compared with what `plusfx render -f float` makes of the same
// input: every class with parameters away from their defaults, on a stereo
// bus and (a mono class) on a mono one; parameter changes inside a block
// against timed messages; the state carried to a new plugin; a rate outside
// the classes' refused; and Qtractor's scanner listing every plugin with its
// parameters.

#include "class_rows.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Channels = std::vector<std::vector<float>>;

constexpr int rate = 48000;
constexpr std::size_t frames = 20000;

// Each class with parameters away from their defaults, by symbol.
const std::map<std::string, std::map<std::string, double>> cases = {
    {"+matrix~", {{"midGain", -3}, {"sideGain", 6}, {"direction", 1}}},
    {"+decimate~", {{"bitDepth", 6.5}, {"folding", 3}}},
    {"+compand~",
     {{"ratio", 0.25}, {"threshold", -20}, {"attack", 5}, {"makeupGain", 6}, {"rmsDetect", 1}}},
    {"+polyshape~", {{"p1", -6}, {"p2", -12}, {"p3", -18}, {"p5", -30}}},
    {"+tapewarp~", {{"time", 50}, {"feedback", 60}, {"pitchFactor", 19}, {"loopDepth", 40}}},
};

std::string wordOf(const std::string& name) { return name.substr(1, name.size() - 2); }
fs::path pluginOf(const std::string& name) {
    return fs::path(PLUSFX_CLAP_DIR) / ("plusfx-" + wordOf(name) + ".clap");
}
fs::path moduleOf(const std::string& name) {
    const std::string file = "plusfx-" + wordOf(name);
    return fs::path(PLUSFX_VST3_DIR) / (file + ".vst3") / "Contents" / "x86_64-linux" /
           (file + ".so");
}

// Tones and noise, quiet and loud in turn, different in each channel.
Channels testInput(int count) {
    Channels c(count, std::vector<float>(frames));
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < frames; ++i)
        for (int k = 0; k < count; ++k) {
            seed = seed * 1664525u + 1013904223u;
            const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
            const double level = (i / 2500) % 2 ? 0.9 : 0.05;
            c[k][i] = static_cast<float>(
                level * (0.6 * std::sin(2 * M_PI * (220 + 111 * k) * i / rate) + 0.3 * noise));
        }
    return c;
}

void writeWav(const fs::path& file, const Channels& c) {
    const auto n = static_cast<std::uint32_t>(c.size());
    const auto length = static_cast<std::uint32_t>(c[0].size());
    std::ofstream out(file, std::ios::binary);
    auto put = [&](std::uint32_t v, int bytes) {
        for (int b = 0; b < bytes; ++b) out.put(static_cast<char>(v >> 8 * b & 0xff));
    };
    out.write("RIFF", 4);
    put(36 + 4 * n * length, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4), put(3, 2), put(n, 2), put(rate, 4), put(rate * 4 * n, 4), put(4 * n, 2), put(32, 2);
    out.write("data", 4);
    put(4 * n * length, 4);
    for (std::uint32_t i = 0; i < length; ++i)
        for (std::uint32_t k = 0; k < n; ++k) out.write(reinterpret_cast<const char*>(&c[k][i]), 4);
}

// The float samples of a WAV file that plusfx or the host wrote (the data
// chunk follows a format chunk, maybe others between).
Channels readWav(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, &raw[at], 4);
        return v;
    };
    std::size_t channels = 0;
    for (std::size_t at = 12; at + 8 <= raw.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
        if (!std::memcmp(&raw[at], "fmt ", 4)) channels = static_cast<unsigned char>(raw[at + 10]);
        if (std::memcmp(&raw[at], "data", 4) || !channels) continue;
        const std::size_t length = u32(at + 4) / 4 / channels;
        Channels c(channels, std::vector<float>(length));
        for (std::size_t i = 0; i < length; ++i)
            for (std::size_t k = 0; k < channels; ++k)
                std::memcpy(&c[k][i], &raw[at + 8 + 4 * (i * channels + k)], 4);
        return c;
    }
    return {};
}

struct Ran {
    int status;
    std::string err, out;
};

// Runs a program, its standard output and error kept.
Ran run(const std::vector<std::string>& args, const fs::path& folder) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const fs::path out = folder / "stdout.txt", err = folder / "stderr.txt";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&files);
    auto text = [](const fs::path& f) {
        std::ifstream in(f);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text(err), text(out)};
}

fs::path freshFolder(const std::string& stem) {
    const fs::path f = fs::path(PLUSFX_TEST_WORK) / stem;
    fs::remove_all(f);
    fs::create_directories(f);
    return f;
}

std::string number(double v) {
    std::ostringstream s;
    s.precision(17);
    s << v;
    return s.str();
}

// A class's parameters as its plugin sends them: the case's values, else the
// rows' initial values. For plusfx render, one --set each; for the host,
// one --set INDEX=VALUE for each the case gives.
std::vector<std::string> referenceSets(const plusfx::class_rows::Class& c) {
    std::vector<std::string> args;
    for (const plusfx::class_rows::Row& r : c.rows) {
        const auto& given = cases.at(c.name);
        const auto v = given.find(r.symbol);
        args.insert(args.end(), {"--set", std::string(r.symbol) + "=" +
                                              number(v == given.end() ? r.initial : v->second)});
    }
    return args;
}

std::vector<std::string> hostSets(const plusfx::class_rows::Class& c) {
    std::vector<std::string> args;
    for (std::size_t k = 0; k < c.rows.size(); ++k) {
        const auto& given = cases.at(c.name);
        const auto v = given.find(c.rows[k].symbol);
        if (v != given.end())
            args.insert(args.end(), {"--set", std::to_string(k) + "=" + number(v->second)});
    }
    return args;
}

// The index of the first sample where two renders differ, or -1.
long firstDifference(const Channels& a, const Channels& b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].size() != b[k].size()) return 0;
        for (std::size_t i = 0; i < a[k].size(); ++i)
            if (std::memcmp(&a[k][i], &b[k][i], 4) != 0) return static_cast<long>(i);
    }
    return -1;
}

struct Case {
    const plusfx::class_rows::Class* c;
    int channels;  // the plugin's bus
    bool vst3 = false;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.c->name << " on " << c.channels << (c.vst3 ? " as VST3" : " as CLAP");
}

std::string nameOf(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.vst3 ? "vst3_" : "clap_") + wordOf(info.param.c->name) +
           (info.param.channels == 1 ? "_mono" : "_stereo");
}

std::vector<Case> everyPlugin(bool vst3 = false) {
    std::vector<Case> all;
    for (const plusfx::class_rows::Class& c : plusfx::class_rows::classes) {
        all.push_back({&c, 2, vst3});
        if (c.about.channels == 1) all.push_back({&c, 1, vst3});
    }
    return all;
}

std::vector<Case> bothFormats() {
    std::vector<Case> all = everyPlugin(false);
    for (const Case& c : everyPlugin(true)) all.push_back(c);
    return all;
}

class PluginRender : public ::testing::TestWithParam<Case> {
protected:
    fs::path folder;
    std::string id;
    void SetUp() override {
        const Case& p = GetParam();
        // A folder per test: CTest runs them side by side.
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& ch : test)
            if (ch == '/') ch = '-';
        folder = freshFolder("clap-" + test);
        id = "example.plusfx." + wordOf(p.c->name) + (p.channels == 1 ? ".mono" : "");
        writeWav(folder / "in.wav", testInput(p.channels));
    }
    Channels reference(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {PLUSFX_BINARY, "render", "-c", GetParam().c->name};
        for (const std::string& a : referenceSets(*GetParam().c)) args.push_back(a);
        for (const std::string& a : extra) args.push_back(a);
        args.insert(args.end(), {"-f", "float", "-o", (folder / "ref.wav").string(),
                                 (folder / "in.wav").string()});
        const Ran r = run(args, folder);
        EXPECT_EQ(r.status, 0) << r.err;
        return readWav(folder / "ref.wav");
    }
    // The format's host rendering in.wav into out.wav, with `extra` options.
    std::vector<std::string> hostCommand(const std::vector<std::string>& extra) {
        const Case& p = GetParam();
        std::vector<std::string> args =
            p.vst3 ? std::vector<std::string>{VST3HOST, "render", moduleOf(p.c->name).string()}
                   : std::vector<std::string>{CLAPHOST, "render", pluginOf(p.c->name).string(), id};
        args.insert(args.end(), {(folder / "in.wav").string(), (folder / "out.wav").string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    Channels host(const std::vector<std::string>& extra) {
        std::vector<std::string> args = hostCommand({});
        for (const std::string& a : hostSets(*GetParam().c)) args.push_back(a);
        for (const std::string& a : extra) args.push_back(a);
        const Ran r = run(args, folder);
        EXPECT_EQ(r.status, 0) << r.err;
        return readWav(folder / "out.wav");
    }
};

TEST_P(PluginRender, MatchesPlusfxRenderBitForBit) {
    const Channels want = reference({});
    ASSERT_EQ(want.size(), static_cast<std::size_t>(GetParam().channels));
    EXPECT_EQ(firstDifference(host({"--block", "512"}), want), -1);
    // Blocks of odd lengths, as hosts give them, change nothing; nor does a
    // host that processes in place.
    EXPECT_EQ(firstDifference(host({"--block", "77"}), want), -1);
    EXPECT_EQ(firstDifference(host({"--block", "77", "--in-place"}), want), -1);
}

TEST_P(PluginRender, StateCarriesEveryParameterToANewPlugin) {
    EXPECT_EQ(firstDifference(host({"--reload"}), reference({})), -1);
}

// A change of the first parameter and, where the class offers it, a press
// of "clear", each at an offset inside a host block of 512, land at that
// sample as timed messages do (plusfx delivers them at the start of its
// 8-sample vectors, so the offsets are multiples of 8).
TEST_P(PluginRender, ChangesInsideABlockLandAtTheirSample) {
    const plusfx::class_rows::Class& c = *GetParam().c;
    const plusfx::class_rows::Row& first = c.rows[0];
    const double value = first.lower + (first.upper - first.lower) / 4;
    std::vector<std::string> timed = {"-b", "8", "-a",
                                      "1000 " + std::string(first.message) + " " + number(value)};
    std::vector<std::string> events = {"--block", "512", "--at", "1000:0=" + number(value)};
    if (c.about.clearTrigger) {
        // The plugin sends every parameter again after its "clear".
        timed.insert(timed.end(), {"-a", "6000 clear"});
        for (std::size_t k = 0; k < c.rows.size(); ++k) {
            const auto& given = cases.at(c.name);
            const auto v = given.find(c.rows[k].symbol);
            const double now = k == 0 ? value : v == given.end() ? c.rows[k].initial : v->second;
            timed.insert(timed.end(),
                         {"-a", "6000 " + std::string(c.rows[k].message) + " " + number(now)});
        }
        events.insert(events.end(), {"--at", "6000:" + std::to_string(c.rows.size()) + "=1"});
    }
    const Channels want = reference(timed);
    const Channels before = host({"--block", "512"});
    ASSERT_NE(firstDifference(want, before), -1) << "the change makes no difference";
    EXPECT_EQ(firstDifference(host(events), want), -1);
}

TEST_P(PluginRender, RefusesARateTheClassesDoNotRunAtWithOneLine) {
    const Ran r = run(hostCommand({"--rate", "500"}), folder);
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(fs::exists(folder / "out.wav"));
    EXPECT_EQ(r.err, "plusfx error: " + std::string(GetParam().c->name) +
                         ": the classes run at 1000 to 10000000 Hz, not 500 Hz\n" +
                         (GetParam().vst3 ? "plusfx-vst3host: the plugin refused the setup\n"
                                          : "plusfx-claphost: the plugin refused to activate\n"));
}

INSTANTIATE_TEST_SUITE_P(Hosts, PluginRender, ::testing::ValuesIn(bothFormats()), nameOf);

// The host's list: every parameter's name, range and default is its row's.
TEST(ClapPlugins, ParametersAreTheRows) {
    const fs::path folder = freshFolder("clap-list");
    for (const plusfx::class_rows::Class& c : plusfx::class_rows::classes) {
        const Ran r = run({CLAPHOST, "list", pluginOf(c.name).string()}, folder);
        ASSERT_EQ(r.status, 0) << r.err;
        std::ostringstream want;
        for (int channels : {2, 1}) {
            if (channels == 1 && c.about.channels == 2) break;
            const std::string mono = channels == 1 ? " (mono)" : "";
            want << "example.plusfx." << wordOf(c.name) << (channels == 1 ? ".mono" : "")
                 << "|plusfx " << wordOf(c.name) << mono << "|" << channels << "\n";
            for (std::size_t k = 0; k < c.rows.size(); ++k) {
                const plusfx::class_rows::Row& row = c.rows[k];
                want << "  " << k << "|" << row.label << "|" << number(row.lower) << "|"
                     << number(row.upper) << "|" << number(row.initial) << "|"
                     << (row.kind == plusfx::class_rows::Kind::number ? "continuous" : "stepped")
                     << "\n";
            }
            if (c.about.clearTrigger) want << "  " << c.rows.size() << "|Clear|0|1|0|stepped\n";
        }
        EXPECT_EQ(r.out, want.str()) << c.name;
    }
}

// Qtractor's scanner loads each file headless and lists its plugins with
// their audio ports and parameter counts.
TEST(ClapPlugins, QtractorsScannerListsEveryPlugin) {
    if (!fs::exists(QTRACTOR_SCAN)) GTEST_SKIP() << "qtractor is not installed (tools/setup daw)";
    const fs::path folder = freshFolder("qtractor");
    for (const plusfx::class_rows::Class& c : plusfx::class_rows::classes) {
        const fs::path plugin = pluginOf(c.name);
        std::ofstream(folder / "request.txt") << "CLAP:" << plugin.string() << "\n";
        const std::string preload =
            *HOST_PRELOAD ? "LD_PRELOAD=" HOST_PRELOAD " ASAN_OPTIONS=detect_leaks=0 " : "";
        const Ran r = run({"/bin/sh", "-c",
                           preload + "QT_QPA_PLATFORM=offscreen " QTRACTOR_SCAN " < " +
                               (folder / "request.txt").string()},
                          folder);
        const std::string params = std::to_string(c.rows.size() + (c.about.clearTrigger ? 1 : 0));
        const std::string word = wordOf(c.name);
        const std::string stereo = "CLAP|plusfx " + word + "|2:2|0:0|" + params + ":0|";
        EXPECT_NE(r.out.find(stereo), std::string::npos) << r.out << r.err;
        if (word != "matrix") {
            const std::string mono = "CLAP|plusfx " + word + " (mono)|1:1|0:0|" + params + ":0|";
            EXPECT_NE(r.out.find(mono), std::string::npos) << r.out << r.err;
        }
    }
}

}  // namespace

// The Windows build of every plugin of both formats, run by the Windows
// build of the format's host under wine, renders what the Linux plugin
// renders.
namespace {

std::string windowsPath(const fs::path& p) {
    std::string s = "Z:" + fs::absolute(p).string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

std::string idOf(const Case& p) {
    return "example.plusfx." + wordOf(p.c->name) + (p.channels == 1 ? ".mono" : "");
}

// The project's host of the case's format rendering in.wav in FOLDER into
// OUT with the case's parameters, through the plugin file PLUGIN: the Linux
// build of the host, or the one HOSTS names ({folder of both hosts, the
// command that runs them}).
struct Hosts {
    std::string folder;
    std::vector<std::string> runner;
};
std::vector<std::string> hostRender(const Case& p, const fs::path& plugin, const fs::path& folder,
                                    const std::string& out, const Hosts& hosts = {}) {
    std::string host = p.vst3 ? VST3HOST : CLAPHOST;
    if (!hosts.folder.empty()) host = hosts.folder + "/" + fs::path(host).filename().string();
    std::vector<std::string> args = hosts.runner;
    args.insert(args.end(), {host, "render", plugin.string()});
    if (!p.vst3) args.push_back(idOf(p));
    args.insert(args.end(), {(folder / "in.wav").string(), (folder / out).string()});
    const std::vector<std::string> sets = hostSets(*p.c);
    args.insert(args.end(), sets.begin(), sets.end());
    return args;
}

std::vector<std::string> linuxRender(const Case& p, const fs::path& folder) {
    return hostRender(p, p.vst3 ? moduleOf(p.c->name) : pluginOf(p.c->name), folder, "linux.wav");
}

TEST(ClapOnWindows, EveryPluginRendersAsOnLinux) {
    if (std::string(PLUSFX_DAW_WINDOWS_DIR).empty()) GTEST_SKIP() << "no Windows build (mingw-w64)";
    if (!fs::exists(WINE)) GTEST_SKIP() << "wine is not installed (tools/setup max)";
    const fs::path folder = freshFolder("windows");
    const std::string prefix =
        "WINEPREFIX=" + (fs::path(PLUSFX_TEST_WORK) / "wine-prefix").string();
    for (const Case& p : bothFormats()) {
        const plusfx::class_rows::Class& c = *p.c;
        const std::string id = idOf(p);
        const std::string file = "plusfx-" + wordOf(c.name);
        writeWav(folder / "in.wav", testInput(p.channels));
        std::vector<std::string> sets = hostSets(c);
        const std::vector<std::string> linux = linuxRender(p, folder);
        const fs::path windowsPlugin = p.vst3
                                           ? fs::path(PLUSFX_DAW_WINDOWS_DIR) / (file + ".vst3") /
                                                 "Contents" / "x86_64-win" / (file + ".vst3")
                                           : fs::path(PLUSFX_DAW_WINDOWS_DIR) / (file + ".clap");
        std::vector<std::string> windows = {"/usr/bin/env",
                                            prefix,
                                            "WINEDEBUG=-all",
                                            "WINEDLLOVERRIDES=mscoree,mshtml=",
                                            WINE,
                                            p.vst3 ? WINDOWS_VST3HOST : WINDOWS_CLAPHOST,
                                            "render",
                                            windowsPath(windowsPlugin)};
        if (!p.vst3) windows.push_back(id);
        windows.insert(windows.end(),
                       {windowsPath(folder / "in.wav"), windowsPath(folder / "windows.wav")});
        windows.insert(windows.end(), sets.begin(), sets.end());
        const Ran a = run(linux, folder);
        ASSERT_EQ(a.status, 0) << a.err;
        const Ran b = run(windows, folder);
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(firstDifference(readWav(folder / "windows.wav"), readWav(folder / "linux.wav")),
                  -1)
            << id;
    }
}

// The macOS plugins' slices, loaded into the project's hosts by the stand-in
// host's Mach-O loader (their code signature checked, their imports of
// libSystem bound to the C library's or to stand-ins that abort, see
// hosts/standin/macho_runtime.cpp), render what the Linux plugins render:
// the x86_64 slices in the Linux hosts, the arm64 slices in the hosts' aarch64
// build under qemu-aarch64. In odd blocks, with the parameters carried in a
// saved state to a new plugin (the runtime's strings and allocation at work).
void expectSlicesRenderAsOnLinux(const std::string& arch, const Hosts& hosts) {
    const std::vector<std::string> options = {"--block", "77", "--reload"};
    const fs::path folder = freshFolder("mac-" + arch);
    for (const Case& p : bothFormats()) {
        const std::string file = "plusfx-" + wordOf(p.c->name);
        const fs::path executable = fs::path(PLUSFX_DAW_MAC_DIR) /
                                    (file + (p.vst3 ? ".vst3" : ".clap")) / "Contents" / "MacOS" /
                                    file;
        writeWav(folder / "in.wav", testInput(p.channels));
        std::vector<std::string> linux = linuxRender(p, folder);
        std::vector<std::string> mac = hostRender(p, executable, folder, "mac.wav", hosts);
        linux.insert(linux.end(), options.begin(), options.end());
        mac.insert(mac.end(), options.begin(), options.end());
        const Ran a = run(linux, folder);
        ASSERT_EQ(a.status, 0) << a.err;
        const Ran b = run(mac, folder);
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(firstDifference(readWav(folder / "mac.wav"), readWav(folder / "linux.wav")), -1)
            << idOf(p) << (p.vst3 ? " as VST3" : " as CLAP");
    }
}

TEST(MacSlices, EveryPluginsX86_64SliceRendersAsOnLinux) {
    if (std::string(PLUSFX_DAW_MAC_DIR).empty()) GTEST_SKIP() << "no macOS build (the host's SDK)";
    expectSlicesRenderAsOnLinux("x86_64", {});
}

TEST(MacSlices, EveryPluginsArm64SliceRendersAsOnLinuxUnderQemu) {
    if (std::string(AARCH64_HOSTS).empty())
        GTEST_SKIP() << "no macOS build, or no aarch64 compiler and qemu-aarch64 (tools/setup max)";
    expectSlicesRenderAsOnLinux("arm64",
                                {AARCH64_HOSTS, {QEMU_AARCH64, "-L", "/usr/aarch64-linux-gnu"}});
}

}  // namespace

// The DAW manual's table of what a DAW shows of each plugin is the rows'.
namespace {

std::string dawTable() {
    std::ostringstream t;
    t << "| plugin | parameter as the DAW shows it | range | default | control above |\n"
         "|---|---|---|---|---|\n";
    for (const plusfx::class_rows::Class& c : plusfx::class_rows::classes) {
        for (const plusfx::class_rows::Row& r : c.rows) {
            const std::string unit = plusfx::class_rows::unitText(r.unit);
            std::string range =
                number(r.lower) + " to " + number(r.upper) + (unit.empty() ? "" : " " + unit);
            if (!r.named.empty()) {
                range = "";
                for (const plusfx::class_rows::Named& n : r.named)
                    range += (range.empty() ? "" : ", ") + number(n.value) + " " + n.name;
                if (r.named.size() > 4)
                    range = number(r.named.front().value) + " " + r.named.front().name + " to " +
                            number(r.named.back().value) + " " + r.named.back().name;
            }
            std::ostringstream initial;
            initial.precision(4);
            initial << r.initial;
            t << "| plusfx " << wordOf(c.name) << " | " << r.label << " | " << range << " | "
              << initial.str() << " | `" << r.symbol << "` |\n";
        }
        if (c.about.clearTrigger)
            t << "| plusfx " << wordOf(c.name)
              << " | Clear | a button: a press empties the delay | | `clear` |\n";
    }
    return t.str();
}

// The same table in the manual and in the readme the release zip carries.
TEST(DawReadme, ParameterTableIsTheRows) {
    for (const char* file : {"docs/daw.md", "package/daw-readme.md"}) {
        SCOPED_TRACE(file);
        std::ifstream in(fs::path(PLUSFX_SOURCE_DIR) / file);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const std::string begin = "<!-- DAW parameters: from the rows; tests/daw checks it -->\n";
        const std::string end = "<!-- end of DAW parameters -->";
        const std::size_t a = text.find(begin), b = text.find(end);
        ASSERT_NE(a, std::string::npos);
        ASSERT_NE(b, std::string::npos);
        EXPECT_EQ(text.substr(a + begin.size(), b - a - begin.size()), dawTable());
    }
}

}  // namespace
