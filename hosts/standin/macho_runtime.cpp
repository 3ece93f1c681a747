// The libSystem imports of a macOS plugin's C++ runtime, for the Mach-O
// loader. Three kinds:
//   - the C library's own function, where libSystem's has the same
//     interface and types (memory, strings, numbers, standard error); on
//     arm64 the variadic ones and those taking a va_list through Apple's
//     calling convention (apple_arm64.h);
//   - a translation, where the types differ: libSystem's pthread_mutex_t is
//     64 bytes that start with a signature word (its static initialiser
//     writes only that word), and glibc's mutex (40 bytes on x86_64, 48 on
//     aarch64), whose initial state is all zeros, fits behind it; a
//     thread's Mach port number; errno and stderr by other names;
//   - a stand-in that names the import on standard error and aborts, for
//     what a plugin never calls while a host drives it: the threads it does
//     not start, the exceptions it does not throw (no plugin code catches
//     one, so a throw ends the process on macOS too), the runtime's version
//     checks, and on arm64 what takes a long double (a double on Apple's
//     arm64, 128 bits on Linux's). A call is a loud fault, never a silent
//     difference. Apple's character table, data rather than code, is a page
//     no one may read.

#include "macho_imports.h"
#include "apple_arm64.h"

#include <sys/mman.h>
#include <unistd.h>

#include <iterator>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <pthread.h>
#include <utility>
#include <vector>

extern "C" int __cxa_atexit(void (*f)(void*), void* arg, void* dso);

#if defined(__aarch64__)
PLUSFX_APPLE_ENTRY(snprintf, 3);
PLUSFX_APPLE_ENTRY(swprintf, 3);
PLUSFX_APPLE_ENTRY(fprintf, 2);

extern "C" {
[[gnu::visibility("hidden")]] int plusfx_apple_snprintf(char*, std::size_t, const char*, ...);
[[gnu::visibility("hidden")]] int plusfx_apple_swprintf(wchar_t*, std::size_t, const wchar_t*, ...);
[[gnu::visibility("hidden")]] int plusfx_apple_fprintf(std::FILE*, const char*, ...);

[[gnu::visibility("hidden")]] int plusfx_snprintf_from_stack(char* out, std::size_t size,
                                                             const char* format, void* stack) {
    return std::vsnprintf(out, size, format, plusfx::standin::apple::fromStack(stack));
}
[[gnu::visibility("hidden")]] int plusfx_swprintf_from_stack(wchar_t* out, std::size_t size,
                                                             const wchar_t* format, void* stack) {
    return std::vswprintf(out, size, format, plusfx::standin::apple::fromStack(stack));
}
[[gnu::visibility("hidden")]] int plusfx_fprintf_from_stack(std::FILE* file, const char* format,
                                                            void* stack) {
    return std::vfprintf(file, format, plusfx::standin::apple::fromStack(stack));
}
}
#endif

