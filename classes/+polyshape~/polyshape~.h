// The record of +polyshape~, shared by the class and its tests.
#pragma once

// The skeleton brings the host's t_pxobject from the declarations this build
// takes (the SDK's for the Max builds, the project's otherwise).
#include "skeleton.h"

#include <array>
#include <cstddef>
#include <type_traits>

namespace {

// The weights of one chain, in its precision T, and the normaliser 1 / (sum of
// the weights), or 0 for a zero sum; `levels` holds the six levels they were
// computed from, NaN before the first computation so that it matches none.
template <class T>
struct Weights {
    std::array<double, 6> levels;
    std::array<T, 6> w;
    T g;
};

// Each level is linear, 10^(dB/20) for a level message of -60..0 dB, so it is
// 0.001..1, or 0 for an order left at its default. The processing routine maps
// it once more, to the weight 10^(3 * level - 3).
struct t_polyshape {
    t_pxobject header;
    double levelOne;  // level of T1; 1.0
    double levelTwo;  // level of T2; 0.0
    double levelThree;  // level of T3; 0.0
    double levelFour;  // level of T4; 0.0
    double levelFive;  // level of T5; 0.0
    double levelSeven;  // level of T7; 0.0
    // Kept by the processing routines alone, after the levels: the weights of
    // each chain with the levels they were computed from, so that the powers
    // are taken again only when a level has changed.
    Weights<double> weights64;
    Weights<float> weightsOlder;
};
// The six levels lie side by side right after the header, in the order of
// the polynomials: tests read them there as one array.
static_assert(offsetof(t_polyshape, header) == 0);
static_assert(offsetof(t_polyshape, levelOne) == sizeof(t_pxobject));
static_assert(offsetof(t_polyshape, levelSeven) == sizeof(t_pxobject) + 5 * sizeof(double));
static_assert(std::is_standard_layout_v<t_polyshape>);

}  // namespace
