// Audio files for the tests' inputs, written with libsndfile: one writer for
// every suite that hands a file to the command or a host.
#pragma once

#include <sndfile.h>

#include <filesystem>
#include <span>

namespace harness {

constexpr int wavDouble = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
constexpr int wavFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

// Writes interleaved samples, `channels` to a frame, as a file of
// libsndfile's `format` (major type and sample format) at `rate`; fails the
// test when the file cannot be made or written whole.
void writeAudio(const std::filesystem::path& path, std::span<const double> samples, int channels,
                int rate = 48000, int format = wavDouble);

}  // namespace harness
