// plusfx-macsign: signs one slice of a macOS bundle as the host maker's build
// does with `codesign -s - -f --deep`, for a build machine that has no
// codesign:
//
//   plusfx-macsign seal RULES CONTENTS EXECUTABLE
//   plusfx-macsign SLICE CONTENTS OUTPUT
//
// The first writes the bundle's resource seal, CONTENTS/_CodeSignature/
// CodeResources: RULES (a CodeResources with codesign's rules and no files)
// with the hashes of every file of CONTENTS besides the executable
// MacOS/EXECUTABLE, Info.plist and PkgInfo. The second
// reads the thin Mach-O SLICE (linked with a placeholder signature at the end
// of __LINKEDIT), CONTENTS/Info.plist and CONTENTS/_CodeSignature/
// CodeResources, and writes OUTPUT: the slice with an ad-hoc signature whose
// identifier is the bundle's CFBundleIdentifier, whose special slots hold
// the hashes of the Info.plist, of an empty requirements set and of the
// resource seal, and whose CodeDirectory hashes every 4 KiB page before it.
// The signature's size in the load commands is set before the pages are
// hashed, since the first page holds them.

#include "bundle.h"
#include "slice.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace plusfx::macho;
using Data = std::vector<std::uint8_t>;  // a file, read or made

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "plusfx-macsign: %s\n", why.c_str());
    std::exit(1);
}

Data readFile(const std::filesystem::path& file) {
    std::string why;
    auto bytes = readRegular(file, largestExecutable, &why);
    if (!bytes) fail("cannot read " + file.string() + ": " + why);
    return *bytes;
}

void writeFile(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + file.string());
}

int seal(const std::filesystem::path& rules, const std::filesystem::path& contents,
         const std::string& executable) {
    const Data template_ = readFile(rules);
    std::string why;
    const auto text = resourceSeal(
        contents, executable,
        std::string_view(reinterpret_cast<const char*>(template_.data()), template_.size()), &why);
    if (!text) fail("cannot seal " + contents.string() + ": " + why);
    std::filesystem::create_directories(contents / "_CodeSignature");
    writeFile(contents / codeResourcesPath, *text);
    return 0;
}

// Where the slice's load commands keep what signing rewrites, read by the
// Mach-O library's walk, which refuses only what no well-formed slice holds:
// a slice the loader would refuse (a dylib, a section type or a load command
// it does not know) is still signed, so that the loader names its fault.
struct Places {
    std::uint64_t signatureCommand = 0, linkeditCommand = 0;
    std::uint32_t signatureOffset = 0;
    std::uint64_t textOffset = 0, textSize = 0, linkeditOffset = 0;
    std::uint32_t cpu = 0;
};

Places find(const Data& slice, const std::string& file) {
    Places p;
    try {
        const Bytes bytes{slice};
        eachCommand(bytes, [&](const Command& c) {
            if (c.cmd == LC_CODE_SIGNATURE)
                p.signatureCommand = c.offset,
                p.signatureOffset = c.bytes.le32(linkedit_data::dataoff, "a signature command");
            if (c.cmd != LC_SEGMENT_64) return;
            const Segment s = readSegment(c.bytes);
            if (s.name == "__LINKEDIT") p.linkeditCommand = c.offset, p.linkeditOffset = s.fileoff;
            if (s.name == "__TEXT") p.textOffset = s.fileoff, p.textSize = s.filesize;
        });
        p.cpu = bytes.le32(mh::cputype, "the slice header");
    } catch (const Refusal& r) {
        fail(file + " " + r.why);
    }
    if (!p.signatureCommand)
        fail("the slice has no LC_CODE_SIGNATURE to fill (link it with -adhoc_codesign)");
    if (!p.linkeditCommand || p.signatureOffset < p.linkeditOffset ||
        p.signatureOffset > slice.size())
        fail("the signature does not lie in __LINKEDIT");
    return p;
}

void append32(Data& b, std::uint32_t v) {
    b.resize(b.size() + 4);
    putBigEndian32(&b[b.size() - 4], v);
}
void append64(Data& b, std::uint64_t v) {
    b.resize(b.size() + 8);
    putBigEndian64(&b[b.size() - 8], v);
}
void appendDigest(Data& b, const Digest& d) { b.insert(b.end(), d.begin(), d.end()); }

Data emptyRequirements() {
    Data b;
    append32(b, CSMAGIC_REQUIREMENTS), append32(b, 12), append32(b, 0);
    return b;
}

constexpr std::uint32_t specialSlots = CSSLOT_RESOURCEDIR;  // Info.plist, requirements, resources

std::uint32_t codeSlots(std::uint32_t codeLimit) {
    return (codeLimit + (1u << pageShift) - 1) >> pageShift;
}

