// What a macOS bundle's imports bind to in the stand-in host: three tables
// by the names the Mach-O file gives them, the kernel functions that Max's
// own executable exports (the host's functions), MaxAudioAPI's signal
// functions (the host's too) and the few libSystem functions the classes
// call (the C library's). On arm64 the variadic host functions are bound to
// entries that take their arguments the way Apple's arm64 passes them.

#include "macho_imports.h"
#include "variadic.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

using namespace plusfx::macho;

#if defined(__aarch64__)
// Apple's arm64 passes every variadic argument on the stack, in 8-byte slots
// from the caller's stack pointer, where AAPCS64 (Linux) passes the first
// ones in registers. Each Apple entry of a variadic host function is a
// trampoline that hands the stack pointer on as one more argument; the
// function behind it makes a va_list that reads every argument from there.
namespace {
// An AAPCS64 va_list whose register areas are used up, so that every va_arg
// reads the next stack slot (the layout the ABI fixes for va_list).
struct StackArguments {
    void* stack;
    void* generalTop;
    void* vectorTop;
    int generalOffset;
    int vectorOffset;
};
static_assert(sizeof(StackArguments) == sizeof(va_list));

va_list fromStack(void* stack) {
    const StackArguments a{stack, nullptr, nullptr, 0, 0};
    va_list ap;
    std::memcpy(&ap, &a, sizeof ap);
    return ap;
}
}  // namespace

// ENTRY: put the stack pointer in the register after the FIXED arguments and
// go on to NAME_from_stack.
#define PLUSFX_APPLE_ENTRY(name, fixed)                                                 \
    asm(".text\n.p2align 2\n.globl plusfx_apple_" #name "\n.hidden plusfx_apple_" #name \
        "\n"                                                                            \
        ".type plusfx_apple_" #name ", %function\nplusfx_apple_" #name                  \
        ":\n"                                                                           \
        "\tmov x" #fixed ", sp\n\tb plusfx_" #name                                      \
        "_from_stack\n"                                                                 \
        ".size plusfx_apple_" #name ", . - plusfx_apple_" #name "\n")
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

struct Export {
    std::string_view name;
    void* address;
};
template <class F>
void* address(F* f) {
    return reinterpret_cast<void*>(f);
}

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

void* resolve(const Layout& l, std::int64_t ordinal, const std::string& name) {
    void* found = nullptr;
    std::string from;
    if (ordinal == BIND_SPECIAL_DYLIB_FLAT_LOOKUP ||
        ordinal == BIND_SPECIAL_DYLIB_MAIN_EXECUTABLE) {
        for (auto table : {std::span<const Export>(kernelExports), std::span<const Export>(audio),
                           std::span<const Export>(system)})
            if (!found) found = find(table, name);
        from = "looked up in the host";
    } else if (ordinal >= 1 && ordinal <= static_cast<std::int64_t>(l.libraries.size())) {
        const Library library = l.libraries[ordinal - 1];
        found = find(tableOf(library), name);
        from = library == Library::System ? "from libSystem" : "from MaxAudioAPI";
    } else {
        refuse("binds " + name + " to library ordinal " + std::to_string(ordinal) +
               ", which it does not load");
    }
    if (!found) refuse("imports " + name + " (" + from + "), which this host does not provide");
    return found;
}

}  // namespace plusfx::standin::macho_loader
