#include "slice.h"

#include <algorithm>

namespace plusfx::macho {
namespace {

// The universal header as macOS checks it before it picks a slice: at least
// one slice and no more than the file has room to list, each whole inside
// the file past the list and aligned as it says, no two overlapping and no
// CPU twice, each a 64-bit Mach-O header of its own CPU.
void checkUniversal(const Bytes& file, std::uint32_t count) {
    if (count == 0) refuse("is a universal file holding no slice");
    const std::uint64_t listEnd = fatHeaderSize + std::uint64_t(count) * fatArchSize;
    if (listEnd > file.all.size())
        refuse("is a universal file listing " + std::to_string(count) +
               " slices, more than it has room for");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    std::vector<std::uint32_t> cpus;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t entry = fatHeaderSize + std::uint64_t(i) * fatArchSize;
        const std::uint32_t cpu = file.be32(entry + fat::cputype, "the universal header");
        const std::uint64_t offset = file.be32(entry + fat::offset, "the universal header");
        const std::uint64_t size = file.be32(entry + fat::size, "the universal header");
        const std::uint32_t align = file.be32(entry + fat::align, "the universal header");
        if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end())
            refuse("is a universal file listing two " + cpuName(cpu) + " slices");
        cpus.push_back(cpu);
        if (offset < listEnd)
            refuse("is a universal file listing " + std::to_string(count) +
                   " slices, more than it has room for before its " + cpuName(cpu) + " slice");
        if (offset > file.all.size() || size > file.all.size() - offset)
            refuse("is a universal file whose " + cpuName(cpu) + " slice lies outside the file");
        if (align > 15 || offset % (std::uint64_t(1) << align) != 0)
            refuse("is a universal file whose " + cpuName(cpu) +
                   " slice is not aligned as it says");
        if (size < machHeaderSize)
            refuse("is a universal file whose " + cpuName(cpu) +
                   " slice is too short for a header");
        for (const auto& [from, to] : spans)
            if (offset < to && from < offset + size)
                refuse("is a universal file whose slices overlap");
        spans.emplace_back(offset, offset + size);
        const Bytes slice{file.at(offset, size, "a slice")};
        if (slice.le32(mh::magic, "a slice header") != MH_MAGIC_64 ||
            slice.le32(mh::cputype, "a slice header") != cpu)
            refuse("is a universal file whose " + cpuName(cpu) + " slice is not " +
                   withArticle(cpuName(cpu)) + " Mach-O file");
    }
}

}  // namespace

std::vector<Bytes> slicesOf(const Bytes& file) {
    const std::uint32_t magic = file.be32(0, "the file header");
    if (magic == FAT_MAGIC_64)
        refuse("is a 64-bit universal file, which this loader does not read");
    if (magic != FAT_MAGIC) {
        if (file.le32(0, "the file header") != MH_MAGIC_64) refuse("is not a Mach-O file");
        return {file};
    }
    const std::uint32_t count = file.be32(fat::nfatArch, "the universal header");
    checkUniversal(file, count);
    std::vector<Bytes> slices;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t entry = fatHeaderSize + std::uint64_t(i) * fatArchSize;
        slices.push_back(
            Bytes{file.at(file.be32(entry + fat::offset, "the universal header"),
                          file.be32(entry + fat::size, "the universal header"), "the slice")});
    }
    return slices;
}

Bytes pickSlice(const Bytes& file, std::uint32_t cpu) {
    const std::vector<Bytes> slices = slicesOf(file);
    if (file.be32(0, "the file header") != FAT_MAGIC) return slices.front();
    std::string present;
    for (const Bytes& slice : slices) {
        const std::uint32_t is = slice.le32(mh::cputype, "a slice header");
        if (is == cpu) return slice;
        present.append(present.empty() ? "" : " and ").append(cpuName(is));
    }
    refuse("holds no slice for this machine (" + cpuName(cpu) + "), only " + present);
}

void checkHeader(const Bytes& slice, std::uint32_t cpu) {
    if (slice.le32(mh::magic, "the slice header") != MH_MAGIC_64)
        refuse("is not a 64-bit Mach-O file");
    if (const std::uint32_t is = slice.le32(mh::cputype, "the slice header"); is != cpu)
        refuse("is " + withArticle(cpuName(is)) + " file, not for this machine");
    const std::uint32_t type = slice.le32(mh::filetype, "the slice header");
    if (type != MH_BUNDLE)
        refuse("is of Mach-O file type " + std::to_string(type) + ", not a bundle");
    constexpr std::uint32_t known = MH_NOUNDEFS | MH_DYLDLINK | MH_TWOLEVEL;
    if (const std::uint32_t unknown = slice.le32(mh::flags, "the slice header") & ~known)
        refuse("has header flags " + hex(unknown) + ", which this loader does not know");
}

namespace {

bool knownSectionType(std::uint32_t type) {
    for (std::uint32_t t :
         {S_REGULAR, S_ZEROFILL, S_CSTRING_LITERALS, S_4BYTE_LITERALS, S_8BYTE_LITERALS,
          S_16BYTE_LITERALS, S_LITERAL_POINTERS, S_NON_LAZY_SYMBOL_POINTERS, S_LAZY_SYMBOL_POINTERS,
          S_SYMBOL_STUBS, S_MOD_INIT_FUNC_POINTERS, S_COALESCED})
        if (type == t) return true;
    return false;
}

}  // namespace

