// The message schedule SHA-1 and SHA-256 share (FIPS 180-4, 5.1.1): the data
// in 64-byte blocks, then its tail with a closing 1 bit and the length in
// bits, big-endian, filling one block or two.
#pragma once

#include "macho_format.h"

#include <cstring>

namespace plusfx::macho {

template <class Compress>
void eachBlock(std::span<const std::uint8_t> data, Compress compress) {
    const std::size_t whole = data.size() / 64 * 64;
    for (std::size_t at = 0; at < whole; at += 64) compress(data.data() + at);
    std::uint8_t tail[128] = {};
    const std::size_t rest = data.size() - whole;
    if (rest) std::memcpy(tail, data.data() + whole, rest);
    tail[rest] = 0x80;
    const std::size_t blocks = rest < 56 ? 1 : 2;
    putBigEndian64(tail + 64 * blocks - 8, static_cast<std::uint64_t>(data.size()) * 8);
    for (std::size_t b = 0; b < blocks; ++b) compress(tail + 64 * b);
}

}  // namespace plusfx::macho
