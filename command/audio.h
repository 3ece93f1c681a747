// Audio in and out of the command: files through libsndfile, read and
// written in large blocks of interleaved frames, and the embedded default
// signal. An output is staged (staged.h): it appears only when complete.
#pragma once

#include "staged.h"

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plusfx::command {

class Source {
public:
    // An audio file (WAV, AIFF, FLAC, and whatever else libsndfile reads).
    static std::unique_ptr<Source> file(const std::filesystem::path& path);
    // The embedded test signal: a few seconds of stereo at the given rate.
    static std::unique_ptr<Source> generated(double rate);
    virtual ~Source() = default;

    // Reads up to `count` interleaved frames; fewer only at the end. A
    // source of `singles` gives 32-bit floats, any other doubles.
    virtual std::int64_t readFrames(float* frames, std::int64_t count);
    virtual std::int64_t readFrames(double* frames, std::int64_t count) = 0;
    // The same, channel c into channels[c].
    std::int64_t read(double* const* channels, std::int64_t count);

    int channels = 0;
    double rate = 0;
    std::int64_t frames = 0;  // as the header gives it
    int format = 0;  // libsndfile format of a file; 0 for the default signal
    // A file of 32-bit floats: read as it is stored (libsndfile would convert
    // in small pieces) and widened where it is used, which is exact.
    bool singles = false;

private:
    std::vector<float> singleFrames_;  // read() splits these into channels
    std::vector<double> doubleFrames_;
};

// Output sample formats by the names --format takes ("pcm16", "float", ...):
// a libsndfile subtype, or nothing for an unknown name.
std::optional<int> subtypeNamed(const std::string& name);
std::string subtypeName(int subtype);

// The extension of the output an input renders to when none is named: the
// input's where the command writes that type of file, else ".wav" (an
// input the command only reads, such as OGG, Opus or MP3).
std::string writtenExtension(const std::filesystem::path& input);

// The libsndfile format for an output path: the container from its
// extension; the sample format as asked, else the input's where the
// container holds it, else 64-bit float for the default signal and 32-bit
// float otherwise (24-bit integer for containers without float).
int outputFormat(const std::filesystem::path& out, int inputFormat, std::optional<int> subtype,
                 int channels, int rate);

class Output {
public:
    // Stages the file at `path` and starts it, with room for `frames`
    // frames where that many are to come (negative: not known).
    Output(const std::filesystem::path& path, int format, int channels, int rate,
           std::int64_t frames);
    ~Output();  // removes the temporary file unless commit() succeeded
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Whether the file holds 32-bit floats, which it then takes as they are.
    bool singles() const { return singles_; }
    // Writes `count` interleaved frames: the file's own 32-bit floats, or
    // doubles for any file (narrowed here for one of floats; for integer
    // samples, not-a-number made 0 in place).
    void write(const float* frames, std::int64_t count);
    void write(double* frames, std::int64_t count);
    // Finishes the file and renames it to its path.
    void commit();

private:
    // What may be written yet: throws past the container's 4 GB.
    void makeRoom(std::int64_t count);
    // Throws with the reason when libsndfile wrote fewer than `count` frames.
    void check(sf_count_t written, std::int64_t count);
    // Every not-a-number of a block of integer samples made 0.
    static void zeroNaNs(double* samples, std::int64_t count);

    std::filesystem::path path_;
    Staged staged_;
    SNDFILE* file_ = nullptr;
    int channels_;
    bool singles_;  // the file holds 32-bit floats
    std::vector<float> singleFrames_;  // doubles narrowed on their way to the file
    bool zeroNaN_ = false;  // integer samples: not-a-number is written as 0
    std::int64_t bytesLeft_ = INT64_MAX;  // room for audio in the container
    std::int64_t frameBytes_;
};

}  // namespace plusfx::command
