// The stand-in host's own state, shared by the rooms of its runtime
// (state.cpp, operations.cpp, loading.cpp, instance.cpp): the private side of
// the opaque types, what it keeps for each object, the process-wide registry
// and the per-thread context. Internal to the host library.
#pragma once

#include "standin.h"

#include <cstdarg>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The host's private side of the opaque types.
struct t_symbol {
    std::string name;
};

struct t_class {
    std::string name;
    method create = nullptr;
    method destroy = nullptr;
    long size = 0;
    bool dsp = false;
    bool registered = false;
    struct Entry {
        plusfx::standin::MethodInfo info;
        method fn;
    };
    std::vector<Entry> methods;
    const Entry* find(std::string_view name) const {
        for (const Entry& e : methods)
            if (e.info.name == name) return &e;
        return nullptr;
    }
};

namespace plusfx::standin {

// What the host keeps for each object, behind its header.
struct Inlet {
    bool signal;
    int ftNumber;  // for a float inlet
};

struct Installed {
    Chain chain = Chain::Bits64;
    t_perfroutine f = nullptr;
    std::vector<t_int> args;  // position 0 holds the routine, as the host's arrays do
    int lengthSlot = -1;
    t_perfroutine64 f64 = nullptr;
    t_object* x64 = nullptr;
    long flags = 0;
    void* user = nullptr;
};

struct Object {
    t_class* cls;
    std::vector<Inlet> inlets;  // left to right; inlet 0 exists from the start
    int signalOutlets = 0;
    int otherOutlets = 0;
    bool dspSetup = false;
    long currentInlet = 0;
    std::optional<Installed> installed;  // in the DSP chain while set
};

struct Build {
    Object* object;
    void* record;
    Chain chain;
    t_object* dsp64;
    std::vector<double*> vectors;
    long blockLength;
    std::optional<Installed> result;
};

// The host's bookkeeping for a record, kept in its header.
inline Object* objectOf(const void* record) {
    return static_cast<Object*>(static_cast<const t_object*>(record)->o_messlist);
}

// Calls a handler through the type its argument-type codes describe. (The
// cast goes through void (*)(), the function type that stands for any.)
template <class F>
F as(method m) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(m));
}

// A class broke the host's contract: one line on standard error, then abort,
// as the host stops on what it cannot survive.
[[noreturn]] void fault(const std::string& what, const std::string& detail = {});

// The largest record class_new accepts: far beyond any class's state, far
// short of what would fail to allocate on an ordinary machine.
constexpr unsigned long largestRecord = 1ul << 30;

// Process-wide registry: classes, symbols, loaded bundles, memory blocks.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<t_symbol>> symbols;
    std::map<std::string, std::unique_ptr<t_class>> allClasses;  // by name, registered or not
    std::map<std::string, t_class*> box;  // the "box" namespace
    std::map<std::string, std::string> bundles;  // canonical path -> class name
    struct Block {
        std::size_t size;
        void* owner;  // the record whose handler took the block, or null
    };
    std::unordered_map<void*, Block> blocks;
};

Registry& registry();

// Per-thread host context: the console, the class registered by the bundle
// being loaded, the object being created, the chain being built.
struct Thread {
    std::vector<ConsoleLine> console;
    t_class* registering = nullptr;
    void* acting = nullptr;  // the record whose handler is running: it owns the memory taken
    int failAfter = -1;
    bool failObject = false;
    Build* building = nullptr;
};
extern thread_local Thread here;

// A console line for this thread's console (and standard error when echo is on).
void printLine(bool error, std::string text);

// A printf format and its arguments as one line.
std::string format(const char* s, va_list ap);

}  // namespace plusfx::standin
