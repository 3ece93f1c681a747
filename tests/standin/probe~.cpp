// +probe~: a class for testing the stand-in host itself. It records what the
// host passes it and, on request, breaks the host's rules, so that tests can
// see the host notice. It is built into a folder of its own, never shipped.
//
// Inlets, left to right: two signal inlets, then float inlets sending "ft1"
// and "ft3" (made as floatin 3, then floatin 1). One signal outlet.

#include "probe.h"
#include "skeleton.h"

#include <cstddef>

namespace {

using namespace plusfx;

t_class* probe_class = nullptr;

void* probe_new() {
    auto* x = static_cast<t_probe*>(object_alloc(probe_class));
    if (!x) return nullptr;
    floatin(x, 3);
    floatin(x, 1);
    z_dsp_setup(&x->header, 2);
    outlet_new(x, "signal");
    return x;
}

void probe_free(t_probe* x) {
    if (x->releaseEarly) release(x->block);
    z_dsp_free(&x->header);
    release(x->block);
}

void probe_record(t_probe* x, long message, double v) {
    x->lastInlet = proxy_getinlet(&x->header.z_ob);
    x->lastValue = v;
    x->lastMessage = message;
}

void probe_float(t_probe* x, double v) { probe_record(x, 1, v); }
void probe_ft1(t_probe* x, double v) { probe_record(x, 2, v); }
void probe_ft3(t_probe* x, double v) { probe_record(x, 3, v); }
void probe_clear(t_probe* x) { x->calls = 0; }
void probe_breakReturn(t_probe* x, double v) { x->breakReturn = v != 0; }
void probe_take(t_probe* x, double) { x->block = sysmem_newptr(64); }  // released by free
void probe_releaseEarly(t_probe* x, double v) { x->releaseEarly = v != 0; }
void probe_leak(t_probe*, double) { sysmem_newptr(32); }  // never released
void probe_badFree(t_probe*, double) {
    static char c;
    sysmem_freeptr(&c);
}  // not the host's
void probe_doubleFree(t_probe*, double) {
    char* p = sysmem_newptr(8);
    sysmem_freeptr(p);
    sysmem_freeptr(p);
}
void probe_say(t_probe*, double v) {
    if (v > 0)
        report("100% literal %s %d");
    else
        announce("plain line");
}

// out = in0 + in1 + block length, so the tests see both inputs and the count.
void probe_process(t_probe* x, const double* a, const double* b, double* out, long n) {
    ++x->calls;
    x->lastLength = n;
    for (long i = 0; i < n; ++i) out[i] = a[i] + b[i] + static_cast<double>(n);
}

void probe_perform64(t_probe* x, t_object*, double** ins, long numins, double** outs, long numouts,
                     long n, long, void*) {
    if (numins != 2 || numouts != 1) return;
    probe_process(x, ins[0], ins[1], outs[0], n);
}

t_int* probe_perform(t_int* w) {
    const auto a = unpack<t_probe, 2, 1>(w);
    probe_process(a.x, a.in[0], a.in[1], a.out[0], a.n);
    return a.x->breakReturn ? a.next + 1 : a.next;
}

void probe_dsp(t_probe* x, t_signal** sp, short*) {
    ++x->dspBuilds;
    x->chain = 32;
    x->olderRate = sp[0]->s_sr;
    for (int k = 0; k < 3; ++k) x->signalLengths[k] = static_cast<long>(sp[k]->s_n);
    install_older<2, 1>(probe_perform, x, sp);
}

void probe_dsp64(t_probe* x, t_object* dsp64, short*, double sr, long, long) {
    ++x->dspBuilds;
    x->chain = 64;
    x->rate64 = sr;
    install_64(as_perform64(probe_perform64), x, dsp64);
}

void probe_assist(t_probe*, void*, long kind, long index, char* s) {
    assist(kind, index, s, {{"left", "right", "one", "three"}}, {{"out"}});
}

}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    probe_class = register_class({
        .name = "+probe~",
        .create = as_method(probe_new),
        .destroy = as_method(probe_free),
        .size = sizeof(t_probe),
        .dsp = as_method(probe_dsp),
        .dsp64 = as_method(probe_dsp64),
        .assist = as_method(probe_assist),
        .clear = as_method(probe_clear),
        .number = as_method(probe_float),
        .parameters = {{"ft1", as_method(probe_ft1)},
                       {"ft3", as_method(probe_ft3)},
                       {"breakReturn", as_method(probe_breakReturn)},
                       {"take", as_method(probe_take)},
                       {"releaseEarly", as_method(probe_releaseEarly)},
                       {"leak", as_method(probe_leak)},
                       {"badFree", as_method(probe_badFree)},
                       {"doubleFree", as_method(probe_doubleFree)},
                       {"say", as_method(probe_say)}},
    });
}
