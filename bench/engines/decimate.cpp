#include "engine_bench.h"

using plusfx::standin::Chain;

namespace {
// A fractional bit depth, so that both masks and the fraction take part; at
// folding 0 the quantiser runs once per sample, at folding 8 once per block.
engine_bench::Setup quantiser(double folding) {
    return [folding](plusfx::standin::Instance& x) {
        x.number(1, 12.5);
        x.number(2, folding);
    };
}
}  // namespace

PLUSFX_ENGINE(Decimate64_Fold0, "+decimate~", Chain::Bits64, quantiser(0));
PLUSFX_ENGINE(Decimate64_Fold8, "+decimate~", Chain::Bits64, quantiser(8));
PLUSFX_ENGINE(DecimateOlder_Fold0, "+decimate~", Chain::Older, quantiser(0));
PLUSFX_ENGINE(DecimateOlder_Fold8, "+decimate~", Chain::Older, quantiser(8));
