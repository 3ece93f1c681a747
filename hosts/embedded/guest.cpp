// The creating context of the embedded host operations: which guest a
// class's creation routine makes its record for, and the chain builds that
// hand a guest's dsp64 handler the slot its routine goes to. Linked into each
// side (outside the Pd build's sealed object), so that the host operations
// and the side see one context.
//
// Creations are serial: Pd and the browser run on one thread, and the LV2
// side creates under the lock that gives a thread its voice. A build keeps
// its slot in the guest itself, so that an LV2 host's worker thread may build
// one instance's chain while another thread creates or builds another, and a
// build on the audio thread touches no state of the process's (no thread's
// own storage, which may be allocated when first touched).

#include "bridge.h"

#include <array>
#include <utility>

namespace plusfx::embedded {
namespace {

Guest* creating = nullptr;  // whose creation routine runs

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
    InstalledRoutine* previous = std::exchange(g.building, &slot);
    reinterpret_cast<void (*)(void*, void*, short*, double, long, long)>(dsp64.fn)(
        g.record, &slot, counts.data(), rate, n, 0);
    g.building = previous;
}

Guest* adopt(void* record, const ClassEntry& c) {
    if (!creating || creating->entry != &c || creating->record) return nullptr;
    creating->record = record;
    return creating;
}

}  // namespace plusfx::embedded
