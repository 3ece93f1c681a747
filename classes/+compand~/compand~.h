// The record of +compand~ and its table sizes, shared by the class and its
// tests.
#pragma once

// The skeleton brings the host's t_pxobject from the declarations this build
// takes (the SDK's for the Max builds, the project's otherwise).
#include "skeleton.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

constexpr std::int64_t gainEntries = 8192;  // entry j holds the gain for the level (j + 1) / 8192
constexpr std::int64_t rootEntries = 65536;  // entry j holds sqrt(j) / 256
constexpr std::int64_t windowLength = 64;  // samples in the RMS window

struct t_compand {
    t_pxobject header;
    float sampleRate;  // Hz, from the last DSP build; 0 before the first
    float* gainTable;  // gainEntries linear gains: the gain curve
    float* rmsWindow;  // windowLength squares: the ring of the RMS detector
    float* sqrtTable;  // rootEntries square roots, filled at creation
    std::int64_t rmsWindowLength;  // ring length, windowLength
    float rmsScale;  // 65535 / rmsWindowLength: sum of squares to the sqrtTable index of their mean
    float rmsSum;  // running sum of the squares in the ring
    std::int64_t rmsIndex;  // ring position of the next square, 0..rmsWindowLength
    float kneeLower;  // knee lower bound, linear; 0.009999999 (just below 0.01)
    float kneeUpper;  // knee upper bound, linear; 0.01
    float kneeLowerDb;  // knee lower bound in dB; -40
    float envelopeFall;  // envelope (linear level, envelopeFloor..1) carried into the fall step
    float envelopeRise;  // the same envelope, carried into the rise step
    float attackCoef;  // per-sample rise factor: +20 dB per attackTime
    float releaseCoef;  // per-sample fall factor: -20 dB per releaseTime
    float smoothedGain;  // linear gain applied to the last sample; 1.0
    float ratio;  // output dB per input dB beyond the threshold, 0.01..10; 13/14
    std::int32_t detectMode;  // 1: RMS detector, any other value: peak; 0
    float thresholdDb;  // threshold in dB, -96..0; -40
    float attackTime;  // attack time in seconds, 0.001..0.1; 0.02
    float releaseTime;  // release time in seconds, 0.1..2; 0.5
    float kneeAmount;  // soft knee, 0..1: the knee reaches 6 * kneeAmount dB either side; 0
    float makeupFactor;  // linear makeup gain, 10^(dB/20) for 0..60 dB; 1.0
};
static_assert(offsetof(t_compand, header) == 0);
static_assert(offsetof(t_compand, sampleRate) == sizeof(t_pxobject));
static_assert(sizeof(float) == 4 && sizeof(std::int32_t) == 4);
static_assert(std::is_standard_layout_v<t_compand>);

}  // namespace
