// What the stand-in host's Mach-O loader binds a bundle's imports to, by
// their Mach-O names: the kernel functions that Max's own executable exports
// (the host's functions), MaxAudioAPI's signal functions (the host's too) and
// the few libSystem functions the classes call (the C library's); on arm64
// the variadic host functions through entries of Apple's convention
// (apple_arm64.h). A plugin's (a VST3 or CLAP bundle's) imports also find
// what its C++ runtime calls of libSystem (macho_runtime.cpp).

#include "macho_imports.h"
#include "apple_arm64.h"
#include "variadic.h"

#include "macho_format.h"
#include "reader.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace plusfx::macho;

#if defined(__aarch64__)
// The host's variadic functions, as Apple's arm64 calls them (apple_arm64.h).
using plusfx::standin::apple::fromStack;
PLUSFX_APPLE_ENTRY(class_addmethod, 3);
PLUSFX_APPLE_ENTRY(dsp_add, 2);
PLUSFX_APPLE_ENTRY(object_error, 2);
PLUSFX_APPLE_ENTRY(object_post, 2);

extern "C" {
[[gnu::visibility("hidden")]] t_max_err plusfx_apple_class_addmethod(t_class*, method, const char*,
                                                                     ...);
[[gnu::visibility("hidden")]] void plusfx_apple_dsp_add(t_perfroutine, int, ...);
[[gnu::visibility("hidden")]] void plusfx_apple_object_error(t_object*, const char*, ...);
[[gnu::visibility("hidden")]] void plusfx_apple_object_post(t_object*, const char*, ...);

[[gnu::visibility("hidden")]] t_max_err plusfx_class_addmethod_from_stack(t_class* c, method m,
                                                                          const char* name,
                                                                          void* stack) {
    return plusfx::standin::addMethod(c, m, name, fromStack(stack));
}
[[gnu::visibility("hidden")]] void plusfx_dsp_add_from_stack(t_perfroutine f, int n, void* stack) {
    plusfx::standin::addPerformRoutine(f, n, fromStack(stack));
}
[[gnu::visibility("hidden")]] void plusfx_object_error_from_stack(t_object*, const char* s,
                                                                  void* stack) {
    plusfx::standin::printFormatted(true, s, fromStack(stack));
}
[[gnu::visibility("hidden")]] void plusfx_object_post_from_stack(t_object*, const char* s,
                                                                 void* stack) {
    plusfx::standin::printFormatted(false, s, fromStack(stack));
}
}
#endif

namespace plusfx::standin::macho_loader {
namespace {

[[noreturn]] void lazyBindingEntered() {
    std::fprintf(stderr, "stand-in host: fault: a Mach-O bundle entered dyld_stub_binder\n");
    std::abort();
}

// The variadic host functions: on arm64 their Apple entries (above).
#if defined(__aarch64__)
#define PLUSFX_VARIADIC(name) \
    { "_" #name, address(&plusfx_apple_##name) }
#else
#define PLUSFX_VARIADIC(name) \
    { "_" #name, address(&::name) }
#endif

// Max's kernel functions, found in the host application (flat lookup).
const Export kernelExports[] = {
    {"_class_new", address(&class_new)},
    PLUSFX_VARIADIC(class_addmethod),
    {"_class_register", address(&class_register)},
    {"_gensym", address(&gensym)},
    {"_object_alloc", address(&object_alloc)},
    {"_object_free", address(&object_free)},
    {"_floatin", address(&floatin)},
    {"_outlet_new", address(&outlet_new)},
    {"_proxy_getinlet", address(&proxy_getinlet)},
    {"_sysmem_newptr", address(&sysmem_newptr)},
    {"_sysmem_freeptr", address(&sysmem_freeptr)},
    PLUSFX_VARIADIC(object_error),
    PLUSFX_VARIADIC(object_post),
};
// MaxAudioAPI's signal functions.
const Export audio[] = {
    {"_class_dspinit", address(&class_dspinit)}, {"_z_dsp_setup", address(&z_dsp_setup)},
    {"_z_dsp_free", address(&z_dsp_free)},       PLUSFX_VARIADIC(dsp_add),
    {"_dsp_add64", address(&dsp_add64)},
};
#undef PLUSFX_VARIADIC
// The libSystem functions the classes call, as the C library has them.
const Export system[] = {
    {"_pow", address<double(double, double)>(&::pow)},
    {"_log10", address<double(double)>(&::log10)},
    {"_exp2", address<double(double)>(&::exp2)},
    {"_atan", address<double(double)>(&::atan)},
    {"_sqrt", address<double(double)>(&::sqrt)},
    {"_strncpy", address(&::strncpy)},
    {"_memset", address(&::memset)},
    {"_memcpy", address(&::memcpy)},
    {"_memmove", address(&::memmove)},
    {"dyld_stub_binder", address(&lazyBindingEntered)},
};

void* find(std::span<const Export> table, std::string_view name) {
    for (const Export& e : table)
        if (e.name == name) return e.address;
    return nullptr;
}

std::span<const Export> tableOf(Library library) {
    return library == Library::System ? std::span<const Export>(system)
                                      : std::span<const Export>(audio);
}

}  // namespace

void* resolve(const Layout& l, std::int64_t ordinal, const std::string& name,
              std::span<const Export> runtime) {
    void* found = nullptr;
    std::string from;
    if (ordinal == BIND_SPECIAL_DYLIB_FLAT_LOOKUP ||
        ordinal == BIND_SPECIAL_DYLIB_MAIN_EXECUTABLE) {
        for (auto table : {std::span<const Export>(kernelExports), std::span<const Export>(audio),
                           std::span<const Export>(system), runtime})
            if (!found) found = find(table, name);
        from = "looked up in the host";
    } else if (ordinal >= 1 && ordinal <= static_cast<std::int64_t>(l.libraries.size())) {
        const Library library = l.libraries[ordinal - 1];
        found = find(tableOf(library), name);
        if (!found && library == Library::System) found = find(runtime, name);
        from = library == Library::System ? "from libSystem" : "from MaxAudioAPI";
    } else {
        refuse("binds " + name + " to library ordinal " + std::to_string(ordinal) +
               ", which it does not load");
    }
    if (!found) refuse("imports " + name + " (" + from + "), which this host does not provide");
    return found;
}

}  // namespace plusfx::standin::macho_loader
