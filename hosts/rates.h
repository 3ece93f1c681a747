// The sample rates every host runs the classes at, in Hz: the stand-in host
// builds no chain outside them, the LV2 plugins are not instantiated outside
// them, and in Pd the objects stay silent outside them. From the lowest at
// which every class does bounded work per sample and its filters stay
// meaningful (the delay's DC blocker leaves the unit circle below 63 Hz, and
// its head wrap passes grow as the rate falls) to the highest a host runs at.
#pragma once

#include <cstdio>

namespace plusfx::rates {

constexpr double lowest = 1000;
constexpr double highest = 1e7;
constexpr bool accepted(double hz) { return hz >= lowest && hz <= highest; }

// The sentence a host gives for a refused rate, as printf writes it with the
// bounds and the rate: "the classes run at 1000 to 10000000 Hz, not 500 Hz".
constexpr const char* refusedFormat = "the classes run at %.17g to %.17g Hz, not %.17g Hz";

// That sentence for the rate `hz`, in a buffer of its own (no allocation:
// the hosts' sides give it from a DSP build).
struct Refusal {
    char text[160];
};
inline Refusal refusal(double hz) {
    Refusal r;
    std::snprintf(r.text, sizeof r.text, refusedFormat, lowest, highest, hz);
    return r;
}

}  // namespace plusfx::rates
