// The file formats of a macOS bundle, as far as the stand-in host's loader
// reads them and the build's signing tool writes them: the universal (fat)
// file, the Mach-O slice with its load commands and dyld's fix-up opcode
// streams, and the embedded code signature (a SuperBlob holding a
// CodeDirectory of SHA-256 hashes). The constants carry the names Apple's
// headers give them. Multi-byte fields of the fat header and of the code
// signature are big-endian; those of a slice are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plusfx::macho {

// The universal file.
constexpr std::uint32_t FAT_MAGIC = 0xcafebabe;
constexpr std::uint32_t FAT_MAGIC_64 = 0xcafebabf;
constexpr std::size_t fatHeaderSize = 8, fatArchSize = 20;  // fat_header, fat_arch
namespace fat {  // field offsets: fat_header, then those of each fat_arch
constexpr std::size_t nfatArch = 4;
constexpr std::size_t cputype = 0, offset = 8, size = 12, align = 16;
}  // namespace fat

// The slice header (mach_header_64).
constexpr std::uint32_t MH_MAGIC_64 = 0xfeedfacf;
constexpr std::uint32_t CPU_TYPE_X86_64 = 0x01000007;
constexpr std::uint32_t CPU_TYPE_ARM64 = 0x0100000c;
constexpr std::uint32_t MH_BUNDLE = 8;
constexpr std::uint32_t MH_NOUNDEFS = 0x1, MH_DYLDLINK = 0x4, MH_TWOLEVEL = 0x80;
constexpr std::size_t machHeaderSize = 32;
namespace mh {  // field offsets
constexpr std::size_t magic = 0, cputype = 4, filetype = 12, ncmds = 16, sizeofcmds = 20,
                      flags = 24;
}  // namespace mh

// Load commands.
constexpr std::uint32_t LC_REQ_DYLD = 0x80000000;
constexpr std::uint32_t LC_SYMTAB = 0x2, LC_DYSYMTAB = 0xb, LC_LOAD_DYLIB = 0xc;
constexpr std::uint32_t LC_SEGMENT_64 = 0x19, LC_UUID = 0x1b, LC_CODE_SIGNATURE = 0x1d;
constexpr std::uint32_t LC_DYLD_INFO = 0x22, LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD;
constexpr std::uint32_t LC_VERSION_MIN_MACOSX = 0x24, LC_FUNCTION_STARTS = 0x26;
constexpr std::uint32_t LC_DATA_IN_CODE = 0x29, LC_SOURCE_VERSION = 0x2a, LC_BUILD_VERSION = 0x32;
constexpr std::uint32_t LC_DYLD_EXPORTS_TRIE = 0x33 | LC_REQ_DYLD;
constexpr std::uint32_t LC_DYLD_CHAINED_FIXUPS = 0x34 | LC_REQ_DYLD;
constexpr std::size_t segmentCommandSize = 72,
                      sectionSize = 80;  // segment_command_64, section_64
// Field offsets in a load command: every one begins with cmd and cmdsize.
namespace lc {
constexpr std::size_t cmd = 0, cmdsize = 4;
}
namespace build_version {  // build_version_command: the lowest macOS as 0xMMMMmmpp
constexpr std::size_t minos = 12;
}
namespace version_min {  // version_min_command
constexpr std::size_t version = 8;
}
namespace seg {  // segment_command_64; its section_64 records follow it
constexpr std::size_t segname = 8, vmaddr = 24, vmsize = 32, fileoff = 40, filesize = 48;
constexpr std::size_t initprot = 60, nsects = 64;
}  // namespace seg
namespace sect {  // section_64
constexpr std::size_t sectname = 0, addr = 32, size = 40, flags = 64;
}
namespace dyld_info {  // dyld_info_command: an offset and a size per stream
constexpr std::size_t rebase = 8, bind = 16, weakBind = 24, lazyBind = 32, exports = 40;
}
namespace linkedit_data {  // linkedit_data_command (LC_CODE_SIGNATURE)
constexpr std::size_t dataoff = 8, datasize = 12;
}
namespace dylib {  // dylib_command: the offset of its install name
constexpr std::size_t name = 8;
}

// Segment protections (vm_prot_t).
constexpr std::uint32_t VM_PROT_READ = 0x1, VM_PROT_WRITE = 0x2, VM_PROT_EXECUTE = 0x4;

