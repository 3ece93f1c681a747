// The stand-in host's state: the registry, the per-thread context, the
// console and the fault that stops the host.

#include "state.h"
#include "standin_testing.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace plusfx::standin {

void fault(const std::string& what, const std::string& detail) {
    std::fprintf(stderr, "stand-in host: fault: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ",
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}

Registry& registry() {
    static Registry r;
    return r;
}

thread_local Thread here;

namespace {

std::mutex echoMutex;
bool echo = false;

}  // namespace

std::string format(const char* s, va_list ap) {
    if (!s) return {};
    char line[1024];
    std::vsnprintf(line, sizeof line, s, ap);
    return line;
}

void printLine(bool error, std::string text) {
    if (echo) {
        std::lock_guard lock(echoMutex);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    here.console.push_back({error, std::move(text)});
}

// ---------------------------------------------------------------------------
// Console.

std::vector<ConsoleLine> takeConsole() { return std::exchange(here.console, {}); }
const std::vector<ConsoleLine>& console() { return here.console; }
void clearConsole() { here.console.clear(); }
void setConsoleEcho(bool on) {
    std::lock_guard lock(echoMutex);
    echo = on;
}

std::size_t heldBytes() {
    std::lock_guard lock(registry().mutex);
    std::size_t sum = 0;
    for (const auto& [p, b] : registry().blocks) sum += b.size;
    return sum;
}

// ---------------------------------------------------------------------------
// The tests' hooks (standin_testing.h).

void failAllocationAfter(int after) { here.failAfter = after; }
void failNextObjectAlloc() { here.failObject = true; }

std::size_t heldBlocks() {
    std::lock_guard lock(registry().mutex);
    return registry().blocks.size();
}

}  // namespace plusfx::standin