namespace plusfx::standin::macho_loader {
namespace {

#if defined(__x86_64__) || defined(__aarch64__)

// libSystem's mutex: the signature word, then room that holds glibc's.
constexpr std::size_t signatureBytes = 8, appleMutexBytes = 64;
static_assert(sizeof(pthread_mutex_t) <= appleMutexBytes - signatureBytes);

pthread_mutex_t* behindSignature(void* appleMutex) {
    return reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(appleMutex) + signatureBytes);
}
int mutexLock(void* m) { return pthread_mutex_lock(behindSignature(m)); }
int mutexTrylock(void* m) { return pthread_mutex_trylock(behindSignature(m)); }
int mutexUnlock(void* m) { return pthread_mutex_unlock(behindSignature(m)); }
int mutexDestroy(void* m) { return pthread_mutex_destroy(behindSignature(m)); }
[[noreturn]] void standIn(std::string_view name);
// Only the default kind: the attributes (a recursive mutex) are libSystem's.
int mutexInit(void* m, const void* attributes) {
    if (attributes) standIn("_pthread_mutex_init with attributes");
    return pthread_mutex_init(behindSignature(m), nullptr);
}

// A thread's Mach port number: the runtime's guards of static objects take
// the calling thread's as the owner's mark (never 0), which its kernel
// thread id serves as.
unsigned threadPort(pthread_t thread) {
    if (!pthread_equal(thread, pthread_self()))
        standIn("_pthread_mach_thread_np of another thread");
    return static_cast<unsigned>(gettid());
}

void zero(void* p, std::size_t n) { std::memset(p, 0, n); }
int* errnoOf() { return &errno; }

#if defined(__aarch64__)
// The C library's formatting, as Apple's arm64 calls it: the variadic
// arguments from the stack, a va_list as the pointer to them.
int appleVsnprintf(char* out, std::size_t size, const char* format, void* arguments) {
    return std::vsnprintf(out, size, format, apple::fromStack(arguments));
}
int appleVfprintf(std::FILE* file, const char* format, void* arguments) {
    return std::vfprintf(file, format, apple::fromStack(arguments));
}
#endif

[[noreturn]] void standIn(std::string_view name) {
    std::fprintf(stderr,
                 "stand-in host: fault: a Mach-O plugin called %.*s, which this host does not "
                 "provide\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
}

// The imports a plugin never calls while a host drives it.
constexpr std::string_view standInNames[] = {
    "__Unwind_DeleteException",
    "__Unwind_GetIP",
    "__Unwind_GetLanguageSpecificData",
    "__Unwind_GetRegionStart",
    "__Unwind_RaiseException",
    "__Unwind_Resume",
    "__Unwind_SetGR",
    "__Unwind_SetIP",
    "__availability_version_check",
    "_dlopen",
    "_dlsym",
    "_nanosleep",
    "_pthread_cond_broadcast",
    "_pthread_cond_destroy",
    "_pthread_cond_signal",
    "_pthread_cond_timedwait",
    "_pthread_cond_wait",
    "_pthread_detach",
    "_pthread_getspecific",
    "_pthread_join",
    "_pthread_key_create",
    "_pthread_mutexattr_destroy",
    "_pthread_mutexattr_init",
    "_pthread_mutexattr_settype",
    "_pthread_once",
    "_pthread_setspecific",
    "_strerror_r",
    "_sysconf",
#if defined(__aarch64__)
    "_strtold",
    "_wcstold",
    "_sys_icache_invalidate",
#endif
};
template <std::size_t N>
[[noreturn]] void standInFor() {
    standIn(standInNames[N]);
}

// A page no one may read: what Apple's character table binds to.
void* unreadablePage() {
    static void* const page = [] {
        void* p = mmap(nullptr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }();
    return page;
}

// wmemchr as C declares it: the C library's C++ declarations give a const
// and a non-const overload under GCC and the C function alone under Clang.
wchar_t* cWmemchr(const wchar_t* s, wchar_t c, std::size_t n) {
    return const_cast<wchar_t*>(std::wmemchr(s, c, n));
}

template <std::size_t... N>
std::vector<Export> table(std::index_sequence<N...>) {
    // The C library's own.
    std::vector<Export> imports = {
        {"_malloc", address(&::malloc)},
        {"_calloc", address(&::calloc)},
        {"_realloc", address(&::realloc)},
        {"_aligned_alloc", address(&::aligned_alloc)},
        {"_free", address(&::free)},
        {"_abort", address(&::abort)},
        {"___cxa_atexit", address(&::__cxa_atexit)},
        {"_memchr", address<void*(void*, int, std::size_t)>(&::memchr)},
        {"_strlen", address(&::strlen)},
        {"_strcmp", address(&::strcmp)},
        {"_strncmp", address(&::strncmp)},
        {"_strtod", address(&::strtod)},
        {"_strtof", address(&::strtof)},
        {"_strtol", address(&::strtol)},
        {"_strtoll", address(&::strtoll)},
        {"_strtoul", address(&::strtoul)},
        {"_strtoull", address(&::strtoull)},
        {"_wcslen", address(&::wcslen)},
        {"_wmemchr", address(&cWmemchr)},
        {"_wmemcmp", address(&::wmemcmp)},
        {"_wcstod", address(&::wcstod)},
        {"_wcstof", address(&::wcstof)},
        {"_wcstol", address(&::wcstol)},
        {"_wcstoll", address(&::wcstoll)},
        {"_wcstoul", address(&::wcstoul)},
        {"_wcstoull", address(&::wcstoull)},
        {"_fwrite", address(&::fwrite)},
        {"_fputc", address(&::fputc)},
        {"_nextafterf", address<float(float, float)>(&::nextafterf)},
        {"_pthread_self", address(&::pthread_self)},
    };
#if defined(__x86_64__)
    const Export formatting[] = {
        {"_strtold", address(&::strtold)},   {"_wcstold", address(&::wcstold)},
        {"_snprintf", address(&::snprintf)}, {"_vsnprintf", address(&::vsnprintf)},
        {"_swprintf", address(&::swprintf)}, {"_fprintf", address(&::fprintf)},
        {"_vfprintf", address(&::vfprintf)},
    };
    imports.insert(imports.end(), std::begin(formatting), std::end(formatting));
#else
    const Export formatting[] = {
        {"_snprintf", address(&plusfx_apple_snprintf)},
        {"_vsnprintf", address(&appleVsnprintf)},
        {"_swprintf", address(&plusfx_apple_swprintf)},
        {"_fprintf", address(&plusfx_apple_fprintf)},
        {"_vfprintf", address(&appleVfprintf)},
    };
    imports.insert(imports.end(), std::begin(formatting), std::end(formatting));
#endif
    // Translated.
    const Export translated[] = {
        {"___bzero", address(&zero)},
        {"_bzero", address(&zero)},
        {"___error", address(&errnoOf)},
        {"___stderrp", static_cast<void*>(&stderr)},
        {"_pthread_mutex_lock", address(&mutexLock)},
        {"_pthread_mutex_trylock", address(&mutexTrylock)},
        {"_pthread_mutex_unlock", address(&mutexUnlock)},
        {"_pthread_mutex_destroy", address(&mutexDestroy)},
        {"_pthread_mutex_init", address(&mutexInit)},
        {"_pthread_mach_thread_np", address(&threadPort)},
        {"__DefaultRuneLocale", unreadablePage()},
    };
    imports.insert(imports.end(), std::begin(translated), std::end(translated));
    // Stood in for.
    (imports.push_back({standInNames[N], address(&standInFor<N>)}), ...);
    return imports;
}

#endif

}  // namespace

std::span<const Export> runtimeImports() {
#if defined(__x86_64__) || defined(__aarch64__)
    static const std::vector<Export> imports =
        table(std::make_index_sequence<std::size(standInNames)>{});
    return imports;
#else
    return {};
#endif
}

}  // namespace plusfx::standin::macho_loader
