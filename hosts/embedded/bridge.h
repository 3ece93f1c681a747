// The internal interface between the two halves of a bundle that another host
// loads: the embedded host operations and the side that talks to that host.
//
// host_ops.cpp implements the host operations that the classes call, with the
// product host's names and signatures (host_api.h); the Pd side
// (hosts/pd/pd_side.cpp) talks to Pure Data through m_pd.h, whose functions
// carry some of the same names with other signatures. Neither header may see
// the other, so the halves meet here, with names of their own and types that
// both understand.
//
// The Pd build seals the class and host_ops.cpp into one object whose symbols
// are all local except ext_main before it links pd_side.cpp in: the classes'
// calls then reach host_ops.cpp and pd_side.cpp's calls reach Pd.
//
// The LV2 plugins and the WebAssembly module use the same host operations
// with a side of their own (hosts/lv2/plugin.cpp, hosts/web/web_side.cpp) in
// place of pd_side.cpp.
#pragma once

#include <string>
#include <vector>

extern "C" void ext_main(void* r);

namespace plusfx_embedded {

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
    int numbers;    // how many numbers it takes (0 or 1 are callable from a patch)
    bool hostOnly;  // "dsp", "dsp64", "assist": the host calls them itself
    Routine fn;
};

// A class as it registered itself: what Pd's class is made from.
struct ClassEntry {
    std::string name;
    Routine create;                 // void* ()
    Routine destroy;                // void (void* record), or nothing
    void (*release)(void* record);  // the host's object_free: destroy, then the record
    long size;                      // the record's size in bytes
    bool dsp = false;
    std::vector<MethodEntry> methods;  // in the order of registration

    const MethodEntry* find(const char* message) const {
        for (const MethodEntry& m : methods)
            if (m.name == message) return &m;
        return nullptr;
    }
};

// Implemented by pd_side.cpp, called by the host operations.

// Makes the Pd class for a class that registered in the "box" namespace.
void declare(const ClassEntry& c);

// Binds a new record to the Pd object whose creation is under way and returns
// that object, or nothing when no creation is under way.
void* adopt(void* record, const ClassEntry& c);

// The record of a Pd object was freed.
void forget(void* object);

// Inlets and outlets, in the order the class asks for them: a float inlet
// sending "ftN" and each further signal inlet stand right of the leftmost one.
void add_float_inlet(void* object, int number);
void add_signal_inlets(void* object, long count);
void add_outlet(void* object, bool signal);

// The inlet of the message being handled, 0 = leftmost.
long current_inlet(void* object);

// The object leaves the DSP chain: its routine is not called again.
void leave_chain(void* object);

// A class's dsp64 handler installs its routine; false when `dsp64` is not the
// token of a chain being built.
bool install(void* dsp64, void* x, Perform64 f, long flags, void* userparam);

// A console line for Pd's console: an error or a plain post, printed as text.
void print(bool error, const char* text);

}  // namespace plusfx_embedded