Segment readSegment(const Bytes& c) {
    constexpr std::string_view command = "a segment command", section = "a section";
    Segment s{c.name16(seg::segname, command),
              c.le64(seg::vmaddr, command),
              c.le64(seg::vmsize, command),
              c.le64(seg::fileoff, command),
              c.le64(seg::filesize, command),
              c.le32(seg::initprot, command),
              {}};
    const std::uint32_t sections = c.le32(seg::nsects, command);
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::uint64_t at = segmentCommandSize + std::uint64_t(i) * sectionSize;
        Section x{s.name + "," + c.name16(at + sect::sectname, section),
                  c.le64(at + sect::addr, section), c.le64(at + sect::size, section),
                  c.le32(at + sect::flags, section) & SECTION_TYPE};
        if (x.addr < s.vmaddr || x.size > s.vmsize || x.addr - s.vmaddr > s.vmsize - x.size)
            refuse("has section " + x.name + " outside its segment");
        s.sections.push_back(std::move(x));
    }
    return s;
}

namespace {

Range range(const Bytes& c, std::uint64_t at) {
    return {c.le32(at, "a load command"), c.le32(at + 4, "a load command")};
}

// Load commands the loader needs nothing of: symbols, identity, versions,
// tables for debuggers and profilers.
bool informational(std::uint32_t cmd) {
    for (std::uint32_t c :
         {LC_SYMTAB, LC_DYSYMTAB, LC_UUID, LC_BUILD_VERSION, LC_VERSION_MIN_MACOSX,
          LC_SOURCE_VERSION, LC_FUNCTION_STARTS, LC_DATA_IN_CODE})
        if (cmd == c) return true;
    return false;
}

void readCommand(std::uint32_t cmd, const Bytes& c, Layout& l) {
    if (cmd == LC_SEGMENT_64) {
        l.segments.push_back(readSegment(c));
        for (const Section& x : l.segments.back().sections)
            if (!knownSectionType(x.type))
                refuse("has section " + x.name + " of type " + hex(x.type) +
                       ", which this loader does not know");
    } else if (cmd == LC_DYLD_INFO_ONLY || cmd == LC_DYLD_INFO) {
        l.rebase = range(c, dyld_info::rebase), l.bind = range(c, dyld_info::bind);
        l.weakBind = range(c, dyld_info::weakBind), l.lazyBind = range(c, dyld_info::lazyBind);
        l.exports = range(c, dyld_info::exports);
        l.fixUps = true;
    } else if (cmd == LC_LOAD_DYLIB) {
        l.libraries.push_back(
            libraryNamed(c.cString(c.le32(dylib::name, "a library command"), "a library name")));
    } else if (cmd == LC_CODE_SIGNATURE) {
        l.signature = range(c, linkedit_data::dataoff);
    } else if (cmd == LC_DYLD_CHAINED_FIXUPS) {
        refuse("uses chained fix-ups (LC_DYLD_CHAINED_FIXUPS), which this loader does not apply");
    } else if (!informational(cmd)) {
        refuse("has load command " + hex(cmd) + ", which this loader does not know");
    }
}

}  // namespace

void eachCommand(const Bytes& slice, const std::function<void(const Command&)>& visit) {
    if (slice.le32(mh::magic, "the slice header") != MH_MAGIC_64)
        refuse("is not a 64-bit Mach-O file");
    const std::uint32_t count = slice.le32(mh::ncmds, "the slice header");
    const Bytes commands{slice.at(machHeaderSize, slice.le32(mh::sizeofcmds, "the slice header"),
                                  "the load commands")};
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t cmd = commands.le32(at + lc::cmd, "a load command");
        const std::uint32_t size = commands.le32(at + lc::cmdsize, "a load command");
        if (size < 8 || size % 8)
            refuse("has a load command of " + std::to_string(size) + " bytes");
        visit({cmd, machHeaderSize + at, Bytes{commands.at(at, size, "a load command")}});
        at += size;
    }
}

Layout readCommands(const Bytes& slice) {
    Layout l;
    eachCommand(slice, [&](const Command& c) { readCommand(c.cmd, c.bytes, l); });
    if (!l.fixUps) refuse("has no LC_DYLD_INFO_ONLY, so its fix-ups are unknown");
    if (l.segments.empty() || l.segments[0].fileoff != 0 || l.segments[0].vmaddr != 0)
        refuse("does not begin with a segment that maps its header at address 0");
    return l;
}

// The libraries a bundle may load, by their install names.
Library libraryNamed(const std::string& name) {
    if (name == "/usr/lib/libSystem.B.dylib") return Library::System;
    constexpr std::string_view audio = "/MaxAudioAPI.framework/Versions/A/MaxAudioAPI";
    if (name.size() > audio.size() && name.ends_with(audio)) return Library::Audio;
    refuse("loads " + name + ", a library this host does not provide");
}

}  // namespace plusfx::macho
