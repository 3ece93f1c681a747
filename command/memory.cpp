#include "memory.h"

#include <unistd.h>

#include <cstdio>

namespace plusfx::command {

std::uint64_t residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::optional<std::uint64_t> availableMemory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return std::nullopt;
    std::optional<std::uint64_t> bytes;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1)
            bytes = static_cast<std::uint64_t>(kib) * 1024;
    std::fclose(f);
    return bytes;
}

std::optional<std::uint64_t> memoryLimit(std::optional<std::uint64_t> maxMemory) {
    if (maxMemory) return maxMemory;
    const auto available = availableMemory();
    return available ? std::optional(*available + residentBytes()) : std::nullopt;
}

std::string sizeText(double bytes) {
    constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    while (bytes >= 1024 && u < 6) {
        bytes /= 1024;
        ++u;
    }
    char text[64];
    if (u == 0)
        std::snprintf(text, sizeof text, "%.0f %s", bytes, bytes == 1 ? "byte" : units[0]);
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[u]);
    return text;
}

}  // namespace plusfx::command
