// Reading a macOS file's bytes: every read checked against the bounds of
// its data, every fault a Refusal whose reason is one line of plain text,
// thrown where the fault is found.
#pragma once

#include "macho_format.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace plusfx::macho {

// Why the loader will not run a file: thrown where the fault is found,
// caught once in load().
struct Refusal {
    std::string why;
};
// Throws the reason, every character that is no plain printable one made '?'.
[[noreturn]] void refuse(std::string why);

std::string hex(std::uint64_t v);
// "x86_64", "arm64", "cpu 0x7".
std::string cpuName(std::uint32_t cpu);
// "an arm64", "a cpu 0x7".
std::string withArticle(const std::string& name);

// A run of the file's bytes, read with bounds checks.
struct Bytes {
    std::span<const std::uint8_t> all;

    std::span<const std::uint8_t> at(std::uint64_t offset, std::uint64_t size,
                                     std::string_view what) const {
        if (offset > all.size() || size > all.size() - offset)
            refuse("has " + std::string(what) + " running past the end of its data");
        return all.subspan(offset, size);
    }
    std::uint32_t le32(std::uint64_t o, std::string_view what) const {
        return littleEndian32(at(o, 4, what).data());
    }
    std::uint64_t le64(std::uint64_t o, std::string_view what) const {
        return littleEndian64(at(o, 8, what).data());
    }
    std::uint32_t be32(std::uint64_t o, std::string_view what) const {
        return bigEndian32(at(o, 4, what).data());
    }
    std::string name16(std::uint64_t o, std::string_view what) const {  // segname, sectname
        const auto b = at(o, 16, what);
        const auto* p = reinterpret_cast<const char*>(b.data());
        return std::string(p, strnlen(p, 16));
    }
    std::string cString(std::uint64_t o, std::string_view what) const {  // to its zero or the end
        const auto b = at(o, all.size() - std::min<std::uint64_t>(o, all.size()), what);
        const auto* p = reinterpret_cast<const char*>(b.data());
        return std::string(p, strnlen(p, b.size()));
    }
};

// An opcode stream or the export trie: bytes read in order.
struct Cursor {
    std::span<const std::uint8_t> bytes;
    std::string_view what;
    std::size_t at = 0;

    bool done() const { return at >= bytes.size(); }
    std::uint8_t byte() {
        if (done()) refuse("has " + std::string(what) + " ending inside an entry");
        return bytes[at++];
    }
    std::uint64_t uleb() {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t b = byte();
            // The tenth byte holds only the 64th bit.
            if (shift > 63 || (shift == 63 && (b & 0x7e)))
                refuse("has " + std::string(what) + " holding a number too large");
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
    }
    std::int64_t sleb() {
        std::uint64_t v = 0;
        int shift = 0;
        std::uint8_t b;
        do {
            b = byte();
            if (shift > 63) refuse("has " + std::string(what) + " holding a number too large");
            v |= std::uint64_t(b & 0x7f) << shift;
            shift += 7;
        } while (b & 0x80);
        if (shift < 64 && (b & 0x40)) v |= ~std::uint64_t(0) << shift;  // the sign, extended
        return static_cast<std::int64_t>(v);
    }
    std::string cstring() {
        std::string s;
        for (char c; (c = static_cast<char>(byte())) != '\0';) s += c;
        return s;
    }
};

}  // namespace plusfx::macho
