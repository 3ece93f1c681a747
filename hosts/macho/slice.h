// The slice of a universal file and its load commands, read as macOS checks
// them before it maps anything: what the loader of the stand-in host maps,
// and what refuses a file it does not know.
#pragma once

#include "reader.h"

#include <vector>

namespace plusfx::macho {

// What the load commands say.
struct Section {
    std::string name;
    std::uint64_t addr, size;
    std::uint32_t type;
};
struct Segment {
    std::string name;
    std::uint64_t vmaddr, vmsize, fileoff, filesize;
    std::uint32_t initprot;
    std::vector<Section> sections;
};
struct Range {
    std::uint32_t offset = 0, size = 0;
};
enum class Library { System, Audio };
struct Layout {
    std::vector<Segment> segments;
    std::vector<Library> libraries;  // by ordinal, from 1
    Range rebase, bind, weakBind, lazyBind, exports, signature;
    bool fixUps = false;  // LC_DYLD_INFO(_ONLY) seen
};

// The library an install name names; refused for any other.
Library libraryNamed(const std::string& name);

// The slice for `cpu`: the file itself when thin, else its entry in the
// universal header, every entry checked first.
Bytes pickSlice(const Bytes& file, std::uint32_t cpu);
// A 64-bit Mach-O bundle for `cpu`, with header flags this reader knows.
void checkHeader(const Bytes& slice, std::uint32_t cpu);
// Every load command, each one this reader knows, and the layout they give.
Layout readCommands(const Bytes& slice);

}  // namespace plusfx::macho
