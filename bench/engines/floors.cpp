// Floors for the engine benchmarks: the cheapest loops that a perform routine
// could be, measured in the same program, on the same signal and the same
// block lengths, and called the same way (through a pointer, one block per
// call), so that a class's figure can be read against them.
//
//   Floor_Copy       out = in
//   Floor_Scale      out = in * gain
//   Floor_Atan       out = atan(in), the libm call, once per sample
//   Floor_OnePole    y = y * pole + in * (1 - pole), carried from sample to sample
//   Floor_Poly7      a degree-7 polynomial in nested form (the T7 Chebyshev polynomial)
//   Floor_TapeHeads  what a pitch-shifting delay cannot do without: two four-point
//                    Hermite reads from an 8 MiB ring at positions that move
//                    through it (half a loop apart, each wrapping within its
//                    loop), and one libm atan of the input plus the heads' sum
//                    written at the ring's write position
//
// Beside them, not floors but +compand~'s own steps in plain loops, which
// tell how much of its time its steps take and how much the rest (the
// parameters read, the runs of eight, the reset it notices):
//
//   Steps_CompandGain  its gain recurrence alone: the previous gain halved in
//                    single precision, widened, added to a value formed from
//                    the input, rounded to single precision, carried on
//   Steps_CompandPeak  its steps per sample, straight: the peak level, the
//                    attack/release decision, the gain table read at the
//                    envelope with interpolation, the smoothing and the
//                    output; no parameters read, no runs, no reset to notice
//   Steps_CompandRms the same with the RMS level of a 64-sample ring,
//                    quantised through a square-root table
//
// The compressor's steps run in the AVX2 build where the processor has it,
// through the same choice the bundles make (wide.h), so that they are
// measured in the encodings the class's own loop runs in.

#include "engine_bench.h"
#include "wide.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Floor {
    double state = 0.0;  // carried between blocks by the routines that have any
};

using Routine = void (*)(Floor&, const double*, double*, std::int64_t);

void copy(Floor&, const double* in, double* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i];
}

void scale(Floor&, const double* in, double* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = in[i] * 0.7071067811865476;
}

void arctangent(Floor&, const double* in, double* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = std::atan(in[i]);
}

void onePole(Floor& f, const double* in, double* out, std::int64_t n) {
    constexpr double pole = 0.995;
    double y = f.state;
    for (std::int64_t i = 0; i < n; ++i) {
        y = y * pole + in[i] * (1.0 - pole);
        out[i] = y;
    }
    f.state = y;
}

void polynomial(Floor&, const double* in, double* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = in[i];
        const double s = x * x;
        out[i] = (((s * 64.0 - 112.0) * s + 56.0) * s - 7.0) * x;
    }
}

// Four-point third-order Hermite (Catmull-Rom) interpolation.
double hermite(double t, double y0, double y1, double y2, double y3) {
    const double c1 = (y2 - y0) * 0.5;
    const double a = y0 - y1;
    const double b = y1 - y2;
    const double c3 = ((y3 - a) - y2) * 0.5 + b;
    const double c2 = (a + c1) - c3;
    return ((c3 * t + c2) * t + c1) * t + y1;
}

// The ring and the heads' state: a 300 ms delay at 44.1 kHz with a loop of a
// quarter of it each way, the heads moving a fifth up (1.5 samples per
// sample, 0.5 faster than the writer).
struct Tape {
    static constexpr std::int64_t length = std::int64_t{1} << 20, mask = length - 1;
    static constexpr double delay = 13230.0, halfLoop = delay * 0.25, increment = 0.5;
    std::vector<double> ring = std::vector<double>(length, 0.0);
    std::uint64_t write = 0;
    double phase = 0.0;
};
Tape tape;

// One head's read, `behind` samples behind the write position w.
double tapeRead(const Tape& t, std::uint64_t w, double behind) {
    const auto whole = static_cast<std::int64_t>(behind);
    const double fraction = 1.0 - (behind - static_cast<double>(whole));
    const std::uint64_t i = w - static_cast<std::uint64_t>(whole);
    const double* r = t.ring.data();
    return hermite(fraction, r[(i - 1) & Tape::mask], r[i & Tape::mask], r[(i + 1) & Tape::mask],
                   r[(i + 2) & Tape::mask]);
}

