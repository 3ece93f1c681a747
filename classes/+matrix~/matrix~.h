// The record of +matrix~, shared by the class and its tests.
#pragma once

// The skeleton brings the host's t_pxobject from the declarations this build
// takes (the SDK's for the Max builds, the project's otherwise).
#include "skeleton.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

struct t_matrix {
    t_pxobject header;
    double midGain;  // linear factor on the mid component, 10^(dB/20) for -12..12 dB; 1.0
    double sideGain;  // linear factor on the side component, likewise; 1.0
    std::int32_t direction;  // 0: LR>MS (encode), any other value: MS>LR (decode); 0
};
static_assert(offsetof(t_matrix, header) == 0);
static_assert(std::is_standard_layout_v<t_matrix>);

}  // namespace