// The CodeDirectory: header, identifier, special slots from the highest
// down, then one hash per page of the slice before the signature.
Data codeDirectory(const Data& slice, const Places& p, const std::string& identifier,
                   const Digest (&special)[specialSlots]) {
    const std::uint32_t pages = codeSlots(p.signatureOffset);
    const auto hashOffset =
        static_cast<std::uint32_t>(cd::headerSize + identifier.size() + 1 + 32 * specialSlots);
    Data b;
    append32(b, CSMAGIC_CODEDIRECTORY), append32(b, hashOffset + 32 * pages);
    append32(b, codeDirectoryVersion), append32(b, CS_ADHOC), append32(b, hashOffset);
    append32(b, cd::headerSize), append32(b, specialSlots), append32(b, pages);
    append32(b, p.signatureOffset);
    b.insert(b.end(), {32, CS_HASHTYPE_SHA256, 0, pageShift});
    append32(b, 0), append32(b, 0), append32(b, 0),
        append32(b, 0);  // spare2, scatter, team, spare3
    append64(b, 0), append64(b, p.textOffset), append64(b, p.textSize), append64(b, 0);
    b.insert(b.end(), identifier.begin(), identifier.end());
    b.push_back(0);
    for (std::uint32_t slot = specialSlots; slot >= 1; --slot) appendDigest(b, special[slot - 1]);
    for (std::uint32_t k = 0; k < pages; ++k) {
        const std::size_t from = std::size_t(k) << pageShift;
        const std::size_t to = std::min<std::size_t>(from + (1u << pageShift), p.signatureOffset);
        appendDigest(b, sha256(std::span(slice).subspan(from, to - from)));
    }
    return b;
}

// The SuperBlob: CodeDirectory, requirements, and the empty CMS signature of
// an ad-hoc signing.
Data superBlob(const Data& directory, const Data& requirements) {
    constexpr std::uint32_t header = superblob::index + 3 * superblob::indexEntrySize;
    Data cms;
    append32(cms, CSMAGIC_BLOBWRAPPER), append32(cms, 8);
    Data b;
    const auto total =
        static_cast<std::uint32_t>(header + directory.size() + requirements.size() + cms.size());
    append32(b, CSMAGIC_EMBEDDED_SIGNATURE), append32(b, total), append32(b, 3);
    append32(b, CSSLOT_CODEDIRECTORY), append32(b, header);
    append32(b, CSSLOT_REQUIREMENTS),
        append32(b, static_cast<std::uint32_t>(header + directory.size()));
    append32(b, CSSLOT_SIGNATURESLOT),
        append32(b, static_cast<std::uint32_t>(header + directory.size() + requirements.size()));
    for (const Data* part : {&directory, &requirements, static_cast<const Data*>(&cms)})
        b.insert(b.end(), part->begin(), part->end());
    return b;
}

// The size the signature will take, written into LC_CODE_SIGNATURE and
// __LINKEDIT before the pages are hashed.
void setSignatureSize(Data& slice, const Places& p, std::uint32_t size) {
    const std::uint64_t segmentAlign = p.cpu == CPU_TYPE_ARM64 ? 0x4000 : 0x1000;
    const std::uint64_t linkedit = p.signatureOffset + std::uint64_t(size) - p.linkeditOffset;
    putLittleEndian32(&slice[p.signatureCommand + linkedit_data::datasize], size);
    putLittleEndian64(&slice[p.linkeditCommand + seg::vmsize],
                      (linkedit + segmentAlign - 1) / segmentAlign * segmentAlign);
    putLittleEndian64(&slice[p.linkeditCommand + seg::filesize], linkedit);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "seal") return seal(argv[2], argv[3], argv[4]);
    if (argc != 4)
        fail("usage: plusfx-macsign seal RULES CONTENTS EXECUTABLE | SLICE CONTENTS OUTPUT");
    Data slice = readFile(argv[1]);
    const std::filesystem::path contents = argv[2];
    const Data info = readFile(contents / infoPlistPath),
               seal = readFile(contents / codeResourcesPath);
    const auto identifier =
        plistString(std::string_view(reinterpret_cast<const char*>(info.data()), info.size()),
                    "CFBundleIdentifier");
    if (!identifier || identifier->empty()) fail("the Info.plist gives no CFBundleIdentifier");

    const Places p = find(slice, argv[1]);
    slice.resize(p.signatureOffset);
    const Data requirements = emptyRequirements();
    const Digest special[specialSlots] = {sha256(info), sha256(requirements), sha256(seal)};
    // The signature's size depends only on the identifier and the page count,
    // so it is known before the pages that hold it are hashed.
    const std::uint32_t size =
        static_cast<std::uint32_t>(
            superBlob(codeDirectory(slice, p, *identifier, special), requirements).size() + 15) /
        16 * 16;
    setSignatureSize(slice, p, size);
    Data signature = superBlob(codeDirectory(slice, p, *identifier, special), requirements);
    signature.resize(size, 0);
    slice.insert(slice.end(), signature.begin(), signature.end());

    writeFile(argv[3], std::string_view(reinterpret_cast<const char*>(slice.data()), slice.size()));
    return 0;
}
