// What the Mach-O loader (macho.cpp) binds a bundle's imports to: the host's
// functions and the C library's, by their Mach-O names (macho_imports.cpp).
#pragma once

#include "slice.h"

#include <cstdint>
#include <string>

namespace plusfx::standin::macho_loader {

// The address an import binds to: by the library its ordinal names, or for a
// flat lookup in every image in the order dyld searches them (the host
// application first). Refused when the ordinal names no library the slice
// loads, or the host provides no such name.
void* resolve(const plusfx::macho::Layout& l, std::int64_t ordinal, const std::string& name);

}  // namespace plusfx::standin::macho_loader
