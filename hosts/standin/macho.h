// Loading the macOS bundles (.mxo, and the VST3 and CLAP plugins' for the
// project's plugin hosts) into the stand-in host: on Linux there is no
// loader for Mach-O, so the host maps the slice of the machine it runs on
// itself, checks its code signature first, applies its fix-ups, binds its
// imports to the host's own functions and the C library's, and hands back
// ext_main or the plugin's entry point (macho.cpp).
#pragma once

#include "host_api.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plusfx::standin::macho_loader {

// Whether the file starts as a universal file or a 64-bit Mach-O slice does.
bool isMachO(const std::filesystem::path& file);

// The executable of a bundle folder (Contents/MacOS/, named by its
// Info.plist); nothing, with the reason, when the folder is no bundle.
std::optional<std::filesystem::path> executableOf(const std::filesystem::path& bundle,
                                                  std::string* why);

// Loads the executable's slice for this machine, runs its initialisers and
// returns its ext_main; null with a one-line reason when the loader refuses
// the file (what it does not know, it does not guess). A loaded image stays
// mapped for the life of the process, as the host keeps its bundles.
using Entry = void (*)(void*);
Entry load(const std::filesystem::path& executable, std::string* why);

// Loads a macOS plugin's executable (a VST3 or CLAP bundle's) as load() does
// an external's, and returns the address of its export `symbol`
// ("_clap_entry", "_GetPluginFactory"); its C++ runtime's imports of
// libSystem are bound too (macho_imports.h). Null with the reason when the
// loader refuses the file.
void* loadPlugin(const std::filesystem::path& executable, std::string_view symbol,
                 std::string* why);

// What load() checks of a file's bytes and does to them, up to but not
// including running its code, and with its code signature's hashes not
// compared; the image is unmapped again. The refusal, or nothing. For the
// fuzz target of the loader's parsing.
std::optional<std::string> inspect(std::span<const std::uint8_t> bytes);

}  // namespace plusfx::standin::macho_loader
