// Loading a class's bundle into the stand-in host: the platform's own
// shared libraries, or on Linux a macOS bundle through the Mach-O loader;
// each bundle once, its ext_main registering its class.

#include "macho.h"
#include "state.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <utility>

namespace plusfx::standin {
namespace {

// Loading a bundle file, per platform: the handle, or null with the reason.
#ifdef _WIN32
constexpr const char* bundleSuffix = ".mxe64";
constexpr const char* separators = "/\\";

void* openBundle(const std::filesystem::path& file, std::string* why) {
    HMODULE handle = LoadLibraryW(file.c_str());
    if (!handle) *why = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(handle);
}
void* findSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void closeBundle(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
constexpr const char* bundleSuffix = ".so";
constexpr const char* separators = "/";

void* openBundle(const std::filesystem::path& file, std::string* why) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        *why = reason ? reason : "unknown reason";
    }
    return handle;
}
void* findSymbol(void* handle, const char* name) { return dlsym(handle, name); }
void closeBundle(void* handle) { dlclose(handle); }
#endif

// A bundle folder (a macOS .mxo) stands for its executable.
std::optional<std::filesystem::path> bundleFile(const std::filesystem::path& bundle,
                                                std::string* error) {
    std::error_code ec;
    std::filesystem::path file = bundle;
#ifndef _WIN32
    if (std::filesystem::is_directory(bundle, ec)) {
        const auto executable = macho_loader::executableOf(bundle, error);
        if (!executable) return std::nullopt;
        file = *executable;
        // A macOS bundle runs Mach-O code, signed, and nothing else.
        if (!macho_loader::isMachO(file)) {
            *error = "cannot load " + bundle.string() + ": Contents/MacOS/" +
                     file.filename().string() +
                     (std::filesystem::exists(file, ec) ? " is not a Mach-O file" : " is missing");
            return std::nullopt;
        }
    }
#endif
    const auto canonical = std::filesystem::canonical(file, ec);
    if (ec || !std::filesystem::is_regular_file(canonical, ec)) {
        *error = "no bundle at " + bundle.string() +
                 (ec ? " (" + ec.message() + ")" : std::string(" (not a regular file)"));
        return std::nullopt;
    }
    return canonical;
}
}  // namespace

std::optional<std::string> loadBundle(const std::filesystem::path& bundle, std::string* error) {
    const auto canonical = bundleFile(bundle, error);
    if (!canonical) return std::nullopt;
    // One load at a time, so that two threads asking for the same bundle do
    // not both run its ext_main.
    static std::mutex loading;
    std::lock_guard serial(loading);
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.bundles.find(canonical->string()); it != r.bundles.end()) return it->second;
    }
    std::string why;
    void (*entry)(void*) = nullptr;
#ifndef _WIN32
    if (macho_loader::isMachO(*canonical)) {
        entry = macho_loader::load(*canonical, &why);
        if (!entry) {
            *error = "cannot load " + bundle.string() + ": " + why;
            return std::nullopt;
        }
    } else
#endif
    {
        void* handle = openBundle(*canonical, &why);
        if (!handle) {
            *error = "cannot load " + bundle.string() + ": " + why;
            return std::nullopt;
        }
        entry = reinterpret_cast<void (*)(void*)>(findSymbol(handle, "ext_main"));
        if (!entry) {
            *error = bundle.string() + " has no ext_main";
            closeBundle(handle);
            return std::nullopt;
        }
    }
    // Bundles are loaded once and never unloaded, as the host keeps them.
    here.registering = nullptr;
    entry(nullptr);
    t_class* c = std::exchange(here.registering, nullptr);
    if (!c) {
        *error = bundle.string() + " registered no class";
        return std::nullopt;
    }
    std::lock_guard lock(r.mutex);
    r.bundles[canonical->string()] = c->name;
    return c->name;
}

std::optional<std::string> loadClass(const std::string& name, const std::filesystem::path& folder,
                                     std::string* error) {
    if (name.empty() || name.front() == '.' ||
        name.find_first_of(separators) != std::string::npos ||
        name.find('\0') != std::string::npos) {
        *error = "'" + name + "' is not a class name";
        return std::nullopt;
    }
    const auto path = folder / (name + bundleSuffix);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        *error = ec ? "cannot look for " + path.string() + ": " + ec.message()
                    : "unknown class '" + name + "' (no " + path.string() + ")";
        return std::nullopt;
    }
    return loadBundle(path, error);
}
}  // namespace plusfx::standin
