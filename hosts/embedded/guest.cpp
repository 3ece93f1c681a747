// The creating and building context of the embedded host operations: which
// guest a class's creation routine makes its record for, and where a dsp64
// handler's routine goes. Linked into each side (outside the Pd build's
// sealed object), so that the host operations and the side see one context.
//
// The context is per thread: an LV2 host may build one instance's chain on
// its worker thread while it creates another on its main thread.

#include "bridge.h"

#include <array>
#include <utility>

namespace plusfx_embedded {
namespace {

thread_local Guest* creating = nullptr;  // whose creation routine runs
thread_local InstalledRoutine* building = nullptr;  // the slot of the chain being built

}  // namespace

bool create(Guest& g) {
    Guest* previous = std::exchange(creating, &g);
    void* record = reinterpret_cast<void* (*)()>(g.entry->create)();
    creating = previous;
    if (record && record == g.record) return true;
    // The class gave up. It frees what it made with object_free; a record it
    // left behind is not freed here, since its free routine may not cope
    // with a half-made record (the product host leaks it too).
    g.record = nullptr;
    return false;
}

void build(Guest& g, const MethodEntry& dsp64, double rate, long n, InstalledRoutine& slot) {
    std::array<short, 2 * mostSignals> counts;  // every inlet and outlet connected
    counts.fill(1);
    InstalledRoutine* previous = std::exchange(building, &slot);
    reinterpret_cast<void (*)(void*, void*, short*, double, long, long)>(dsp64.fn)(
        g.record, &slot, counts.data(), rate, n, 0);
    building = previous;
}

Guest* adopt(void* record, const ClassEntry& c) {
    if (!creating || creating->entry != &c || creating->record) return nullptr;
    creating->record = record;
    return creating;
}

bool install(void* dsp64, void* x, Perform64 f, long flags, void* userparam) {
    if (!building || dsp64 != building) return false;
    *building = InstalledRoutine{f, x, flags, userparam};
    return true;
}

}  // namespace plusfx_embedded
