// Samples between a file's interleaved frames (32-bit or 64-bit floats, as
// libsndfile hands them over) and the host's planar double vectors: the
// conversion and the (de)interleaving in one pass over a block. One to eight
// channels get a loop with the channel count fixed at compile time, which the
// compiler turns into packed loads, conversions and shuffles; wider files
// take the same pass a tile of frames at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace pfx {

namespace convert_detail {

template <int C, class T>
void split(const T* __restrict from, double* const* to, std::int64_t frames) {
    double* __restrict out[C];
    for (int c = 0; c < C; ++c) out[c] = to[c];
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < C; ++c) out[c][i] = static_cast<double>(from[i * C + c]);
}

template <int C, class T>
void join(const double* const* from, T* __restrict to, std::int64_t frames) {
    const double* __restrict in[C];
    for (int c = 0; c < C; ++c) in[c] = from[c];
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < C; ++c) to[i * C + c] = static_cast<T>(in[c][i]);
}

// Frames per tile for files of more than eight channels: a tile of every
// channel stays in the first-level cache while it is turned around.
constexpr std::int64_t kTile = 64;

template <class T>
void splitWide(const T* from, int channels, double* const* to, std::int64_t frames) {
    for (std::int64_t at = 0; at < frames; at += kTile) {
        const std::int64_t n = std::min(kTile, frames - at);
        for (int c = 0; c < channels; ++c) {
            double* __restrict out = to[c] + at;
            const T* __restrict in = from + at * channels + c;
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(in[i * channels]);
        }
    }
}

template <class T>
void joinWide(const double* const* from, int channels, T* to, std::int64_t frames) {
    for (std::int64_t at = 0; at < frames; at += kTile) {
        const std::int64_t n = std::min(kTile, frames - at);
        for (int c = 0; c < channels; ++c) {
            const double* __restrict in = from[c] + at;
            T* __restrict out = to + at * channels + c;
            for (std::int64_t i = 0; i < n; ++i) out[i * channels] = static_cast<T>(in[i]);
        }
    }
}

// Calls f with the channel count as a compile-time constant from 1 to 8, or
// with 0 for any other count.
template <class F>
void withChannelCount(int channels, F f) {
    switch (channels) {
        case 1: return f(std::integral_constant<int, 1>{});
        case 2: return f(std::integral_constant<int, 2>{});
        case 3: return f(std::integral_constant<int, 3>{});
        case 4: return f(std::integral_constant<int, 4>{});
        case 5: return f(std::integral_constant<int, 5>{});
        case 6: return f(std::integral_constant<int, 6>{});
        case 7: return f(std::integral_constant<int, 7>{});
        case 8: return f(std::integral_constant<int, 8>{});
        default: return f(std::integral_constant<int, 0>{});
    }
}

}  // namespace convert_detail

// Interleaved frames of `channels` samples into one vector per channel.
template <class T>
void deinterleave(const T* from, int channels, double* const* to, std::int64_t frames) {
    using namespace convert_detail;
    withChannelCount(channels, [&](auto fixed) {
        if constexpr (fixed == 0)
            splitWide(from, channels, to, frames);
        else
            split<fixed>(from, to, frames);
    });
}

// One vector per channel into interleaved frames; a narrowing to 32-bit
// floats rounds to nearest, as a plain conversion does.
template <class T>
void interleave(const double* const* from, int channels, T* to, std::int64_t frames) {
    using namespace convert_detail;
    withChannelCount(channels, [&](auto fixed) {
        if constexpr (fixed == 0)
            joinWide(from, channels, to, frames);
        else
            join<fixed>(from, to, frames);
    });
}

}  // namespace pfx
