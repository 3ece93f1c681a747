// The record of +decimate~ and its sizes, shared by the class and its tests.
#pragma once

// The skeleton brings the host's t_pxobject from the declarations this build
// takes (the SDK's for the Max builds, the project's otherwise).
#include "skeleton.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

// Samples per block: the latency, and the span that one quantiser setting
// covers. Every run length 2^f for f in 0..maxFolding divides it.
constexpr std::int32_t maxFolding = 8;
constexpr std::int32_t blockSize = std::int32_t{1} << maxFolding;

// Doubles per block buffer: one host allocation of 4096 bytes each, of which
// the engine uses the first blockSize entries.
constexpr std::int64_t bufferLength = 512;
static_assert(bufferLength * sizeof(double) == 4096 && bufferLength >= blockSize);

// What the settings come to for the engine, derived at the start of a call.
struct Quantiser {
    std::uint32_t lowMask;  // the n top bits, n = bitDepth truncated
    std::uint32_t highMask;  // the n + 1 top bits
    double bitFraction;  // how far the result moves toward the (n + 1)-bit value, 0..1
    std::int32_t folding;  // f, 0..8: runs of 2^f samples share one mean
    double runScale;  // 1 / 2^f
};

// The quantiser of the settings, as their bits, that it was derived from:
// the processing routines derive it again only when a setting has changed.
struct DerivedQuantiser {
    std::uint64_t bitDepth, folding;
    Quantiser q;
};

struct t_decimate {
    t_pxobject header;
    // The two block buffers belong to the audio thread: a clear has them
    // zeroed at the start of the next call of perform (see runScale).
    double* inputBlock;  // the current block's input, by block position
    double* outputBlock;  // the previous block processed, read out by position
    std::int32_t blockPosition;  // position in the current block, 0..255; kept by clear and dsp
    double bitDepth;  // bits, 1..32; a fraction blends toward the next bit; 32
    double folding;  // 0..8; its integer part f makes runs of 2^f samples; 0
    // Derived at every call of perform and written here; the engine works from
    // its own copies and reads neither back. They stay because the record's
    // published layout has them, in this place.
    double bitFraction;  // bitDepth minus its integer part
    double runScale;  // 1 / 2^f; 0, which no folding gives, while a clear waits
    // Kept by the processing routines alone, after the published fields.
    DerivedQuantiser derived;  // the bits of a NaN after creation, which match no setting
};
static_assert(offsetof(t_decimate, header) == 0);
static_assert(std::is_standard_layout_v<t_decimate>);
static_assert(sizeof(t_decimate::blockPosition) == 4);

}  // namespace
