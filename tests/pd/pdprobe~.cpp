// +pdprobe~: a class that shows on Pd's console what the adaptor passes it.
// Never shipped.
//
// Inlets, left to right: two signal inlets, then float inlets sending "ft1"
// and "ft3" (made as floatin 3, then floatin 1). One signal outlet: the sum of
// the two inputs. "failNext" makes the next creation fail after it has taken
// its memory, which it then frees with object_free.
#include "skeleton.h"

#include <cstdio>

namespace {

using namespace plusfx;

struct t_pdprobe {
    t_pxobject header;
    char* block;
};

t_class* pdprobe_class = nullptr;
bool failNext = false;

void pdprobe_free(t_pdprobe* x) {
    z_dsp_free(&x->header);
    release(x->block);
}

void* pdprobe_new() {
    auto* x = static_cast<t_pdprobe*>(object_alloc(pdprobe_class));
    if (!x) return nullptr;
    floatin(x, 3);
    floatin(x, 1);
    z_dsp_setup(&x->header, 2);
    outlet_new(x, "signal");
    x->block = allocate<char>(64);
    if (failNext || !x->block) {
        failNext = false;
        object_free(x);
        return nullptr;
    }
    return x;
}

void pdprobe_tell(t_pdprobe* x, const char* message, double v) {
    char line[128];
    std::snprintf(line, sizeof line, "%s %g at inlet %ld", message, v,
                  proxy_getinlet(&x->header.z_ob));
    announce(line);
}

void pdprobe_float(t_pdprobe* x, double v) { pdprobe_tell(x, "float", v); }
void pdprobe_ft1(t_pdprobe* x, double v) { pdprobe_tell(x, "ft1", v); }
void pdprobe_ft3(t_pdprobe* x, double v) { pdprobe_tell(x, "ft3", v); }
void pdprobe_failNext(t_pdprobe*, double) { failNext = true; }
void pdprobe_say(t_pdprobe*, double) { report("100% literal %s %d"); }
void pdprobe_clear(t_pdprobe*) {}
void pdprobe_assist(t_pdprobe*, void*, long, long, char*) {}

void pdprobe_perform64(t_pdprobe*, t_object*, double** ins, long, double** outs, long, long n, long,
                       void*) {
    for (long i = 0; i < n; ++i) outs[0][i] = ins[0][i] + ins[1][i];
}

void pdprobe_dsp64(t_pdprobe* x, t_object* dsp64, short*, double rate, long maxBlock, long) {
    char line[128];
    std::snprintf(line, sizeof line, "dsp64 at %g Hz, %ld samples", rate, maxBlock);
    announce(line);
    install_64(as_perform64(pdprobe_perform64), x, dsp64);
}

void pdprobe_dsp(t_pdprobe*, t_signal**, short*) {}

}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    pdprobe_class = register_class({
        .name = "+pdprobe~",
        .create = as_method(pdprobe_new),
        .destroy = as_method(pdprobe_free),
        .size = sizeof(t_pdprobe),
        .dsp = as_method(pdprobe_dsp),
        .dsp64 = as_method(pdprobe_dsp64),
        .assist = as_method(pdprobe_assist),
        .clear = as_method(pdprobe_clear),
        .number = as_method(pdprobe_float),
        .parameters = {{"ft1", as_method(pdprobe_ft1)},
                       {"ft3", as_method(pdprobe_ft3)},
                       {"failNext", as_method(pdprobe_failNext)},
                       {"say", as_method(pdprobe_say)}},
    });
}
