// Interrupts: every signal that would end the process by default only notes
// the signal, which the command's loops look at and stop on; a watcher
// thread ends the process (every staged temporary removed first, staged.h)
// when the command does not stop by itself within a moment, as a read from a
// stalled pipe cannot.
#pragma once

#include <atomic>

namespace plusfx::command {

// Call once at the start, before any thread runs: installs the handlers.
void catchInterrupts();

// The signal that interrupted the command, or 0. The flag for loops that wait
// (a ring of blocks) to look at.
const std::atomic<int>& interruptFlag();
inline int interruptSignal() { return interruptFlag().load(); }

// Thrown where work stops for an interrupt.
struct Interrupted {};
inline void stopIfInterrupted() {
    if (interruptSignal() != 0) throw Interrupted{};
}

// The command has finished its work: the watcher no longer ends the process.
// When the watcher is ending it already, waits for that end (the watcher
// has said what there is to say).
void settleInterrupt();

}  // namespace plusfx::command
