// Samples between a file's interleaved frames (32-bit or 64-bit floats, as
// libsndfile hands them over) and the host's planar double vectors: the
// conversion and the (de)interleaving in one pass. A render converts straight
// between its blocks of frames and the vectors an instance runs on, so each
// sample is touched once on its way in and once on its way out.
//
// All channels of one to eight: a loop with the channel count fixed at
// compile time, which the compiler turns into packed loads, conversions and
// shuffles. Wider files take the same pass a tile of frames at a time. Some
// of the channels (one channel group of a file that has several) are taken
// one channel at a time, a strided pass each. Every pass runs in the widest
// vectors the processor takes: widening is exact and narrowing rounds each
// sample alone, so the bits are the same at any width.
#pragma once

#include "wide.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace plusfx::command {

namespace convert_detail {

template <int C, class T>
PLUSFX_INLINE inline void split(const T* __restrict from, double* const* to, std::int64_t at,
                                std::int64_t frames) {
    double* __restrict out[C];
    for (int c = 0; c < C; ++c) out[c] = to[c] + at;
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < C; ++c) out[c][i] = static_cast<double>(from[i * C + c]);
}

template <int C, class S, class T>
PLUSFX_INLINE inline void join(const S* const* from, std::int64_t at, T* __restrict to,
                               std::int64_t frames) {
    const S* __restrict in[C];
    for (int c = 0; c < C; ++c) in[c] = from[c] + at;
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < C; ++c) to[i * C + c] = static_cast<T>(in[c][i]);
}

// Frames per tile for files of more than eight channels: a tile of every
// channel stays in the first-level cache while it is turned around.
constexpr std::int64_t tileFrames = 64;

// `count` channels from channel `first` of frames `stride` channels wide,
// one strided pass each; every channel of a wide file goes a tile at a time.
template <class T>
PLUSFX_INLINE inline void splitStrided(const T* from, int stride, int first, int count,
                                       double* const* to, std::int64_t at, std::int64_t frames) {
    const std::int64_t tile = count == stride ? tileFrames : frames;
    for (std::int64_t done = 0; done < frames; done += tile) {
        const std::int64_t n = std::min(tile, frames - done);
        for (int c = 0; c < count; ++c) {
            double* __restrict out = to[c] + at + done;
            const T* __restrict in = from + done * stride + first + c;
            for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<double>(in[i * stride]);
        }
    }
}

template <class S, class T>
PLUSFX_INLINE inline void joinStrided(const S* const* from, int count, std::int64_t at, T* to,
                                      int stride, int first, std::int64_t frames) {
    const std::int64_t tile = count == stride ? tileFrames : frames;
    for (std::int64_t done = 0; done < frames; done += tile) {
        const std::int64_t n = std::min(tile, frames - done);
        for (int c = 0; c < count; ++c) {
            const S* __restrict in = from[c] + at + done;
            T* __restrict out = to + done * stride + first + c;
            for (std::int64_t i = 0; i < n; ++i) out[i * stride] = static_cast<T>(in[i]);
        }
    }
}

// One channel of frames `S` channels wide: with the width fixed at compile
// time the compiler loads whole frames packed and shuffles the channel out.
template <int S, class T>
PLUSFX_INLINE inline void splitOne(const T* __restrict from, double* __restrict to,
                                   std::int64_t frames) {
    for (std::int64_t i = 0; i < frames; ++i) to[i] = static_cast<double>(from[i * S]);
}

// Calls f with the channel count as a compile-time constant from 1 to 8, or
// with 0 for any other count.
template <class F>
PLUSFX_INLINE inline void withChannelCount(int channels, const F& f) {
    switch (channels) {
        case 1:
            return f(std::integral_constant<int, 1>{});
        case 2:
            return f(std::integral_constant<int, 2>{});
        case 3:
            return f(std::integral_constant<int, 3>{});
        case 4:
            return f(std::integral_constant<int, 4>{});
        case 5:
            return f(std::integral_constant<int, 5>{});
        case 6:
            return f(std::integral_constant<int, 6>{});
        case 7:
            return f(std::integral_constant<int, 7>{});
        case 8:
            return f(std::integral_constant<int, 8>{});
        default:
            return f(std::integral_constant<int, 0>{});
    }
}

}  // namespace convert_detail

// `count` channels from channel `first` of interleaved frames `stride`
// channels wide, into one vector each from its index `at`.
template <class T>
void gather(const T* from, int stride, int first, int count, double* const* to, std::int64_t at,
            std::int64_t frames) {
    using namespace convert_detail;
    plusfx::widest([&]() PLUSFX_INLINE {
        if (count == 1 && stride > 1)
            return withChannelCount(stride, [&](auto fixed) PLUSFX_INLINE {
                if constexpr (fixed == 0)
                    splitStrided(from, stride, first, 1, to, at, frames);
                else
                    splitOne<fixed>(from + first, to[0] + at, frames);
            });
        if (count != stride) return splitStrided(from, stride, first, count, to, at, frames);
        withChannelCount(stride, [&](auto fixed) PLUSFX_INLINE {
            if constexpr (fixed == 0)
                splitStrided(from, stride, 0, stride, to, at, frames);
            else
                split<fixed>(from, to, at, frames);
        });
    });
}

// One vector per channel, from its index `at`, into `count` channels from
// channel `first` of interleaved frames `stride` channels wide; a narrowing
// to 32-bit floats rounds to nearest, as a plain conversion does.
template <class S, class T>
void scatter(const S* const* from, int count, std::int64_t at, T* to, int stride, int first,
             std::int64_t frames) {
    using namespace convert_detail;
    plusfx::widest([&]() PLUSFX_INLINE {
        if (count != stride) return joinStrided(from, count, at, to, stride, first, frames);
        withChannelCount(stride, [&](auto fixed) PLUSFX_INLINE {
            if constexpr (fixed == 0)
                joinStrided(from, stride, at, to, stride, 0, frames);
            else
                join<fixed>(from, at, to, frames);
        });
    });
}

// Channels held one after another, `capacity` samples apart, into
// interleaved frames of the same type.
template <class T>
void joinChannels(const T* from, int channels, std::int64_t capacity, T* to, std::int64_t frames) {
    using namespace convert_detail;
    plusfx::widest([&]() PLUSFX_INLINE {
        withChannelCount(channels, [&](auto fixed) PLUSFX_INLINE {
            if constexpr (fixed == 0) {
                for (std::int64_t done = 0; done < frames; done += tileFrames) {
                    const std::int64_t n = std::min(tileFrames, frames - done);
                    for (int c = 0; c < channels; ++c)
                        for (std::int64_t i = done; i < done + n; ++i)
                            to[i * channels + c] = from[c * capacity + i];
                }
            } else {
                const T* in[fixed];
                for (int c = 0; c < fixed; ++c) in[c] = from + c * capacity;
                join<fixed>(in, 0, to, frames);
            }
        });
    });
}

// Interleaved frames of `channels` samples into one vector per channel.
template <class T>
void deinterleave(const T* from, int channels, double* const* to, std::int64_t frames) {
    gather(from, channels, 0, channels, to, 0, frames);
}

// One vector per channel into interleaved frames.
template <class S, class T>
void interleave(const S* const* from, int channels, T* to, std::int64_t frames) {
    scatter(from, channels, 0, to, channels, 0, frames);
}

}  // namespace plusfx::command
