#include "pd_support.h"

#include "audio_file.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace pdtest {

int Patch::box(const char* kind, const std::string& text) {
    const int index = boxes_++;
    lines_.push_back(std::string("#X ") + kind + " " + std::to_string(10 + 150 * (index % 4)) +
                     " " + std::to_string(10 + 30 * (index / 4)) + " " + text + ";");
    return index;
}

int Patch::object(const std::string& text) { return box("obj", text); }

int Patch::message(const std::string& text) { return box("msg", text); }

void Patch::connect(int from, int outlet, int to, int inlet) {
    cords_.push_back("#X connect " + std::to_string(from) + " " + std::to_string(outlet) + " " +
                     std::to_string(to) + " " + std::to_string(inlet) + ";");
}

std::vector<std::string> Patch::body() const {
    std::vector<std::string> all = lines_;
    all.insert(all.end(), cords_.begin(), cords_.end());
    return all;
}

int Patch::subpatch(const std::string& name, const Patch& inner) {
    const int index = static_cast<int>(boxes_);
    lines_.push_back("#N canvas 0 50 450 300 " + name + " 0;");
    for (const auto& l : inner.body()) lines_.push_back(l);
    lines_.push_back("#X restore 10 " + std::to_string(10 + 30 * index) + " pd " + name + ";");
    ++boxes_;
    return index;
}

void Patch::write(const fs::path& file) const {
    std::ofstream out(file);
    out << "#N canvas 0 50 700 500 12;\n";
    for (const auto& l : body()) out << l << "\n";
}

void writeDriver(const fs::path& driver, const std::vector<fs::path>& patches, long samples,
                 const std::string& atStart, const std::string& atEnd) {
    std::string open, close;
    for (const auto& patch : patches) {
        const std::string name = patch.filename().string();
        open += "\\; pd open " + name + " " + patch.parent_path().string() + " ";
        close += "\\; pd-" + name + " menuclose 1 ";
    }
    Patch p;
    const int load = p.object("loadbang");
    const int order = p.object("t b b");
    const int opening = p.message(open + (atStart.empty() ? "" : "\\; " + atStart));
    const int wait = p.object("delay " + std::to_string(samples) + " 1 samp");
    const int end = p.message((atEnd.empty() ? "" : "\\; " + atEnd + " ") + close + "\\; pd quit");
    p.connect(load, 0, order, 0);
    p.connect(order, 1, opening, 0);
    p.connect(order, 0, wait, 0);
    p.connect(wait, 0, end, 0);
    p.write(driver);
}

namespace {
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}
}  // namespace

PdRun runPd(const fs::path& patch) {
    const fs::path log = patch.parent_path() / (patch.stem().string() + ".stderr");
    const std::vector<std::string> args = {"60",       PD_EXECUTABLE, "-nrt",    "-nogui",
                                           "-nosound", "-batch",      "-stderr", "-noprefs",
                                           "-r",       "44100",       "-path",   PLUSFX_PD_DIR,
                                           "-path",    PD_PROBE_DIR,  "-open",   patch.string()};
    // Bundles built with AddressSanitizer need its runtime loaded first. Pd
    // has no frame pointers, so leaks are traced the slow way, which lets the
    // suppressions of Pd's own leaks match.
    harness::Launch how;
    if (const std::string preload = PD_PRELOAD; !preload.empty()) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        how.environment = {"LD_PRELOAD=" + preload,
                           "ASAN_OPTIONS=" + (asan ? std::string(asan) + ":" : std::string()) +
                               "fast_unwind_on_malloc=0",
                           "LSAN_OPTIONS=suppressions=" PD_LEAK_SUPPRESSIONS};
    }
    const harness::Outcome r =
        harness::finish(harness::startProgram("timeout", args, fs::current_path(), how));
    PdRun run{r.status, {}, r.out + r.err};
    std::ofstream(log) << run.text;  // kept beside the patch, for a look after a failure
    run.lines = splitLines(run.text);
    return run;
}

std::vector<std::string> creationFailures(const PdRun& run) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < run.lines.size(); ++i)
        if (run.lines[i].find("couldn't create") != std::string::npos)
            found.push_back((i > 0 ? run.lines[i - 1] + " / " : "") + run.lines[i]);
    return found;
}

std::vector<std::string> classLines(const PdRun& run, const std::string& className, bool errors) {
    const std::string prefix = (errors ? "error: " : "") + className + ": ";
    std::vector<std::string> found;
    for (const auto& l : run.lines)
        if (l.rfind(prefix, 0) == 0) found.push_back(l.substr(prefix.size()));
    return found;
}

fs::path scratchFolder(const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "pd";
    for (char& c : test)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    const fs::path dir = fs::temp_directory_path() /
                         ("plusfx-pd-" + std::to_string(getpid()) + "-" + test + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void writeWav(const fs::path& file, const std::vector<float>& samples, int sampleRate) {
    harness::writeAudio(file, std::vector<double>(samples.begin(), samples.end()), 1, sampleRate,
                        harness::wavFloat);
}

std::vector<float> readWav(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) {
        ADD_FAILURE() << "cannot read " << file << ": " << sf_strerror(nullptr);
        return {};
    }
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_read_float(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

std::string pdNumber(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

}  // namespace pdtest
