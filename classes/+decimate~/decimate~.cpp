// +decimate~: a bit-depth reducer and sample folder. The signal streams
// through blocks of 256 samples with one block of latency; within each block,
// runs of 2^folding samples are replaced by their mean, quantised to a bit
// depth between 1 and 32 that may be fractional.
//
// Inlets: 0 signal, 1 "ft2" bit depth, 2 "ft3" sample folding. Outlet: 0
// signal. What carries from one call to the next is the block position and
// the two block buffers; a block's output depends on that block's input alone.
//
// The block buffers are read and written by the audio thread alone, so that
// its loops over them run in whole vectors. "clear" does not zero them
// itself: it leaves a request in runScale, a field that perform rewrites at
// the start of every call, and the call that takes the request zeroes both
// buffers before it uses them. A clear between two calls gives the output
// that zeroing at once would; one that arrives while a call runs is taken
// whole at the start of the next call, instead of being half seen by the
// running one.

#include "decimate~.h"
#include "skeleton.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

using namespace plusfx;

// From a sample to the 32-bit integer range, and back: scaleDown is
// 2^-31 + 2^-62, the double nearest 1 / 2147483647.
constexpr double scaleUp = std::numeric_limits<std::int32_t>::max();
constexpr double scaleDown = 0x1.00000002p-31;
static_assert(scaleDown == 2147483649.0 / 4611686018427387904.0);

t_class* decimate_class = nullptr;

// runScale's value while a clear waits for the next call: every folding
// gives a power of two from 1 down to 1/256 there.
constexpr double clearWaiting = 0.0;

// All of both buffers, the part the engine leaves unused included. Element by
// element: a plain loop of zeros would become a call to bzero, which the Mac
// bundles do not import; a clear's 1024 stores cost nothing to speak of.
void decimate_zero_blocks(t_decimate* x) {
    fill(x->inputBlock, bufferLength, 0.0);
    fill(x->outputBlock, bufferLength, 0.0);
}

// Restores the parameters and asks the next call to zero both buffers; the
// block position stays, so the block boundaries stay where they were.
void decimate_clear(t_decimate* x) {
    store(x->bitDepth, 32.0);
    store(x->folding, 0.0);
    store(x->runScale, clearWaiting);
}

void decimate_free(t_decimate* x) {
    z_dsp_free(&x->header);
    release(x->inputBlock);
    release(x->outputBlock);
}

void* decimate_new() {
    auto* x = static_cast<t_decimate*>(object_alloc(decimate_class));
    if (!x) return nullptr;
    floatin(x, 3);
    floatin(x, 2);
    z_dsp_setup(&x->header, 1);
    outlet_new(x, "signal");
    x->inputBlock = allocate<double>(bufferLength);
    x->outputBlock = allocate<double>(bufferLength);
    if (!x->inputBlock || !x->outputBlock) {
        object_free(x);  // decimate_free gives back whichever buffer was taken
        return nullptr;
    }
    x->derived.bitDepth = x->derived.folding =
        bit_copy<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
    decimate_zero_blocks(x);  // before any call, which then zeroes them again
    decimate_clear(x);
    return x;
}

// Bits, 1 to 32, stored as they come.
void decimate_bitdepth(t_decimate* x, double bits) { store(x->bitDepth, bits); }

// Sample folding, 0 to 8, stored as it comes; the engine drops the fraction.
void decimate_folding(t_decimate* x, double folding) { store(x->folding, folding); }

// The parameter messages, in order of registration: a value out of range, or
// not a number, is reported and ignored.
constexpr std::array<Parameter<t_decimate>, 2> decimate_parameters{{
    {"ft2",
     {1.0, 32.0, "value must be >= 1.0 and <= 32.0."},
     Rejected::ignored,
     decimate_bitdepth,
     {.symbol = "bitDepth", .label = "Bit depth", .unit = Unit::bits, .initial = 32}},
    {"ft3",
     {0.0, 8.0, "value must be >= 0 and <= 8."},
     Rejected::ignored,
     decimate_folding,
     {.symbol = "folding", .label = "Sample folding", .kind = Kind::integer}},
}};

// The output of a block comes out while the next block comes in: one block late.
[[maybe_unused]] constexpr About decimate_about{
    .summary =
        "Bit-depth reducer and sample folder, in blocks of 256 samples with one block of "
        "latency.",
    .category = Category::distortion,
    .latency = blockSize,
    .picture = "transfer",
};

// Numbers reach "float" only through the signal inlet, where they change nothing.
void decimate_float(t_decimate*, double) {}

