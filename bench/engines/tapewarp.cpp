#include "engine_bench.h"

using standin::Chain;

namespace {
// The object as created: a 300 ms delay, the heads standing still.
const engine_bench::Setup plain = nullptr;
// The heads moving a fifth up with feedback and a wide loop: both windows
// weigh in and the phase wraps regularly.
const engine_bench::Setup shifted = [](standin::Instance& x) {
    x.message("pitchFactor", 19);
    x.message("feedback", 120);
    x.message("loopDepth", 60);
};
}  // namespace

PLUSFX_ENGINE(Tapewarp64, "+tapewarp~", Chain::Bits64, plain);
PLUSFX_ENGINE(Tapewarp64_Shifted, "+tapewarp~", Chain::Bits64, shifted);
PLUSFX_ENGINE(TapewarpOlder, "+tapewarp~", Chain::Older, plain);
PLUSFX_ENGINE(TapewarpOlder_Shifted, "+tapewarp~", Chain::Older, shifted);
