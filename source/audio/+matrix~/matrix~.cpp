// +matrix~: a stereo matrix between left/right and mid/side, in either
// direction, with a gain on the mid and on the side component.
//
// Inlets: 0 left (or mid) signal, 1 right (or side) signal, 2 "ft2" mid gain,
// 3 "ft3" side gain, 4 "ft4" direction. Outlets: 0 left (or mid), 1 right (or
// side). The processing carries nothing from one sample to the next.

#include "skeleton.h"

#include <cmath>
#include <cstddef>

namespace {

using namespace plusfx;

struct t_matrix {
    t_pxobject header;
    double midGain;      // linear factor on the mid component, 10^(dB/20) for -12..12 dB; 1.0
    double sideGain;     // linear factor on the side component, likewise; 1.0
    std::int32_t direction;  // 0: LR>MS (encode), any other value: MS>LR (decode); 0
};
static_assert(offsetof(t_matrix, header) == 0);
static_assert(std::is_standard_layout_v<t_matrix>);

t_class* matrix_class = nullptr;

constexpr const char* gainSentence = "value must be >= -12.0dB and <= 12.0dB.";

void matrix_clear(t_matrix* x) {
    store(x->midGain, 1.0);
    store(x->sideGain, 1.0);
    store(x->direction, 0);
}

void* matrix_new() {
    auto* x = static_cast<t_matrix*>(object_alloc(matrix_class));
    if (!x) return nullptr;
    floatin(x, 4);
    floatin(x, 3);
    floatin(x, 2);
    z_dsp_setup(&x->header, 2);
    outlet_new(x, "signal");
    outlet_new(x, "signal");
    matrix_clear(x);
    return x;
}

// A gain level in dB, -12 to 12; out of range it is reported and ignored.
void matrix_setGain(double& gain, double d) {
    if (accept(d, -12.0, 12.0, gainSentence)) store(gain, std::pow(10.0, d * 0.05));
}

void matrix_midGain(t_matrix* x, double d) { matrix_setGain(x->midGain, d); }

void matrix_sideGain(t_matrix* x, double d) { matrix_setGain(x->sideGain, d); }

// 0 selects LR>MS, 1 MS>LR; values beyond are clamped silently.
void matrix_direction(t_matrix* x, double v) {
    if (v > 1.0)
        store(x->direction, 1);
    else if (v < 0.0 || std::isnan(v))
        store(x->direction, 0);
    else
        store(x->direction, truncate<std::int32_t>(v));
}

// A number in either signal inlet changes nothing.
void matrix_float(t_matrix* x, double) { proxy_getinlet(&x->header.z_ob); }

void matrix_assist(t_matrix*, void*, long kind, long index, char* s) {
    assist(kind, index, s,
           {{"(signal) Left Input", "(signal) Right Input", "(float) Mid Gain (-12 - 12)",
             "(float) Side Gain (-12 - 12)", "(float) LR>MS, MS>LR (0 or 1)"}},
           {{"(signal) Left Output", "(signal) Right Output"}});
}

// Both chains: the direction is read once per block, the gains at every
// sample, and both inputs at an index are read before its outputs are written.
// Narrow is the precision in which the older chain rounds its inputs.
template <class Narrow>
void matrix_process(t_matrix* x, const double* left, const double* right, double* outLeft,
                    double* outRight, std::int64_t n) {
    if (n <= 0) return;
    if (load(x->direction) == 0) {
        for (std::int64_t i = 0; i < n; ++i) {
            const Narrow a = static_cast<Narrow>(left[i]);
            const Narrow b = static_cast<Narrow>(right[i]);
            const Narrow sum = a + b;
            const Narrow difference = a - b;
            outLeft[i] = (static_cast<double>(sum) * load(x->midGain)) * 0.5;
            outRight[i] = (static_cast<double>(difference) * load(x->sideGain)) * 0.5;
        }
    } else {
        for (std::int64_t i = 0; i < n; ++i) {
            const double a = static_cast<Narrow>(left[i]);
            const double b = static_cast<Narrow>(right[i]);
            const double mid = a * load(x->midGain);
            const double side = b * load(x->sideGain);
            outLeft[i] = mid + side;
            outRight[i] = mid - side;
        }
    }
}

void matrix_perform64(t_matrix* x, t_object*, double** ins, long, double** outs, long,
                      long sampleframes, long, void*) {
    matrix_process<double>(x, ins[0], ins[1], outs[0], outs[1], sampleframes);
}

t_int* matrix_perform(t_int* w) {
    const auto a = unpack<t_matrix, 2, 2>(w);
    matrix_process<float>(a.x, a.in[0], a.in[1], a.out[0], a.out[1], a.n);
    return a.next;
}

void matrix_dsp(t_matrix* x, t_signal** sp, short*) {
    matrix_clear(x);
    install_older<2, 2>(matrix_perform, x, sp);
}

void matrix_dsp64(t_matrix* x, t_object* dsp64, short*, double, long, long) {
    matrix_clear(x);
    install_64(as_perform64(matrix_perform64), x, dsp64);
}

}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    matrix_class = register_class({
        .name = "+matrix~",
        .create = as_method(matrix_new),
        .destroy = as_method(z_dsp_free),
        .size = sizeof(t_matrix),
        .dsp = as_method(matrix_dsp),
        .dsp64 = as_method(matrix_dsp64),
        .assist = as_method(matrix_assist),
        .clear = as_method(matrix_clear),
        .number = as_method(matrix_float),
        .parameters = {{"ft2", as_method(matrix_midGain)},
                       {"ft3", as_method(matrix_sideGain)},
                       {"ft4", as_method(matrix_direction)}},
    });
}
