#include "reader.h"

#include <cstdio>

namespace plusfx::macho {

// A reason stays one line of plain text whatever names the file holds.
[[noreturn]] void refuse(std::string why) {
    for (char& c : why)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    throw Refusal{std::move(why)};
}

std::string hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string cpuName(std::uint32_t cpu) {
    if (cpu == CPU_TYPE_X86_64) return "x86_64";
    if (cpu == CPU_TYPE_ARM64) return "arm64";
    return "cpu " + hex(cpu);
}

// "an arm64 file", "a cpu 0x7 file".
std::string withArticle(const std::string& name) {
    return (name.starts_with("arm") || name.starts_with("x86") ? "an " : "a ") + name;
}

}  // namespace plusfx::macho
