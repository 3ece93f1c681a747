#include "interrupts.h"

#include "staged.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace plusfx::command {

namespace {

// The handler notes the signal and wakes the watcher through a pipe (both
// safe in a handler).
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);
int wake[2] = {-1, -1};
// 0 while the watcher may end the process, 1 once the command has settled,
// 2 once the watcher is ending it.
std::atomic<int> settled{0};

// How long the command has to stop by itself after a signal.
constexpr auto grace = std::chrono::seconds(2);

void onSignal(int signal) {
    const int saved = errno;
    int none = 0;
    if (caught.compare_exchange_strong(none, signal)) {
        const char byte = 1;
        if (::write(wake[1], &byte, 1) < 0) {
            // The watcher is gone: the loops still see the flag.
        }
    }
    errno = saved;
}

void watch() {
    char byte;
    while (read(wake[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::this_thread::sleep_for(grace);
    int open = 0;
    if (!settled.compare_exchange_strong(open, 2)) return;
    exitWithoutTemporaries(128 + caught.load(), "interrupted");
}

// Every signal whose default action ends the process and that comes from
// outside it (a user, a timer, a parent, a resource limit): a fault of the
// process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS)
// is not one of them, and SIGKILL cannot be caught. SIGPIPE and SIGXFSZ are
// ignored instead.
void catchEndingSignals(const struct sigaction& a) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                       SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGSTKFLT})
        sigaction(signal, &a, nullptr);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaction(signal, &a, nullptr);
}

}  // namespace

void catchInterrupts() {
    if (pipe2(wake, O_CLOEXEC) == 0) std::thread(watch).detach();
    struct sigaction a {};
    a.sa_handler = onSignal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;  // no restart: a blocked read returns and the command sees the signal
    catchEndingSignals(a);
    // A reader of standard error that goes away (a closed pipe) ends nothing:
    // the lines are lost, the work goes on.
    ::signal(SIGPIPE, SIG_IGN);
    // Past a file-size limit a write fails with an error instead of ending
    // the process.
    ::signal(SIGXFSZ, SIG_IGN);
}

const std::atomic<int>& interruptFlag() { return caught; }

void settleInterrupt() {
    int open = 0;
    if (settled.compare_exchange_strong(open, 1) || open == 1) return;
    for (;;) pause();
}

}  // namespace plusfx::command
