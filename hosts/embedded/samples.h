// A host's 32-bit samples widened into a class's 64-bit vector, and a class
// vector rounded back, each in one pass in the widest vectors the processor
// takes (widening is exact and rounding correct at any width, so the bits are
// the same): what the plugin sides that carry float audio do around the
// classes' 64-bit chain.
#pragma once

#include "wide.h"

#include <cstddef>

namespace plusfx_embedded {
namespace {

inline void widen(const float* __restrict from, double* __restrict to, std::size_t n) {
    plusfx::widest([&]() PLUSFX_INLINE {
        for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<double>(from[i]);
    });
}

inline void narrow(const double* __restrict from, float* __restrict to, std::size_t n) {
    plusfx::widest([&]() PLUSFX_INLINE {
        for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
    });
}

}  // namespace
}  // namespace plusfx_embedded
