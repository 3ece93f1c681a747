#include "audio_file.h"

#include <gtest/gtest.h>

namespace harness {

void writeAudio(const std::filesystem::path& path, std::span<const double> samples, int channels,
                int rate, int format) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    const auto frames = static_cast<sf_count_t>(samples.size()) / channels;
    EXPECT_EQ(sf_writef_double(f, samples.data(), frames), frames) << path;
    sf_close(f);
}

}  // namespace harness
