// The host operations that the classes call, implemented for a bundle that
// another host loads (Pure Data, LV2, the browser): each one keeps the
// product host's contract (host_api.h), keeps what a class asks for in the
// instance's Guest record, and hands what the outer host must do to its side
// (hosts/pd/pd_side.cpp, hosts/lv2/plugin.cpp, hosts/web/web_side.cpp)
// through the internal interface in bridge.h.
//
// Sealed together with one class into an object whose symbols are local, so
// these definitions serve that class alone and never meet the outer host's
// functions of the same names.

#include "host_api.h"

#include "bridge.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

// The host's private side of the opaque types.
struct t_symbol {
    std::string name;
};

struct t_class {
    plusfx::embedded::ClassEntry entry;
    bool registered = false;
};

namespace {

// What the host keeps in a record's header: the guest it belongs to and its
// class, in the two fields whose host-side contents nobody else reads.
void*& objectOf(void* record) { return static_cast<t_object*>(record)->o_messlist; }

plusfx::embedded::Guest& guestOf(void* record) {
    return *static_cast<plusfx::embedded::Guest*>(objectOf(record));
}

void*& classOf(void* record) { return static_cast<t_object*>(record)->o_inlet; }

// Prints a console line from a printf format and its arguments, as Max
// prints them, formatted into a buffer on the stack: nothing is allocated,
// since a setter that reports may run on the audio thread (in the LV2 build).
void printFormatted(bool error, const char* s, va_list ap) {
    char line[1024];
    line[0] = '\0';
    if (s) std::vsnprintf(line, sizeof line, s, ap);
    plusfx::embedded::print(error, line);
}

void complain(const std::string& text) { plusfx::embedded::print(true, text.c_str()); }

}  // namespace

extern "C" {

t_class* class_new(const char* name, method mnew, method mfree, long size, method, short type,
                   ...) {
    // Pd creates these objects without arguments, as the classes expect.
    if (type != A_NOTHING) complain(std::string(name) + ": creation arguments are not supported");
    auto* c = new t_class;
    c->entry.name = name;
    c->entry.create = reinterpret_cast<plusfx::embedded::Routine>(mnew);
    c->entry.destroy = reinterpret_cast<plusfx::embedded::Routine>(mfree);
    c->entry.release = [](void* x) { object_free(x); };
    c->entry.size = std::max(size, static_cast<long>(sizeof(t_pxobject)));  // room for the header
    return c;  // a class lives as long as the process, as Pd's classes do
}

t_max_err class_addmethod(t_class* c, method m, const char* name, ...) {
    plusfx::embedded::MethodEntry entry{name, 0, false,
                                        reinterpret_cast<plusfx::embedded::Routine>(m)};
    va_list ap;
    va_start(ap, name);
    for (int code; (code = va_arg(ap, int)) != A_NOTHING;) {
        if (code == A_CANT)
            entry.hostOnly = true;
        else if (code == A_FLOAT)
            ++entry.numbers;
        else
            entry.numbers = -1;  // a type the adaptor cannot deliver
        if (entry.numbers < 0) break;
    }
    va_end(ap);
    if (entry.numbers < 0 || entry.numbers > 1) {
        complain(c->entry.name + ": method \"" + name + "\" takes arguments Pd cannot deliver");
        return 1;
    }
    c->entry.methods.push_back(std::move(entry));
    return 0;
}

void class_dspinit(t_class* c) { c->entry.dsp = true; }

t_max_err class_register(t_symbol* name_space, t_class* c) {
    if (!name_space || name_space->name != "box" || c->registered) {
        complain(c->entry.name + ": registered twice or outside the box namespace");
        return 1;
    }
    c->registered = true;
    plusfx::embedded::declare(c->entry);
    return 0;
}

t_symbol* gensym(const char* s) {
    static std::map<std::string, std::unique_ptr<t_symbol>> symbols;
    auto& slot = symbols[s];
    if (!slot) slot = std::make_unique<t_symbol>(t_symbol{s});
    return slot.get();
}

void* object_alloc(t_class* c) {
    if (!c || !c->registered) return nullptr;
    void* record = std::calloc(1, static_cast<std::size_t>(c->entry.size));
    if (!record) return nullptr;
    plusfx::embedded::Guest* object = plusfx::embedded::adopt(record, c->entry);
    if (!object) {
        complain(c->entry.name + ": object_alloc outside the creation of an object");
        std::free(record);
        return nullptr;
    }
    objectOf(record) = object;
    classOf(record) = c;
    return record;
}

t_max_err object_free(void* x) {
    if (!x) return 0;
    const auto* c = static_cast<const t_class*>(classOf(x));
    if (c->entry.destroy) reinterpret_cast<void (*)(void*)>(c->entry.destroy)(x);
    plusfx::embedded::Guest& g = guestOf(x);
    g.live = {};  // the host takes the object out of its chain before it frees it
    g.record = nullptr;
    std::free(x);
    return 0;
}

// A float inlet stands right of the leftmost inlet, left of those made
// before it: a class makes its inlets from right to left.
void* floatin(void* x, short n) {
    auto& layout = guestOf(x).layout;
    layout.insert(layout.begin() + 1, n > 0 ? n : 1);
    return x;  // an inlet handle the classes never read
}

void* outlet_new(void* x, const char* type) {
    plusfx::embedded::Guest& g = guestOf(x);
    const bool signal = type && std::string(type) == "signal";
    g.outlets.push_back(signal);
    if (signal && g.signalOuts < g.signalLimit) ++g.signalOuts;
    return x;  // an outlet handle the classes never read
}

long proxy_getinlet(t_object* x) { return guestOf(x).inlet; }

char* sysmem_newptr(t_ptr_size size) {
    return size > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(size))) : nullptr;
}

void sysmem_freeptr(void* p) { std::free(p); }

void object_error(t_object*, const char* s, ...) {
    va_list ap;
    va_start(ap, s);
    printFormatted(true, s, ap);
    va_end(ap);
}

void object_post(t_object*, const char* s, ...) {
    va_list ap;
    va_start(ap, s);
    printFormatted(false, s, ap);
    va_end(ap);
}

// The leftmost inlet becomes a signal inlet and each further signal inlet
// stands right of it.
void z_dsp_setup(t_pxobject* x, long nsignals) {
    plusfx::embedded::Guest& g = guestOf(x);
    if (g.signalIns > 0 || nsignals < 1 || nsignals > g.signalLimit) return;
    g.layout[0] = 0;
    g.layout.insert(g.layout.begin() + 1, static_cast<std::size_t>(nsignals - 1), 0);
    g.signalIns = static_cast<int>(nsignals);
}

// The object leaves the chain: its routine is not called again.
void z_dsp_free(t_pxobject* x) { guestOf(x).live = {}; }

// The outer hosts run the 64-bit chain only, so the older chain's routines
// are never installed.
void dsp_add(t_perfroutine, int, ...) { complain("dsp_add: this host runs the 64-bit chain only"); }

// The routine goes to the slot of the build under way for the record's
// guest, whose token the handler passes back.
void dsp_add64(t_object* dsp64, t_object* x, t_perfroutine64 f, long flags, void* userparam) {
    auto* g = x ? static_cast<plusfx::embedded::Guest*>(objectOf(x)) : nullptr;
    if (!g || !g->building || static_cast<void*>(dsp64) != g->building) {
        complain("dsp_add64 outside \"dsp64\"");
        return;
    }
    *g->building = {reinterpret_cast<plusfx::embedded::Perform64>(f), x, flags, userparam};
}

}  // extern "C"
