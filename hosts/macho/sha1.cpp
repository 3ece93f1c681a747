// SHA-1 (FIPS 180-4): the digest of the first version of a bundle's resource
// seal ("files" in CodeResources), which macOS still reads beside the
// SHA-256 of "files2".

#include "bundle.h"

#include <bit>
#include <cstring>

namespace macho {
namespace {

using State = std::array<std::uint32_t, 5>;

void compress(State& h, const std::uint8_t* block) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = bigEndian32(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    State v = h;
    for (int i = 0; i < 80; ++i) {
        const std::uint32_t f = i < 20   ? (v[1] & v[2]) | (~v[1] & v[3])
                                : i < 40 ? v[1] ^ v[2] ^ v[3]
                                : i < 60 ? (v[1] & v[2]) | (v[1] & v[3]) | (v[2] & v[3])
                                         : v[1] ^ v[2] ^ v[3];
        constexpr std::uint32_t k[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
        const std::uint32_t t = std::rotl(v[0], 5) + f + v[4] + k[i / 20] + w[i];
        v = {t, v[0], std::rotl(v[1], 30), v[2], v[3]};
    }
    for (int i = 0; i < 5; ++i) h[i] += v[i];
}

}  // namespace

Digest1 sha1(std::span<const std::uint8_t> data) {
    State h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    const std::size_t whole = data.size() / 64 * 64;
    for (std::size_t at = 0; at < whole; at += 64) compress(h, data.data() + at);
    // The tail, the closing 1 bit and the length in bits fill one or two blocks.
    std::uint8_t tail[128] = {};
    const std::size_t rest = data.size() - whole;
    if (rest) std::memcpy(tail, data.data() + whole, rest);
    tail[rest] = 0x80;
    const std::size_t blocks = rest < 56 ? 1 : 2;
    putBigEndian64(tail + 64 * blocks - 8, static_cast<std::uint64_t>(data.size()) * 8);
    for (std::size_t b = 0; b < blocks; ++b) compress(h, tail + 64 * b);
    Digest1 d;
    for (int i = 0; i < 5; ++i) putBigEndian32(d.data() + 4 * i, h[i]);
    return d;
}

}  // namespace macho
