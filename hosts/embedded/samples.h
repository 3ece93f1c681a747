// A host's 32-bit samples widened into a class's 64-bit vector, and a class
// vector rounded back, each in one pass in the widest vectors the processor
// takes (widening is exact and rounding correct at any width, so the bits are
// the same): what the plugin sides that carry float audio do around the
// classes' 64-bit chain.
#pragma once

#include "wide.h"

#include <cstddef>

namespace plusfx::embedded {
namespace {

// The loops alone, one or two channels in one loop, for a side that runs
// them inside a function of its own compiled for the widest vectors
// (plusfx::widest_function), around the class's routine too, so that a
// short block pays for no choice of vectors at all.
namespace loops {

[[gnu::always_inline]] inline void widen(const float* __restrict from, double* __restrict to,
                                         std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<double>(from[i]);
}

[[gnu::always_inline]] inline void widen(const float* __restrict left,
                                         const float* __restrict right, double* __restrict toLeft,
                                         double* __restrict toRight, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        toLeft[i] = static_cast<double>(left[i]);
        toRight[i] = static_cast<double>(right[i]);
    }
}

[[gnu::always_inline]] inline void narrow(const double* __restrict from, float* __restrict to,
                                          std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
}

[[gnu::always_inline]] inline void narrow(const double* __restrict left,
                                          const double* __restrict right, float* __restrict toLeft,
                                          float* __restrict toRight, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        toLeft[i] = static_cast<float>(left[i]);
        toRight[i] = static_cast<float>(right[i]);
    }
}

[[gnu::always_inline]] inline void silence(double* __restrict to, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) to[i] = 0.0;
}

}  // namespace loops

}  // namespace
}  // namespace plusfx::embedded
