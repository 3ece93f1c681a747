#pragma once

// Loops built for wider vectors, shared by the bundles' perform routines and
// the LV2 side's sample conversions.
//
// The loops that the compiler turns into vector code are compiled twice: for
// the baseline instruction set and, on x86-64, for AVX2. Without FMA (which
// AVX2 does not bring, and -ffp-contract=off would not use) every lane does
// the same correctly rounded operation as the scalar code, so both give the
// same bits; the AVX2 build just does four doubles at a time. A bundle built
// with PLUSFX_BASELINE_ONLY takes the baseline alone, which the tests compare
// against. Windows builds take the baseline alone too: GCC there does not
// keep the stack aligned for the spills of 32-byte registers.

#if defined(__x86_64__) && !defined(_WIN32) && !defined(PLUSFX_BASELINE_ONLY)
#define PLUSFX_WIDE_VECTORS 1
#include <cpuid.h>
#endif

namespace plusfx {
namespace {

#if defined(PLUSFX_WIDE_VECTORS)
#define PLUSFX_WIDE_TARGET __attribute__((target("avx2")))

// Whether the processor has AVX2 and the system saves its registers.
inline bool detect_wide_vectors() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if ((low & 6u) != 6u) return false;  // the system saves XMM and YMM state
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_AVX2) != 0;
}

// Decided once, when the bundle is loaded.
const bool wideVectors = detect_wide_vectors();
#else
#define PLUSFX_WIDE_TARGET
constexpr bool wideVectors = false;
#endif

template <class F>
PLUSFX_WIDE_TARGET void run_wide(const F& f) {
    f();
}

template <class F>
void run_baseline(const F& f) {
    f();
}

// Runs f, a lambda marked PLUSFX_INLINE whose body calls only inline code,
// compiled for the widest vectors the processor takes.
template <class F>
[[gnu::always_inline]] inline void widest(const F& f) {
    if (wideVectors)
        run_wide(f);
    else
        run_baseline(f);
}

#define PLUSFX_INLINE __attribute__((always_inline))

template <class F, class... A>
PLUSFX_WIDE_TARGET void call_wide(A... a) {
    F{}(a...);
}

template <class F, class... A>
void call_baseline(A... a) {
    F{}(a...);
}

// F, the type of a lambda with no captures marked PLUSFX_INLINE whose body
// calls only inline code, as a function compiled for the widest vectors the
// processor takes: for a caller that chooses once and then calls through the
// pointer, so that a short block pays for no choice at all.
template <class F, class... A>
auto widest_function() -> void (*)(A...) {
    return wideVectors ? call_wide<F, A...> : call_baseline<F, A...>;
}

template <auto routine, class R, class... A>
PLUSFX_WIDE_TARGET R wide_routine(A... a) {
    return routine(a...);
}

template <auto routine, class R, class... A>
R baseline_routine(A... a) {
    return routine(a...);
}

template <auto routine, class R, class... A>
auto widest_routine_of(R (*)(A...)) -> R (*)(A...) {
    return wideVectors ? wide_routine<routine, R, A...> : baseline_routine<routine, R, A...>;
}

// A class's perform routine, declared [[gnu::always_inline]] and calling
// only inline code, compiled whole for the widest vectors the processor
// takes: for the dsp methods, which choose once, when the chain is built, so
// that no call of the routine pays for the choice.
template <auto routine>
auto widest_routine() {
    return widest_routine_of<routine>(routine);
}

}  // namespace
}  // namespace plusfx
