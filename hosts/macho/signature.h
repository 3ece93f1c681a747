// The structure of an embedded code signature: the SuperBlob's blobs by
// slot and the CodeDirectory's fields, read with every bound checked. What
// the hashes are compared against is the loader's.
#pragma once

#include "reader.h"

#include <algorithm>
#include <map>

namespace plusfx::macho {

// The SuperBlob's blobs by slot.
std::map<std::uint32_t, std::span<const std::uint8_t>> blobsOf(const Bytes& sig);

// A CodeDirectory's fields.
struct Directory {
    Bytes blob;
    std::uint32_t hashOffset, nSpecialSlots, nCodeSlots, codeLimit;
    std::uint8_t pageShift;
    std::string identifier;

    Digest hash(std::int64_t slot) const {  // negative slots are the special ones
        Digest d;
        const auto h = blob.at(hashOffset + slot * 32, 32, "a CodeDirectory hash");
        std::copy(h.begin(), h.end(), d.begin());
        return d;
    }
};
Directory readDirectory(const Bytes& cd);

}  // namespace plusfx::macho
