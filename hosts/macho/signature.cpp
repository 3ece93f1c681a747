#include "signature.h"

namespace plusfx::macho {

std::map<std::uint32_t, std::span<const std::uint8_t>> blobsOf(const Bytes& sig) {
    if (sig.be32(0, "the code signature") != CSMAGIC_EMBEDDED_SIGNATURE)
        refuse("has a code signature that is not a SuperBlob");
    std::map<std::uint32_t, std::span<const std::uint8_t>> blobs;
    const std::uint32_t count = sig.be32(superblob::count, "the code signature");
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t entry = superblob::index + superblob::indexEntrySize * std::uint64_t(i);
        const std::uint32_t slot =
            sig.be32(entry + superblob::entrySlot, "the code signature's index");
        const std::uint32_t at =
            sig.be32(entry + superblob::entryOffset, "the code signature's index");
        blobs[slot] = sig.at(at, sig.be32(at + blob::length, "a code signature blob"),
                             "a code signature blob");
    }
    if (blobs.count(CSSLOT_ALTERNATE_CODEDIRECTORIES))
        refuse("has alternate CodeDirectories, which this loader does not check");
    if (!blobs.count(CSSLOT_CODEDIRECTORY)) refuse("has a code signature without a CodeDirectory");
    return blobs;
}

Directory readDirectory(const Bytes& cd) {
    if (cd.be32(cd::magic, "the CodeDirectory") != CSMAGIC_CODEDIRECTORY)
        refuse("has a CodeDirectory of unknown magic");
    const std::uint32_t version = cd.be32(cd::version, "the CodeDirectory");
    if (version < codeDirectoryEarliest) refuse("has a CodeDirectory of version " + hex(version));
    const auto fixed = cd.at(0, cd::spare2, "the CodeDirectory");  // up to the page size
    if (fixed[cd::hashType] != CS_HASHTYPE_SHA256 || fixed[cd::hashSize] != 32)
        refuse("hashes its pages with hash type " + std::to_string(fixed[cd::hashType]) +
               ", not SHA-256");
    if (version >= CS_SUPPORTSSCATTER && cd.be32(cd::scatterOffset, "the CodeDirectory") != 0)
        refuse("has a scattered CodeDirectory, which this loader does not check");
    Directory d{cd,
                cd.be32(cd::hashOffset, "the CodeDirectory"),
                cd.be32(cd::nSpecialSlots, "the CodeDirectory"),
                cd.be32(cd::nCodeSlots, "the CodeDirectory"),
                cd.be32(cd::codeLimit, "the CodeDirectory"),
                fixed[cd::pageSize],
                cd.cString(cd.be32(cd::identOffset, "the CodeDirectory"), "the identifier")};
    if (d.pageShift < 12 || d.pageShift > 16)
        refuse("hashes pages of 2^" + std::to_string(d.pageShift) +
               " bytes, which this loader does not check");
    return d;
}

}  // namespace plusfx::macho
