// SHA-1 (FIPS 180-4): the digest of the first version of a bundle's resource
// seal ("files" in CodeResources), which macOS still reads beside the
// SHA-256 of "files2".

#include "blocks.h"
#include "bundle.h"

#include <bit>

namespace plusfx::macho {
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
    eachBlock(data, [&](const std::uint8_t* block) { compress(h, block); });
    Digest1 d;
    for (int i = 0; i < 5; ++i) putBigEndian32(d.data() + 4 * i, h[i]);
    return d;
}

}  // namespace plusfx::macho