void tapeHeads(Floor&, const double* in, double* out, std::int64_t n) {
    Tape& t = tape;
    double phase = t.phase;
    std::uint64_t w = t.write;
    for (std::int64_t i = 0; i < n; ++i) {
        phase += Tape::increment;
        if (phase > Tape::halfLoop) phase -= 2 * Tape::halfLoop;
        double other = phase + Tape::halfLoop;
        if (other > Tape::halfLoop) other -= 2 * Tape::halfLoop;
        const double y = (tapeRead(t, w, Tape::delay - phase + 2.0) +
                          tapeRead(t, w, Tape::delay - other + 2.0)) *
                         0.5;
        t.ring[w] = std::atan(in[i] + y * 0.5);
        out[i] = y;
        w = (w + 1) & Tape::mask;
    }
    t.phase = phase;
    t.write = w;
}

// The gain recurrence: each gain the mean of the previous gain (halved in
// single precision) and a value formed from the input in double precision,
// the sum rounded to single precision, as a compressor's smoothing does.
void gainRecurrence(Floor& f, const double* in, double* out, std::int64_t n) {
    plusfx::widest([&]() PLUSFX_INLINE {
        auto gain = static_cast<float>(f.state);
        for (std::int64_t i = 0; i < n; ++i) {
            const float half = gain * 0.5f;
            gain = static_cast<float>((in[i] * 0.25 + 0.5) * 0.5 + static_cast<double>(half));
            out[i] = static_cast<double>(gain) * in[i];
        }
        f.state = gain;
    });
}

// A compressor as the benchmarks set one up (ratio 0.25 above -12 dB,
// attack 5 ms and release 500 ms at 44.1 kHz, no makeup gain), its tables
// filled once; the gain curve is a hard knee, which costs the loop the same.
struct Compressor {
    static constexpr std::int64_t entries = 8192, roots = 65536, window = 64;
    std::vector<float> gains = std::vector<float>(entries);
    std::vector<float> rootTable = std::vector<float>(roots);
    float ring[window] = {};
    float sum = 0.0f;
    std::int64_t index = 0;
    float envelope = 1e-5f, gain = 1.0f;
    const float attack = static_cast<float>(std::pow(10.0, 1.0 / (0.005 * 44100.0)));
    const float release = static_cast<float>(std::pow(0.1, 1.0 / (0.5 * 44100.0)));
    const float scale = static_cast<float>(roots - 1) / static_cast<float>(window);
    const double makeup = 1.0;
    Compressor() {
        for (std::int64_t j = 0; j < entries; ++j) {
            const double db = 20.0 * std::log10(static_cast<double>(j + 1) / entries);
            gains[j] =
                db > -12.0 ? static_cast<float>(std::pow(10.0, 0.75 * (-12.0 - db) / 20.0)) : 1.0f;
        }
        for (std::int64_t j = 0; j < roots; ++j)
            rootTable[j] = static_cast<float>(std::sqrt(static_cast<double>(j)) / 256.0);
    }
};
Compressor compressor;

// One sample after its level: the envelope's fall or rise or the level
// itself, the table read there and interpolated, the mean of that and the
// previous gain (in double, halving exact), and the output.
PLUSFX_INLINE inline double compressorStep(Compressor& c, float& envelope, float& gain, float level,
                                           double in) {
    const float fall = envelope * c.release, rise = envelope * c.attack;
    float position;
    if (fall > level) [[likely]] {
        position = fall;
        envelope = fall < 1e-5f ? 1e-5f : fall;
    } else if (level > rise) {
        position = envelope = rise;
    } else {
        position = level;
        envelope = level < 1e-5f ? 1e-5f : level;
    }
    const double p = static_cast<double>(position) * static_cast<double>(Compressor::entries - 1);
    const auto k = static_cast<std::int64_t>(p);
    const float* table = c.gains.data();
    double entry;
    if (k >= Compressor::entries - 1) [[unlikely]] {
        entry = static_cast<double>(table[Compressor::entries - 1]);
    } else {
        const float t0 = table[k];
        entry = static_cast<double>(table[k + 1] - t0) * (p - static_cast<double>(k)) +
                static_cast<double>(t0);
    }
    gain = static_cast<float>((entry + static_cast<double>(gain)) * 0.5);
    return c.makeup * (static_cast<double>(gain) * in);
}

