// Inside the stand-in host: the host operations behind the variadic ones,
// with their variable arguments as a va_list. The host operations make one
// with va_start (operations.cpp); the Mach-O loader (macho.cpp) builds one for callers that
// pass them the Apple arm64 way, on the stack.
#pragma once

#include "host_api.h"

#include <cstdarg>

namespace plusfx::standin {
t_max_err addMethod(t_class* c, method m, const char* name, va_list codes);
void addPerformRoutine(t_perfroutine f, int n, va_list args);
void printFormatted(bool error, const char* format, va_list args);
}  // namespace plusfx::standin