// Section types (the low byte of a section's flags).
constexpr std::uint32_t SECTION_TYPE = 0xff;
constexpr std::uint32_t S_REGULAR = 0x0, S_ZEROFILL = 0x1, S_CSTRING_LITERALS = 0x2;
constexpr std::uint32_t S_4BYTE_LITERALS = 0x3, S_8BYTE_LITERALS = 0x4, S_LITERAL_POINTERS = 0x5;
constexpr std::uint32_t S_NON_LAZY_SYMBOL_POINTERS = 0x6, S_LAZY_SYMBOL_POINTERS = 0x7;
constexpr std::uint32_t S_SYMBOL_STUBS = 0x8, S_MOD_INIT_FUNC_POINTERS = 0x9, S_COALESCED = 0xb;
constexpr std::uint32_t S_16BYTE_LITERALS = 0xe;

// Rebase opcodes: the high nibble is the opcode, the low one its immediate.
constexpr std::uint8_t REBASE_OPCODE_MASK = 0xf0, REBASE_IMMEDIATE_MASK = 0x0f;
constexpr std::uint8_t REBASE_TYPE_POINTER = 1;
constexpr std::uint8_t REBASE_OPCODE_DONE = 0x00, REBASE_OPCODE_SET_TYPE_IMM = 0x10;
constexpr std::uint8_t REBASE_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x20;
constexpr std::uint8_t REBASE_OPCODE_ADD_ADDR_ULEB = 0x30, REBASE_OPCODE_ADD_ADDR_IMM_SCALED = 0x40;
constexpr std::uint8_t REBASE_OPCODE_DO_REBASE_IMM_TIMES = 0x50;
constexpr std::uint8_t REBASE_OPCODE_DO_REBASE_ULEB_TIMES = 0x60;
constexpr std::uint8_t REBASE_OPCODE_DO_REBASE_ADD_ADDR_ULEB = 0x70;
constexpr std::uint8_t REBASE_OPCODE_DO_REBASE_ULEB_TIMES_SKIPPING_ULEB = 0x80;

// Bind opcodes.
constexpr std::uint8_t BIND_OPCODE_MASK = 0xf0, BIND_IMMEDIATE_MASK = 0x0f;
constexpr std::uint8_t BIND_TYPE_POINTER = 1;
constexpr int BIND_SPECIAL_DYLIB_SELF = 0, BIND_SPECIAL_DYLIB_MAIN_EXECUTABLE = -1;
constexpr int BIND_SPECIAL_DYLIB_FLAT_LOOKUP = -2;
constexpr std::uint8_t BIND_OPCODE_DONE = 0x00, BIND_OPCODE_SET_DYLIB_ORDINAL_IMM = 0x10;
constexpr std::uint8_t BIND_OPCODE_SET_DYLIB_ORDINAL_ULEB = 0x20;
constexpr std::uint8_t BIND_OPCODE_SET_DYLIB_SPECIAL_IMM = 0x30;
constexpr std::uint8_t BIND_OPCODE_SET_SYMBOL_TRAILING_FLAGS_IMM = 0x40;
constexpr std::uint8_t BIND_OPCODE_SET_TYPE_IMM = 0x50, BIND_OPCODE_SET_ADDEND_SLEB = 0x60;
constexpr std::uint8_t BIND_OPCODE_SET_SEGMENT_AND_OFFSET_ULEB = 0x70;
constexpr std::uint8_t BIND_OPCODE_ADD_ADDR_ULEB = 0x80, BIND_OPCODE_DO_BIND = 0x90;
constexpr std::uint8_t BIND_OPCODE_DO_BIND_ADD_ADDR_ULEB = 0xa0;
constexpr std::uint8_t BIND_OPCODE_DO_BIND_ADD_ADDR_IMM_SCALED = 0xb0;
constexpr std::uint8_t BIND_OPCODE_DO_BIND_ULEB_TIMES_SKIPPING_ULEB = 0xc0;

// Export trie flags.
constexpr std::uint64_t EXPORT_SYMBOL_FLAGS_KIND_MASK = 0x03;
constexpr std::uint64_t EXPORT_SYMBOL_FLAGS_KIND_REGULAR = 0x00;
constexpr std::uint64_t EXPORT_SYMBOL_FLAGS_REEXPORT = 0x08;
constexpr std::uint64_t EXPORT_SYMBOL_FLAGS_STUB_AND_RESOLVER = 0x10;

