// The record of +tapewarp~ and its sizes, shared by the class and its tests.
#pragma once

// The skeleton brings the host's t_pxobject from the declarations this build
// takes (the SDK's for the Max builds, the project's otherwise).
#include "skeleton.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

// Entries of the ring and of the window table: 2^20, 8 MiB of doubles each.
constexpr std::int64_t ringLength = std::int64_t{1} << 20;

// The selectable pitch ratios, from unison to the octave.
constexpr std::size_t ratioCount = 35;

// The record. Every field is shared between the message thread (setters,
// "clear", "dsp"/"dsp64") and the audio thread and is accessed through
// load/store; the ring is cleared with fill while the audio thread may read it.
// The window table is one for the whole process, filled once and never
// written again.
struct t_tapewarp {
    t_pxobject header;
    double sampleRate;  // Hz, positive; 44100 until "dsp"/"dsp64" store the host's rate
    double* delayLine;  // ring of 2^20 saturated input-plus-feedback samples
    double* windowTable;  // 2^20 entries of a triangle from -1 up to 1 and back, shared
    double delayTarget;  // s, 0.001..5: the delay the glide moves toward; 0.3
    double delayCurrent;  // s: the delay in use, moved by the glide; 0.3
    double delayStep;  // s per sample: the glide's increment; 0
    std::array<double, ratioCount> ratioTable;  // the selectable pitch ratios, ascending
    std::int32_t pitchIndex;  // 0..34, index into ratioTable; 0
    double feedbackTarget;  // loop gain / 2, 0..1 (feedback percentage / 200); 0
    double feedbackCurrent;  // the feedback value in use, ramping toward the target; 0
    double octaveShift;  // octaves, -3..3; 0
    double depthTarget;  // loop depth, 0.1..1 (percentage / 100); 0.25
    double depthCurrent;  // loop depth in use; 0.25
    double depthStep;  // per-sample increment of depthCurrent; 0
    double headPhase;  // samples: phase of read head A; 0
    double phaseIncrement;  // samples per sample: 2^octave x ratio - 1; 0
    std::int64_t windowLength;  // entries of windowTable; 2^20
    std::int64_t writeIndex;  // ring position of the next write, 0..2^20-1; 0
    std::int64_t delayMask;  // AND mask for every ring position; 2^20-1
    double dcLastIn;  // DC blocker's previous input; 0
    double dcLastOut;  // DC blocker's previous output; 0
};
static_assert(offsetof(t_tapewarp, header) == 0);
static_assert(std::is_standard_layout_v<t_tapewarp>);

}  // namespace