void decimate_assist(t_decimate*, void*, long kind, long index, char* s) {
    assist(kind, index, s,
           {{"(signal) Input", "(float) Bit Depth (1-32)", "(float) Sample Folding (0-8)"}},
           {{"(signal) Output"}});
}

// A 32-bit word with its n most significant bits set: none for n <= 0, all
// for n >= 32, so that no shift reaches the word's width.
constexpr std::uint32_t topBits(std::int64_t n) {
    return n <= 0 ? 0u : n >= 32 ? ~0u : ~(~0u >> n);
}
static_assert(topBits(0) == 0 && topBits(1) == 0x80000000u && topBits(31) == ~1u &&
              topBits(32) == ~0u && topBits(33) == ~0u);

// The blend of a scaled mean's word toward its (n + 1)-bit value, in double,
// the product first.
[[gnu::always_inline]] inline double decimate_blend(std::int32_t word, const Quantiser& s) {
    const auto v = static_cast<std::uint32_t>(word);
    const std::uint32_t low = v & s.lowMask;
    const std::uint32_t high = v & s.highMask;
    // v's bit of weight 2^(31 - n), or 0: the words' difference cannot overflow.
    const auto diff = static_cast<std::int32_t>(high - low);
    return s.bitFraction * diff + static_cast<std::int32_t>(low);
}

// The largest double below 2^31, as a bit pattern: a double's magnitude bits
// exceed it exactly when the double is 2^31 or more in magnitude, infinite or
// not a number.
constexpr std::uint64_t belowTwoTo31 = 0x41dfffffffffffffu;
static_assert(bit_copy<double>(belowTwoTo31) < 2147483648.0 &&
              bit_copy<double>(belowTwoTo31 + 1) == 2147483648.0);

// Quantises each run's sum in place: the mean scaled to the 32-bit range and
// truncated (beyond it, saturated at the nearer end; not a number gives 0),
// blended, truncated again and scaled back. Run means within +-1 (the usual
// case) scale to less than 2^31 in magnitude, and a fraction in [0, 1) keeps
// each blend between its low and high words, so that neither conversion can
// leave the 32-bit range: then the plain conversions give the same integers as
// truncate, and the loop over the local array vectorises. Otherwise every run
// takes the saturating form.
template <std::size_t runs>
[[gnu::always_inline]] inline void decimate_quantise(std::array<double, runs>& level,
                                                     const Quantiser& s) {
    std::uint64_t beyond = 0;  // its top bit is set once a scaled mean is out of range
    for (double& v : level) {
        v = (v * s.runScale) * scaleUp;
        beyond |= belowTwoTo31 - (bit_copy<std::uint64_t>(v) & ~(std::uint64_t{1} << 63));
    }
    if ((beyond >> 63) != 0 || !(s.bitFraction >= 0.0 && s.bitFraction < 1.0)) {
        for (double& v : level) {
            const std::int32_t word = truncate<std::int32_t>(v);
            v = truncate<std::int32_t>(decimate_blend(word, s)) * scaleDown;
        }
        return;
    }
    for (double& v : level) {
        const auto word = static_cast<std::int32_t>(v);
        v = static_cast<std::int32_t>(decimate_blend(word, s)) * scaleDown;
    }
}

// Computes the whole output block from the input block for runs of
// runLength samples: each run's mean, summed in order, quantised, fills the
// run. The quantiser works on a local array of run sums; all of it runs in
// the widest vectors the processor has.
template <std::int32_t runLength>
void decimate_block(const double* input, double* output, const Quantiser& s) {
    constexpr std::size_t runs = blockSize / runLength;
    widest([&]() PLUSFX_INLINE {
        std::array<double, runs> level;
#pragma GCC unroll 4
        for (std::size_t r = 0; r < runs; ++r) {
            const double* const run = input + r * runLength;
            double sum = 0.0;
            for (std::int32_t j = 0; j < runLength; ++j) sum = sum + run[j];
            level[r] = sum;
        }
        decimate_quantise(level, s);
#pragma GCC unroll 4
        for (std::size_t r = 0; r < runs; ++r) {
            double* const run = output + r * runLength;
            for (std::int32_t j = 0; j < runLength; ++j) run[j] = level[r];
        }
    });
}

// The block computation for each folding f, runs of 2^f samples.
using BlockRoutine = void (*)(const double*, double*, const Quantiser&);
constexpr std::array<BlockRoutine, maxFolding + 1> blockRoutines{
    decimate_block<1>,  decimate_block<2>,   decimate_block<4>,
    decimate_block<8>,  decimate_block<16>,  decimate_block<32>,
    decimate_block<64>, decimate_block<128>, decimate_block<256>,
};

