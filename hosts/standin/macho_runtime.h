// What the Mach-O loader binds a macOS plugin's libSystem imports to: the
// C++ runtime linked into the VST3 and CLAP bundles (libc++, libc++abi,
// compiler-rt) calls far more of libSystem than the Max externals do
// (macho_runtime.cpp).
#pragma once

#include <span>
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

// The imports of a plugin's runtime; empty where the loader does not run
// plugins (anything but x86_64 and aarch64).
std::span<const Export> runtimeImports();

}  // namespace plusfx::standin::macho_loader
