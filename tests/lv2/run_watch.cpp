// Watches what a plugin does inside run(): malloc and its relatives and
// pthread_mutex_lock are replaced for the whole test program by versions
// that count their calls while a run is watched and then forward to the C
// library's own. Not in sanitizer builds, whose runtimes replace the
// allocator themselves.
#include "lv2_host.h"

#include <atomic>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

std::atomic<bool> watching{false};
std::atomic<long> allocations{0}, locks{0};

void noteAllocation() {
    if (watching.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}

using Lock = int (*)(pthread_mutex_t*);
std::atomic<Lock> realLock{nullptr};

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
    noteAllocation();
    return __libc_malloc(n);
}

void* calloc(std::size_t count, std::size_t n) {
    noteAllocation();
    return __libc_calloc(count, n);
}

void* realloc(void* p, std::size_t n) {
    noteAllocation();
    return __libc_realloc(p, n);
}

void* memalign(std::size_t alignment, std::size_t n) {
    noteAllocation();
    return __libc_memalign(alignment, n);
}

void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }

int posix_memalign(void** p, std::size_t alignment, std::size_t n) {
    *p = memalign(alignment, n);
    return *p ? 0 : ENOMEM;
}

void free(void* p) {
    if (p) noteAllocation();
    __libc_free(p);
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    if (watching.load(std::memory_order_relaxed)) locks.fetch_add(1, std::memory_order_relaxed);
    Lock lock = realLock.load(std::memory_order_acquire);
    if (!lock) {
        lock = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        realLock.store(lock, std::memory_order_release);
    }
    return lock(m);
}

}  // extern "C"

namespace lv2test {
bool canWatch() { return true; }
void watch(bool on) { watching.store(on, std::memory_order_relaxed); }
long allocationsWatched() { return allocations.load(); }
long locksWatched() { return locks.load(); }
}  // namespace lv2test

#else

namespace lv2test {
bool canWatch() { return false; }
void watch(bool) {}
long allocationsWatched() { return 0; }
long locksWatched() { return 0; }
}  // namespace lv2test

#endif
