// What the Mach-O loader (macho.cpp) binds a bundle's imports to: the host's
// functions and the C library's, by their Mach-O names (macho_imports.cpp),
// and for a plugin what its C++ runtime calls of libSystem (macho_runtime.cpp).
#pragma once

#include "slice.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plusfx::standin::macho_loader {

// An import's name, as the bundle spells it, and what it binds to.
struct Export {
    std::string_view name;
    void* address;
};
template <class F>
void* address(F* f) {
    return reinterpret_cast<void*>(f);
}

// The address an import binds to: by the library its ordinal names, or for a
// flat lookup in every image in the order dyld searches them (the host
// application first); `runtime` is what a plugin's runtime may import besides
// (runtimeImports()), none for an external. Refused when the ordinal names no
// library the slice loads, or the host provides no such name.
void* resolve(const plusfx::macho::Layout& l, std::int64_t ordinal, const std::string& name,
              std::span<const Export> runtime);

// The imports of a plugin's C++ runtime (the VST3 and CLAP bundles link
// libc++, libc++abi and compiler-rt, which call far more of libSystem than
// the Max externals do); empty where the loader runs no plugin (anything but
// x86_64 and aarch64).
std::span<const Export> runtimeImports();

}  // namespace plusfx::standin::macho_loader