// The quantiser of a bit depth and a folding.
Quantiser decimate_derive(double depth, double folding) {
    const std::int32_t n = truncate<std::int32_t>(depth);
    // Accepted foldings give 0..8; the clamp keeps a run inside the block.
    const std::int32_t f = std::clamp(truncate<std::int32_t>(folding), 0, maxFolding);
    return {topBits(n), topBits(std::int64_t{n} + 1), depth - n, f, 1.0 / (std::int32_t{1} << f)};
}

// Reads the parameters once and takes the call's quantiser, derived again
// only when they differ from the last call's; the derived values are written
// to the record's fields for them too. Writing runScale takes a clear's
// request, if one is waiting, and then zeroes the buffers; while runScale
// already holds this call's value, no request waits and the field stays as
// it is. A clear that comes after that look is taken by the next call, as
// one that comes after the exchange would be.
PLUSFX_INLINE inline Quantiser decimate_setup(t_decimate* x) {
    const double depth = load(x->bitDepth);
    const double folding = load(x->folding);
    DerivedQuantiser& d = x->derived;
    if (bit_copy<std::uint64_t>(depth) != d.bitDepth ||
        bit_copy<std::uint64_t>(folding) != d.folding) [[unlikely]]
        d = {bit_copy<std::uint64_t>(depth), bit_copy<std::uint64_t>(folding),
             decimate_derive(depth, folding)};
    const Quantiser q = d.q;
    x->bitFraction = q.bitFraction;
    if (load(x->runScale) != q.runScale && exchange(x->runScale, q.runScale) == clearWaiting)
        decimate_zero_blocks(x);
    return q;
}

// c samples of the input into the input block and of the output block out,
// index by index. The block buffers are the record's own and share no memory
// with the host's vectors or with each other, which spares the loop the
// checks of where they lie.
PLUSFX_INLINE inline void decimate_stream(const double* in, double* out, double* __restrict gather,
                                          const double* __restrict ready, std::int64_t c) {
    for (std::int64_t j = 0; j < c; ++j) {
        gather[j] = in[j];
        out[j] = ready[j];
    }
}

// Both chains: each input sample goes into the input block at the block
// position and the output sample comes from the output block at the same
// position, so every sample comes out exactly one block later. Each input is
// read before the output of its index is written, so the vectors may be one.
PLUSFX_INLINE inline void decimate_process(t_decimate* x, const double* in, double* out,
                                           std::int64_t n) {
    const Quantiser s = decimate_setup(x);
    if (n <= 0) return;
    const BlockRoutine compute = blockRoutines[s.folding];
    double* const inputBlock = x->inputBlock;
    double* const outputBlock = x->outputBlock;
    std::int32_t p = x->blockPosition;
    const double* const end = in + n;
    while (in != end) {
        const std::int64_t c = std::min<std::int64_t>(end - in, blockSize - p);
        decimate_stream(in, out, inputBlock + p, outputBlock + p, c);
        in += c;
        out += c;
        p += static_cast<std::int32_t>(c);
        if (p >= blockSize) {
            compute(inputBlock, outputBlock, s);
            p = 0;
        }
    }
    x->blockPosition = p;
}

// The routines run in the widest vectors the processor has: the dsp methods
// install them compiled for those (widest_routine).
PLUSFX_INLINE inline void decimate_perform64(t_decimate* x, t_object*, double** ins, long,
                                             double** outs, long, long sampleframes, long, void*) {
    decimate_process(x, ins[0], outs[0], sampleframes);
}

PLUSFX_INLINE inline t_int* decimate_perform(t_int* w) {
    const auto a = unpack<t_decimate, 1, 1>(w);
    decimate_process(a.x, a.in[0], a.out[0], a.n);
    return a.next;
}

// Neither build changes a field: parameters, buffers and the block position
// survive every start of audio and every rebuild of the chain.
void decimate_dsp(t_decimate* x, t_signal** sp, short*) {
    install_older<1, 1>(widest_routine<decimate_perform>(), x, sp);
}

void decimate_dsp64(t_decimate* x, t_object* dsp64, short*, double, long, long) {
    install_64(as_perform64(widest_routine<decimate_perform64>()), x, dsp64);
}

}  // namespace

PLUSFX_EXPORT void ext_main(void*) {
    decimate_class = register_class<decimate_parameters>({
        .name = "+decimate~",
        .create = as_method(decimate_new),
        .destroy = as_method(decimate_free),
        .size = sizeof(t_decimate),
        .dsp = as_method(decimate_dsp),
        .dsp64 = as_method(decimate_dsp64),
        .assist = as_method(decimate_assist),
        .clear = as_method(decimate_clear),
        .number = as_method(decimate_float),
    });
}
