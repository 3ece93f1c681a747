// +misfit~: a bundle whose ext_main asks the host for a class it cannot
// give, chosen by PLUSFX_MISFIT: "noname" (no name at all), "huge" (a
// record of a terabyte). The host answers each with one fault line.
#include "skeleton.h"

#include <cstdlib>
#include <cstring>

namespace {
void* misfit_new(void*) { return nullptr; }
}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    const char* misfit = std::getenv("PLUSFX_MISFIT");
    if (!misfit) return;
    const method create = misfit_new;
    if (std::strcmp(misfit, "noname") == 0)
        class_new(nullptr, create, nullptr, 64, nullptr, A_NOTHING);
    if (std::strcmp(misfit, "huge") == 0)
        class_new("+misfit~", create, nullptr, 1l << 40, nullptr, A_NOTHING);
}
