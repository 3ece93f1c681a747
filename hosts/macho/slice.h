// The slice of a universal file and its load commands, in two layers: the
// walk that refuses only what no well-formed slice holds (what the signing
// tool reads, whatever kind of image it signs), and on top of it the
// loader's reading, which also refuses every file, command, section or
// library the stand-in host does not run, as macOS checks them before it
// maps anything.
#pragma once

#include "reader.h"

#include <functional>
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

// One load command: its kind, where it begins in the slice, and its bytes
// from cmd to the end of its cmdsize.
struct Command {
    std::uint32_t cmd;
    std::uint64_t offset;
    Bytes bytes;
};

// Each load command of a 64-bit Mach-O slice in order, handed to `visit`
// before the next one is read: every one whole inside the space the header
// gives the commands, and a multiple of 8 bytes long.
void eachCommand(const Bytes& slice, const std::function<void(const Command&)>& visit);
// A segment command's segment, each section of it inside its range of
// addresses.
Segment readSegment(const Bytes& command);

// The library an install name names; refused for any other.
Library libraryNamed(const std::string& name);

// Every slice of a file: the file itself when thin, else each entry of its
// universal header, every entry checked first as macOS checks them.
std::vector<Bytes> slicesOf(const Bytes& file);
// The slice for `cpu`: the file itself when thin, else its entry in the
// universal header.
Bytes pickSlice(const Bytes& file, std::uint32_t cpu);
// A 64-bit Mach-O bundle for `cpu`, with header flags this reader knows.
void checkHeader(const Bytes& slice, std::uint32_t cpu);
// Every load command, each one the loader knows, and the layout they give.
Layout readCommands(const Bytes& slice);

}  // namespace plusfx::macho
