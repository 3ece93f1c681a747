// A trivial C++ library, linked by zig only so that it builds the C++ runtime
// for a macOS target into its cache (hosts/daw/mac/runtime.cmake).
#include <string>

std::string plusfx_probe(const char* s) { return s; }
