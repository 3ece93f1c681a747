// Reading a 32-bit float WAV file into one double vector per channel, and
// writing such vectors to one, in blocks of 2^16 frames: the command's way
// (libsndfile moves the floats as stored; the widening or narrowing and the
// (de)interleaving are one pass here) against libsndfile converting to and
// from doubles itself, then the same pass without the conversion. The file
// lies in the temporary folder; figures are ns per sample, page-cache copies
// included.
#include "convert.h"

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr long totalFrames = 1 << 22;
constexpr long blockFrames = 1 << 16;

std::filesystem::path fileFor(int channels) {
    const char* tmp = std::getenv("TMPDIR");
    return std::filesystem::path(tmp ? tmp : "/tmp") /
           ("plusfx-io-bench-" + std::to_string(channels) + ".wav");
}

SNDFILE* openForWriting(const std::filesystem::path& path, int channels) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = 48000;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return f;
}

// One vector per channel, each blockFrames long, and the pointers to them.
struct Planar {
    explicit Planar(int channels) : samples(static_cast<std::size_t>(blockFrames * channels)) {
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<double>(i % 977) / 977.0 - 0.5;
        for (int c = 0; c < channels; ++c) to.push_back(samples.data() + c * blockFrames);
    }
    std::vector<double> samples;
    std::vector<double*> to;
};

// The file to read, written once.
const std::filesystem::path& input(int channels) {
    static std::filesystem::path made[3];
    if (made[channels].empty()) {
        made[channels] = fileFor(channels);
        SNDFILE* f = openForWriting(made[channels], channels);
        Planar p(channels);
        std::vector<float> frames(static_cast<std::size_t>(blockFrames * channels));
        plusfx::command::interleave(p.to.data(), channels, frames.data(), blockFrames);
        for (long at = 0; at < totalFrames; at += blockFrames)
            sf_writef_float(f, frames.data(), blockFrames);
        sf_close(f);
    }
    return made[channels];
}

template <class T>
void readFile(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    Planar p(channels);
    std::vector<T> frames(static_cast<std::size_t>(blockFrames * channels));
    for (auto _ : state) {
        SF_INFO info{};
        SNDFILE* f = sf_open(input(channels).c_str(), SFM_READ, &info);
        for (sf_count_t got = blockFrames; got == blockFrames;) {
            if constexpr (std::is_same_v<T, float>)
                got = sf_readf_float(f, frames.data(), blockFrames);
            else
                got = sf_readf_double(f, frames.data(), blockFrames);
            plusfx::command::deinterleave(frames.data(), channels, p.to.data(), got);
        }
        sf_close(f);
        benchmark::DoNotOptimize(p.samples.data());
    }
    state.SetItemsProcessed(state.iterations() * totalFrames * channels);
}

template <class T>
void writeFile(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    Planar p(channels);
    std::vector<T> frames(static_cast<std::size_t>(blockFrames * channels));
    const auto path = fileFor(channels).string() + ".out";
    for (auto _ : state) {
        SNDFILE* f = openForWriting(path, channels);
        for (long at = 0; at < totalFrames; at += blockFrames) {
            plusfx::command::interleave(p.to.data(), channels, frames.data(), blockFrames);
            if constexpr (std::is_same_v<T, float>)
                sf_writef_float(f, frames.data(), blockFrames);
            else
                sf_writef_double(f, frames.data(), blockFrames);
        }
        sf_close(f);
        state.PauseTiming();
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * totalFrames * channels);
}

void Read_FloatsWidenedHere(benchmark::State& s) { readFile<float>(s); }
void Read_DoublesFromLibsndfile(benchmark::State& s) { readFile<double>(s); }
void Write_FloatsNarrowedHere(benchmark::State& s) { writeFile<float>(s); }
void Write_DoublesToLibsndfile(benchmark::State& s) { writeFile<double>(s); }

BENCHMARK(Read_FloatsWidenedHere)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Read_DoublesFromLibsndfile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Write_FloatsNarrowedHere)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Write_DoublesToLibsndfile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
