// Preloaded into the plusfx command by the file tests: every rename that
// succeeds is followed at once by SIGTERM to the renaming thread, as if the
// user's interrupt had landed just as an output was put in place.
#include <dlfcn.h>
#include <signal.h>

extern "C" int rename(const char* from, const char* to) {
    using Rename = int (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    if (result == 0) raise(SIGTERM);
    return result;
}