void compressorPeak(Floor&, const double* in, double* out, std::int64_t n) {
    plusfx::widest([&]() PLUSFX_INLINE {
        Compressor& c = compressor;
        float envelope = c.envelope, gain = c.gain;
        for (std::int64_t i = 0; i < n; ++i) {
            const float level = std::fabs(static_cast<float>(in[i]));
            out[i] = compressorStep(c, envelope, gain, level < 1.0f ? level : 1.0f, in[i]);
        }
        c.envelope = envelope;
        c.gain = gain;
    });
}

// The RMS level: the square into the ring, the running sum (kept a number),
// its mean's square root read from the table.
PLUSFX_INLINE inline float compressorRms(Compressor& c, float& sum, std::int64_t& index,
                                         double in) {
    const auto s = static_cast<float>(in);
    float q = s * s;
    const float before = sum - c.ring[index];
    sum = before + q;
    if (!(std::fabs(sum) <= FLT_MAX)) [[unlikely]] {
        q = 1.0f;
        sum = before + q;
    }
    c.ring[index] = q;
    index = index + 1 == Compressor::window ? 0 : index + 1;
    const float scaled = sum * c.scale;
    auto j = static_cast<std::int32_t>(scaled);
    if (!(std::fabs(scaled) < static_cast<float>(Compressor::roots))) [[unlikely]]
        j = scaled > 0.0f ? static_cast<std::int32_t>(Compressor::roots - 1) : 0;
    return c.rootTable[j < 0 ? 0 : j];
}

void compressorRmsLoop(Floor&, const double* in, double* out, std::int64_t n) {
    plusfx::widest([&]() PLUSFX_INLINE {
        Compressor& c = compressor;
        float envelope = c.envelope, gain = c.gain, sum = c.sum;
        std::int64_t index = c.index;
        for (std::int64_t i = 0; i < n; ++i) {
            const float level = compressorRms(c, sum, index, in[i]);
            out[i] = compressorStep(c, envelope, gain, level, in[i]);
        }
        c.envelope = envelope;
        c.gain = gain;
        c.sum = sum;
        c.index = index;
    });
}

// Runs one floor over the same signal that the class benchmarks use, each
// block the next stretch copied into the input vector as theirs is, into a
// separate output vector. The routine is reached through a volatile pointer
// so that it cannot be specialised for the block length or the signal.
void run(benchmark::State& state, Routine routine) {
    const long n = state.range(0);
    std::vector<double> in(n), out(n);
    const double* signal = engine_bench::testSignal(0).data();
    Routine volatile call = routine;
    Floor f;
    long at = 0;
    for (auto _ : state) {
        std::memcpy(in.data(), signal + at, n * sizeof(double));
        call(f, in.data(), out.data(), n);
        at = engine_bench::nextBlock(at, n);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(out.data());
    state.counters["ns/sample"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * n,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

#define PLUSFX_FLOOR(name, routine)                             \
    void name(benchmark::State& state) { run(state, routine); } \
    BENCHMARK(name)->Arg(64)->Arg(512)

PLUSFX_FLOOR(Floor_Copy, copy);
PLUSFX_FLOOR(Floor_Scale, scale);
PLUSFX_FLOOR(Floor_Atan, arctangent);
PLUSFX_FLOOR(Floor_OnePole, onePole);
PLUSFX_FLOOR(Floor_Poly7, polynomial);
PLUSFX_FLOOR(Floor_TapeHeads, tapeHeads);
PLUSFX_FLOOR(Steps_CompandGain, gainRecurrence);
PLUSFX_FLOOR(Steps_CompandPeak, compressorPeak);
PLUSFX_FLOOR(Steps_CompandRms, compressorRmsLoop);

}  // namespace
