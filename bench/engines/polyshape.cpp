#include "engine_bench.h"

using plusfx::standin::Chain;

namespace {
// Every order audible, so that no weight is at its floor.
const engine_bench::Setup orders = [](plusfx::standin::Instance& x) {
    const std::pair<const char*, double> levels[] = {{"p1", 0.0},  {"p2", -3.0},  {"p3", -6.0},
                                                     {"p4", -1.0}, {"p5", -20.0}, {"p7", -9.0}};
    for (auto [message, db] : levels) x.message(message, db);
};
}  // namespace

PLUSFX_ENGINE(Polyshape64, "+polyshape~", Chain::Bits64, orders);
PLUSFX_ENGINE(PolyshapeOlder, "+polyshape~", Chain::Older, orders);