// The code signature.
constexpr std::uint32_t CSMAGIC_EMBEDDED_SIGNATURE = 0xfade0cc0;  // the SuperBlob
constexpr std::uint32_t CSMAGIC_CODEDIRECTORY = 0xfade0c02;
constexpr std::uint32_t CSMAGIC_REQUIREMENTS = 0xfade0c01;
constexpr std::uint32_t CSMAGIC_BLOBWRAPPER = 0xfade0b01;  // the CMS signature, empty when ad hoc
// SuperBlob slots; a special slot N of the CodeDirectory hashes what slot N holds.
constexpr std::uint32_t CSSLOT_CODEDIRECTORY = 0, CSSLOT_INFOSLOT = 1, CSSLOT_REQUIREMENTS = 2;
constexpr std::uint32_t CSSLOT_RESOURCEDIR = 3, CSSLOT_APPLICATION = 4, CSSLOT_ENTITLEMENTS = 5;
constexpr std::uint32_t CSSLOT_DER_ENTITLEMENTS = 7;
constexpr std::uint32_t CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000, CSSLOT_SIGNATURESLOT = 0x10000;
constexpr std::uint8_t CS_HASHTYPE_SHA256 = 2;
constexpr std::uint32_t CS_ADHOC = 0x2, CS_LINKER_SIGNED = 0x20000;
constexpr std::uint32_t codeDirectoryVersion = 0x20400;  // with the executable segment fields
constexpr std::uint32_t codeDirectoryEarliest = 0x20001;
constexpr std::uint32_t CS_SUPPORTSSCATTER = 0x20100;  // the version that added scatterOffset
// A SuperBlob: magic, length and count, then its index, a (slot, offset)
// entry per blob; every blob begins with its magic and length.
namespace superblob {
constexpr std::size_t count = 8, index = 12, indexEntrySize = 8, entrySlot = 0, entryOffset = 4;
}
namespace blob {
constexpr std::size_t length = 4;
}
constexpr std::uint8_t pageShift = 12;  // codesign hashes 4 KiB pages on both architectures

// Field offsets in a CodeDirectory (version 0x20400), and its header size.
namespace cd {
constexpr std::size_t magic = 0, length = 4, version = 8, flags = 12, hashOffset = 16;
constexpr std::size_t identOffset = 20, nSpecialSlots = 24, nCodeSlots = 28, codeLimit = 32;
constexpr std::size_t hashSize = 36, hashType = 37, platform = 38, pageSize = 39, spare2 = 40;
constexpr std::size_t scatterOffset = 44, teamOffset = 48, spare3 = 52, codeLimit64 = 56;
constexpr std::size_t execSegBase = 64, execSegLimit = 72, execSegFlags = 80, headerSize = 88;
}  // namespace cd

// The bundle's files that a signature binds: Info.plist in its special slot,
// the resource seal in another. Paths from the bundle's Contents folder.
constexpr std::string_view infoPlistPath = "Info.plist";
constexpr std::string_view pkgInfo = "PkgInfo";
constexpr std::string_view codeResourcesPath = "_CodeSignature/CodeResources";

using Digest = std::array<std::uint8_t, 32>;
Digest sha256(std::span<const std::uint8_t> data);

inline std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint32_t littleEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
inline std::uint64_t littleEndian64(const std::uint8_t* p) {
    return std::uint64_t(littleEndian32(p + 4)) << 32 | littleEndian32(p);
}
inline void putBigEndian32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void putBigEndian64(std::uint8_t* p, std::uint64_t v) {
    putBigEndian32(p, static_cast<std::uint32_t>(v >> 32));
    putBigEndian32(p + 4, static_cast<std::uint32_t>(v));
}
inline void putLittleEndian32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putLittleEndian64(std::uint8_t* p, std::uint64_t v) {
    putLittleEndian32(p, static_cast<std::uint32_t>(v));
    putLittleEndian32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// The string an XML property list gives a top-level key, as the bundles'
// Info.plist writes it ("<key>KEY</key> <string>VALUE</string>"); nothing
// when the key is missing or its value is not a plain string.
inline std::optional<std::string> plistString(std::string_view plist, std::string_view key) {
    const std::string open = "<key>" + std::string(key) + "</key>";
    const auto at = plist.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    const auto value = plist.find_first_not_of(" \t\r\n", at + open.size());
    constexpr std::string_view start = "<string>", end = "</string>";
    if (value == std::string_view::npos || plist.substr(value, start.size()) != start)
        return std::nullopt;
    const auto close = plist.find(end, value + start.size());
    const auto text = plist.substr(value + start.size(), close - value - start.size());
    if (close == std::string_view::npos || text.find_first_of("<&") != std::string_view::npos)
        return std::nullopt;
    return std::string(text);
}

}  // namespace plusfx::macho
