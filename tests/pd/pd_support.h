// Helpers for the tests that run Pure Data itself: writing patches, running
// Pd headless and offline under a time limit, and WAV files in and out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pdtest {

namespace fs = std::filesystem;

// A patch written box by box; boxes are numbered from 0 in the order they are
// added, as Pd numbers them in its "connect" lines.
class Patch {
public:
    int object(const std::string& text);
    // A message box; "\\;" in the text starts a message to a named receiver.
    int message(const std::string& text);
    void connect(int from, int outlet, int to, int inlet);
    // A subpatch [pd NAME] holding `inner`: one box here.
    int subpatch(const std::string& name, const Patch& inner);
    void write(const fs::path& file) const;

private:
    int box(const char* kind, const std::string& text);
    std::vector<std::string> body() const;
    int boxes_ = 0;
    std::vector<std::string> lines_;
    std::vector<std::string> cords_;
};

// A patch that opens the patches and sends `atStart`, lets `samples` samples
// of logical time pass, sends `atEnd`, closes the patches, which frees their
// objects, and quits Pd. The messages are written with their receivers
// ("pd dsp 1", "plusfx-end bang"); none when empty.
void writeDriver(const fs::path& driver, const std::vector<fs::path>& patches, long samples,
                 const std::string& atStart, const std::string& atEnd);

struct PdRun {
    int status;  // exit status; 124 when the time limit ended it
    std::vector<std::string> lines;  // what Pd printed, line by line
    std::string text;  // the same, for failure messages
};

// Runs Pd without GUI, audio or real-time priority, in batch mode at 44100 Hz,
// with the build's Pd externals on its path, opening `patch`; 60 s at most.
PdRun runPd(const fs::path& patch);

// Lines that Pd printed for an object box that could not be created.
std::vector<std::string> creationFailures(const PdRun& run);

// The lines a class printed through Pd's console: its errors (Pd's "error: "
// prefix, then the class name) or its posts (the class name), with the
// prefixes removed.
std::vector<std::string> classLines(const PdRun& run, const std::string& className, bool errors);

// A fresh folder for one test's files.
fs::path scratchFolder(const std::string& name);

// 32-bit float WAV files, mono.
void writeWav(const fs::path& file, const std::vector<float>& samples, int sampleRate);
std::vector<float> readWav(const fs::path& file);

// How a number is written into a patch so that Pd reads back the same float.
std::string pdNumber(float v);

}  // namespace pdtest
