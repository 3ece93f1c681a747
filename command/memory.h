// What the command holds in memory, for the --max-memory limit: the limit
// bounds the whole process, so what is planned is measured against what the
// process holds already.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plusfx::command {

// The process's resident set now, in bytes (0 when it cannot be read).
std::uint64_t residentBytes();

// The memory the machine has available now (MemAvailable), or nothing.
std::optional<std::uint64_t> availableMemory();

// The limit the command keeps to: --max-memory, else what the machine has
// available beside what the process holds already; nothing when unknown.
std::optional<std::uint64_t> memoryLimit(std::optional<std::uint64_t> maxMemory);

// "1.5 GiB", "1 byte": a size in bytes for messages.
std::string sizeText(double bytes);

}  // namespace plusfx::command
