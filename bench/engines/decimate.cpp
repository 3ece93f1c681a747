#include "engine_bench.h"

using standin::Chain;

namespace {
// A fractional bit depth, so that both masks and the fraction take part, with
// runs of one sample (a quantiser per sample) or of a whole block (one).
const engine_bench::Setup unfolded = [](standin::Instance& x) {
    x.number(1, 12.5);
    x.number(2, 0);
};
const engine_bench::Setup folded = [](standin::Instance& x) {
    x.number(1, 12.5);
    x.number(2, 8);
};
}  // namespace

PLUSFX_ENGINE(Decimate64_Fold0, "+decimate~", Chain::Bits64, unfolded);
PLUSFX_ENGINE(Decimate64_Fold8, "+decimate~", Chain::Bits64, folded);
PLUSFX_ENGINE(DecimateOlder_Fold0, "+decimate~", Chain::Older, unfolded);
PLUSFX_ENGINE(DecimateOlder_Fold8, "+decimate~", Chain::Older, folded);
