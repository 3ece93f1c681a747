// The internal interface between the two halves of a bundle that another host
// loads: the embedded host operations and the side that talks to that host.
//
// host_ops.cpp implements the host operations that the classes call, with the
// product host's names and signatures (host_api.h); each side talks to its
// host through that host's own API (the Pd side through m_pd.h, whose
// functions carry some of the same names with other signatures). Neither
// header may see the other, so the halves meet here, with names of their own
// and types that both understand.
//
// The sides: hosts/pd/pd_side.cpp (the Pd externals), hosts/lv2/plugin.cpp
// (the LV2 plugins) and hosts/web/web_side.cpp (the WebAssembly module). What
// every side keeps for one instance, and the creation and chain building
// that fill it in, live once here and in guest.cpp, which each side links.
//
// The Pd build seals the class and host_ops.cpp into one object whose symbols
// are all local except ext_main before it links its side and guest.cpp in:
// the classes' calls then reach host_ops.cpp and the side's calls reach Pd.
// So host_ops.cpp reaches the side and guest.cpp only through the functions
// declared here, never through shared variables.
#pragma once

#include <string>
#include <vector>

extern "C" void ext_main(void* r);

namespace plusfx::embedded {

// A class handler, kept as the type that stands for any function and called
// with the signature its argument-type codes describe.
using Routine = void (*)();

// The 64-bit chain's processing routine, with the host's records as void*.
using Perform64 = void (*)(void* x, void* dsp64, double** ins, long numins, double** outs,
                           long numouts, long sampleframes, long flags, void* userparam);

// What a class's dsp64 handler installed: its routine and what dsp_add64
// gave along (the record, flags, user value), run with the side's vectors.
struct InstalledRoutine {
    Perform64 routine = nullptr;
    void* x = nullptr;
    long flags = 0;
    void* user = nullptr;

    void run(void* dsp64, double** ins, long numins, double** outs, long numouts, long n) const {
        routine(x, dsp64, ins, numins, outs, numouts, n, flags, user);
    }
};

struct MethodEntry {
    std::string name;
    int numbers;  // how many numbers it takes (0 or 1 are callable from a patch)
    bool hostOnly;  // "dsp", "dsp64", "assist": the host calls them itself
    Routine fn;
};

// A class as it registered itself: what a side makes its host's class or
// plugin from.
struct ClassEntry {
    std::string name;
    Routine create;  // void* ()
    Routine destroy;  // void (void* record), or nothing
    void (*release)(void* record);  // the host's object_free: destroy, then the record
    long size;  // the record's size in bytes
    bool dsp = false;
    std::vector<MethodEntry> methods;  // in the order of registration

    const MethodEntry* find(const char* message) const {
        for (const MethodEntry& m : methods)
            if (m.name == message) return &m;
        return nullptr;
    }
};

// The most signal inlets, and outlets, a guest is given.
constexpr int mostSignals = 16;

// One instance of a class inside another host, as every side keeps it: each
// side's record of an instance derives from this. The host operations fill
// it in while the class's creation routine runs and its handlers call them.
struct Guest {
    const ClassEntry* entry = nullptr;
    void* record = nullptr;  // the class's, once its creation routine made it

    // The inlets as the class asked for them, left to right: 0 a signal
    // inlet, N > 0 a float inlet sending "ftN"; the leftmost (-1 until the
    // class asks for signals) is the object's own.
    std::vector<int> layout{-1};
    std::vector<bool> outlets;  // per outlet, left to right: whether it is a signal outlet
    int signalIns = 0;  // as z_dsp_setup asked
    int signalOuts = 0;
    int signalLimit = mostSignals;  // more than the side has vectors for are not counted

    long inlet = 0;  // of the message being handled, 0 = leftmost
    InstalledRoutine live;  // what the side's chain runs; nothing once it left the chain
    // While the class's dsp64 handler runs: the slot its routine goes to, and
    // the token the handler was given.
    InstalledRoutine* building = nullptr;
};

// Sending a message to the class: a handler with no number, or with one.
inline void call(const Guest& g, const MethodEntry& m) {
    reinterpret_cast<void (*)(void*)>(m.fn)(g.record);
}

inline void call(const Guest& g, const MethodEntry& m, double v) {
    reinterpret_cast<void (*)(void*, double)>(m.fn)(g.record, v);
}

// In guest.cpp, called by the sides.

// Runs the creation routine of g's class (g.entry) for g: true when it made
// g's record, false (and no record) when it gave up.
bool create(Guest& g);

// Runs the class's dsp64 handler for g at `rate` for vectors of at most `n`
// samples; what it installs lands in `slot` (g.live, or a slot the side
// hands over later).
void build(Guest& g, const MethodEntry& dsp64, double rate, long n, InstalledRoutine& slot);

// In guest.cpp, called by the host operations.

// The guest whose creation routine runs, now holding `record`; nothing when
// no creation of class c is under way.
Guest* adopt(void* record, const ClassEntry& c);

// Implemented by each side, called by the host operations.

// Makes the host's class (or plugin) for a class that registered in the
// "box" namespace.
void declare(const ClassEntry& c);

// A console line: an error or a plain post, printed as text.
void print(bool error, const char* text);

}  // namespace plusfx::embedded
