#include "engine_bench.h"

using plusfx::standin::Chain;

namespace {
// A working compressor with a soft knee, so that the test signal crosses the
// threshold and the knee; the RMS setup adds the RMS detector.
const engine_bench::Setup peak = [](plusfx::standin::Instance& x) {
    x.number(1, 0.25);
    x.number(2, -12.0);
    x.message("softKnee", 0.5);
    x.message("attack", 5.0);
};
const engine_bench::Setup rms = [](plusfx::standin::Instance& x) {
    peak(x);
    x.message("rmsDetect", 1.0);
};

// A rebuild of the 8192-entry gain table, as a ratio message sets it off on
// the message thread; the ratio alternates so that every rebuild changes it.
void Compand_TableRebuild(benchmark::State& state) {
    auto x = engine_bench::instance("+compand~");
    x->dsp(Chain::Bits64, 44100, 64);
    x->message("softKnee", 0.5);
    double ratio = 0.25;
    for (auto _ : state) {
        x->number(1, ratio);
        ratio = ratio == 0.25 ? 0.5 : 0.25;
    }
    state.counters["ns/entry"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 8192,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Compand_TableRebuild);
}  // namespace

PLUSFX_ENGINE(Compand64_Peak, "+compand~", Chain::Bits64, peak);
PLUSFX_ENGINE(Compand64_Rms, "+compand~", Chain::Bits64, rms);
PLUSFX_ENGINE(CompandOlder_Peak, "+compand~", Chain::Older, peak);
PLUSFX_ENGINE(CompandOlder_Rms, "+compand~", Chain::Older, rms);
