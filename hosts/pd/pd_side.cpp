// The Pd side of a Pd bundle: makes a Pd class of the class that the bundle's
// ext_main registers, builds its Pd objects, delivers Pd's messages to the
// class's handlers and runs the class's 64-bit routine in Pd's DSP chain.
//
// What Pd users see: the leftmost inlet takes signals and gives numbers to the
// class's "float" handler; further signal inlets take signals, or a number as
// a constant signal; float inlets send the class's "ftN" messages; named
// messages with one number (or none) reach the handlers registered under
// their names. Pd's 32-bit samples and numbers are widened to doubles for the
// class, and its output narrowed back to Pd's sample type.

#include "../rates.h"
#include "bridge.h"

#include <m_pd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#ifndef PLUSFX_PD_SETUP
#error "PLUSFX_PD_SETUP must name the bundle's setup function"
#endif

namespace plusfx::embedded {
namespace {

// Pd can call a method only through a function it was given; the trampolines
// below carry the position of the class's handler in their type. A class may
// register this many handlers in all.
constexpr std::size_t maxMethods = 32;

struct Object;

// A float inlet's destination: remembers its position and its "ftN" handler,
// so that proxy_getinlet can answer while the handler runs.
struct Proxy {
    t_pd pd;
    Object* owner;
    long position;
    std::string message;
};

// What the adaptor keeps for one object beside Pd's header: the guest (its
// inlets, outlets and routine as the class asked for them, made in Pd once
// the class's creation routine has returned) and Pd's side of them.
struct Host : Guest {
    explicit Host(const ClassEntry* s) { entry = s; }
    std::vector<Proxy*> proxies;

