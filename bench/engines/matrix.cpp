#include "engine_bench.h"

using plusfx::standin::Chain;

namespace {
const engine_bench::Setup gains = [](plusfx::standin::Instance& x) {
    x.number(2, 3.0);
    x.number(3, -2.0);
};
const engine_bench::Setup decode = [](plusfx::standin::Instance& x) {
    x.number(2, 3.0);
    x.number(4, 1);
};
}  // namespace

PLUSFX_ENGINE(Matrix64_Encode, "+matrix~", Chain::Bits64, gains);
PLUSFX_ENGINE(Matrix64_Decode, "+matrix~", Chain::Bits64, decode);
PLUSFX_ENGINE(MatrixOlder_Encode, "+matrix~", Chain::Older, gains);
PLUSFX_ENGINE(MatrixOlder_Decode, "+matrix~", Chain::Older, decode);