    // The chain as the last "dsp" built it: Pd's vectors and the class's
    // double vectors.
    long n = 0;
    std::vector<t_sample*> pdIns, pdOuts;
    std::vector<double> scratch;
    std::vector<double*> ins, outs;
};

struct Object {
    t_object ob;
    t_float scalar;  // the leftmost signal inlet's constant; numbers go to "float" instead
    Host* host;
};

struct PdClass {
    const ClassEntry* entry;
    t_class* pd;
};

t_class* proxyClass = nullptr;
// The classes this bundle made. Like Pd's own classes they live as long as
// the process, so they are kept where no destructor runs at exit.
std::array<PdClass, 8> classes{};
std::size_t classCount = 0;
Object* acting = nullptr;  // the object whose handler runs: console lines name it

// Runs one of the class's handlers for the object, as the host does: the
// inlet it came through is known, console lines belong to the object.
template <class F>
void handle(Object* x, long inlet, F&& call) {
    Host& h = *x->host;
    if (!h.record) return;
    Object* previous = std::exchange(acting, x);
    h.inlet = inlet;
    call(h);
    h.inlet = 0;
    acting = previous;
}

template <std::size_t K>
void method0(Object* x) {
    handle(x, 0, [](Host& h) { call(h, h.entry->methods[K]); });
}

template <std::size_t K>
void method1(Object* x, t_floatarg f) {
    handle(x, 0, [f](Host& h) { call(h, h.entry->methods[K], static_cast<double>(f)); });
}

template <std::size_t... K>
constexpr auto trampolines(std::index_sequence<K...>) {
    return std::pair{std::array<t_method, sizeof...(K)>{reinterpret_cast<t_method>(method0<K>)...},
                     std::array<t_method, sizeof...(K)>{reinterpret_cast<t_method>(method1<K>)...}};
}

const auto methods = trampolines(std::make_index_sequence<maxMethods>{});

void proxy_float(Proxy* p, t_floatarg f) {
    handle(p->owner, p->position, [p, f](Host& h) {
        if (const MethodEntry* m = h.entry->find(p->message.c_str()); m && m->numbers == 1)
            call(h, *m, static_cast<double>(f));
        else
            pd_error(p->owner, "%s: no method for '%s'", h.entry->name.c_str(), p->message.c_str());
    });
}

// ---------------------------------------------------------------------------
// Objects.

const ClassEntry* entryNamed(t_symbol* s) {
    for (std::size_t k = 0; k < classCount; ++k)
        if (classes[k].entry->name == s->s_name) return classes[k].entry;
    return nullptr;
}

t_class* pdClassOf(const ClassEntry* entry) {
    for (std::size_t k = 0; k < classCount; ++k)
        if (classes[k].entry == entry) return classes[k].pd;
    return nullptr;
}

// Pd's inlets and outlets for the layout the class asked for.
void makePorts(Object* x) {
    Host& h = *x->host;
    for (std::size_t k = 1; k < h.layout.size(); ++k) {
        if (h.layout[k] == 0) {
            signalinlet_new(&x->ob, 0);
            continue;
        }
        auto* p = reinterpret_cast<Proxy*>(pd_new(proxyClass));
        new (&p->message) std::string("ft" + std::to_string(h.layout[k]));
        p->owner = x;
        p->position = static_cast<long>(k);
        h.proxies.push_back(p);
        inlet_new(&x->ob, &p->pd, &s_float, &s_float);
    }
    for (const bool signal : h.outlets) outlet_new(&x->ob, signal ? &s_signal : nullptr);
}

void instance_free(Object* x) {
    Host* h = x->host;
    if (!h) return;
    if (h->record) {
        Object* previous = std::exchange(acting, x);
        h->entry->release(h->record);
        acting = previous;
    }
    for (Proxy* p : h->proxies) {
        p->message.~basic_string();
        pd_free(&p->pd);
    }
    delete h;
    x->host = nullptr;
}

void* instance_new(t_symbol* s, int, t_atom*) {
    const ClassEntry* entry = entryNamed(s);
    if (!entry) return nullptr;
    auto* x = reinterpret_cast<Object*>(pd_new(pdClassOf(entry)));
    x->host = new (std::nothrow) Host(entry);
    if (!x->host) {
        pd_free(&x->ob.ob_pd);
        return nullptr;
    }
    Object* previousActing = std::exchange(acting, x);
    const bool made = create(*x->host);
    acting = previousActing;
    if (!made) {
        // The class gave up; Pd then reports that the object couldn't be created.
        pd_free(&x->ob.ob_pd);
        return nullptr;
    }
    makePorts(x);
    return x;
}

// ---------------------------------------------------------------------------
// Signal processing.

t_int* instance_perform(t_int* w) {
    Host& h = *reinterpret_cast<Object*>(w[1])->host;
    const long n = h.n;
    if (!h.live.routine) {
        for (t_sample* out : h.pdOuts) std::fill(out, out + n, t_sample(0));
        return w + 2;
    }
    for (int k = 0; k < h.signalIns; ++k) {
        const t_sample* from = h.pdIns[k];
        double* to = h.ins[k];
        for (long i = 0; i < n; ++i) to[i] = static_cast<double>(from[i]);
    }
    h.live.run(&h, h.ins.data(), h.signalIns, h.outs.data(), h.signalOuts, n);
    for (int k = 0; k < h.signalOuts; ++k) {
        const double* from = h.outs[k];
        t_sample* to = h.pdOuts[k];
        for (long i = 0; i < n; ++i) to[i] = static_cast<t_sample>(from[i]);
    }
    return w + 2;
}

// Pd's "dsp": the class's dsp64 handler with Pd's sample rate and block
// length, then the adaptor's routine in Pd's chain. Called at every build.
void instance_dsp(Object* x, t_signal** sp) {
    Host& h = *x->host;
    if (!h.record || h.signalIns + h.signalOuts == 0) return;
    const long n = sp[0]->s_n;
    const double sampleRate = sp[0]->s_sr;
    const int ins = h.signalIns, outs = h.signalOuts;
    // Pd's leftmost inlet takes signals even if the class asked for none.
    const int first = std::max(ins, 1);
    h.live = {};
    h.n = n;
    h.scratch.assign(static_cast<std::size_t>((ins + outs) * n), 0.0);
    h.pdIns.assign(ins, nullptr);
    h.pdOuts.assign(outs, nullptr);
    h.ins.assign(ins, nullptr);
    h.outs.assign(outs, nullptr);
    for (int k = 0; k < ins; ++k) {
        h.pdIns[k] = sp[k]->s_vec;
        h.ins[k] = h.scratch.data() + k * n;
    }
    for (int k = 0; k < outs; ++k) {
        h.pdOuts[k] = sp[first + k]->s_vec;
        h.outs[k] = h.scratch.data() + (ins + k) * n;
    }
    if (!rates::accepted(sampleRate)) {
        // No class runs at this rate: the outlets stay silent until a build at one it does.
        pd_error(x, "%s: %s; its outlets stay silent", h.entry->name.c_str(),
                 rates::refusal(sampleRate).text);
    } else if (const MethodEntry* m = h.entry->find("dsp64"); m && m->hostOnly) {
        handle(x, 0, [&](Host&) { build(h, *m, sampleRate, n, h.live); });
    }
    if (!h.live.routine && rates::accepted(sampleRate))
        pd_error(x, "%s: installed no 64-bit routine; its outlets stay silent",
                 h.entry->name.c_str());
    dsp_add(instance_perform, 1, x);
}

}  // namespace

// ---------------------------------------------------------------------------
// The internal interface.

void declare(const ClassEntry& entry) {
    if (entryNamed(gensym(entry.name.c_str()))) {
        post("%s: class already made", entry.name.c_str());
        return;
    }
    if (entry.methods.size() > maxMethods || classCount == classes.size()) {
        pd_error(nullptr, "%s: more methods or classes than a bundle can have", entry.name.c_str());
        return;
    }
    t_class* c = class_new(gensym(entry.name.c_str()),
                           reinterpret_cast<t_newmethod>(reinterpret_cast<t_method>(instance_new)),
                           reinterpret_cast<t_method>(instance_free), sizeof(Object), CLASS_DEFAULT,
                           A_GIMME, A_NULL);
    if (entry.dsp) {
        CLASS_MAINSIGNALIN(c, Object, scalar);
        class_addmethod(c, reinterpret_cast<t_method>(instance_dsp), gensym("dsp"), A_CANT, A_NULL);
    }
    for (std::size_t k = 0; k < entry.methods.size(); ++k) {
        const MethodEntry& m = entry.methods[k];
        if (m.hostOnly) continue;
        if (m.name == "float")
            class_addfloat(c, methods.second[k]);
        else if (m.numbers == 0)
            class_addmethod(c, methods.first[k], gensym(m.name.c_str()), A_NULL);
        else
            class_addmethod(c, methods.second[k], gensym(m.name.c_str()), A_FLOAT, A_NULL);
    }
    classes[classCount++] = {&entry, c};
}

void print(bool error, const char* text) {
    const char* name = acting ? acting->host->entry->name.c_str() : nullptr;
    if (error) {
        if (name)
            pd_error(acting, "%s: %s", name, text);
        else
            pd_error(nullptr, "%s", text);
    } else {
        if (name)
            post("%s: %s", name, text);
        else
            post("%s", text);
    }
}

}  // namespace plusfx::embedded

// The bundle's one export: Pd calls it when it loads the bundle.
extern "C" __attribute__((visibility("default"))) void PLUSFX_PD_SETUP(void) {
    using namespace plusfx::embedded;
    if (!proxyClass) {
        proxyClass =
            class_new(gensym("plusfx inlet"), nullptr, nullptr, sizeof(Proxy), CLASS_PD, A_NULL);
        class_addfloat(proxyClass, proxy_float);
    }
    ext_main(nullptr);
}
