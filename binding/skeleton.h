// The skeleton that every plusfx bundle carries in its own copy: class
// registration in the fixed order, the range test with its fixed sentence,
// assist labels, unpacking of the older chain's argument array, installing a
// perform routine in either chain, race-free access to the fields that the
// message thread and the audio thread share, the parameter rows that every
// class registers, and the name of each chain. Loops built for wider vectors
// come from wide.h.
//
// Each bundle is one translation unit, so everything here has internal
// linkage; a bundle exports ext_main alone.
#pragma once

// The host's declarations: the SDK's own headers for the builds that Max
// loads (and the type check against them), the project's for the stand-in
// host and Pd.
#ifdef PLUSFX_MAX_SDK
#include "max_sdk.h"
#else
#include "host_api.h"
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <utility>

// Chains, parameter rows and wider vectors.
#include <array>
#include <optional>
#include <span>
// Loops built for wider vectors, chosen at run time.
#include "wide.h"

// The one function a bundle exports.
#ifdef _WIN32
#define PLUSFX_EXPORT extern "C" __declspec(dllexport)
#else
#define PLUSFX_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace plusfx {
namespace {

// ---------------------------------------------------------------------------
// Fields shared between the message thread and the audio thread.
//
// Every parameter is one whole field that a setter writes in one store and a
// perform routine reads. Relaxed atomic access makes that race-free in C++
// terms while compiling to the same single plain load or store. The
// compiler's atomic builtins give that with every toolchain the bundles are
// built with (the macOS one has no std::atomic_ref), and ThreadSanitizer
// sees them.

template <class T>
inline T load(const T& field) {
    static_assert(__atomic_always_lock_free(sizeof(T), 0));
    T value;
    __atomic_load(&field, &value, __ATOMIC_RELAXED);
    return value;
}

template <class T, class V>
inline void store(T& field, V value) {
    static_assert(__atomic_always_lock_free(sizeof(T), 0));
    T stored = static_cast<T>(value);
    __atomic_store(&field, &stored, __ATOMIC_RELAXED);
}

// Stores a value and gives back the one it replaces, in one indivisible step:
// for a request that the message thread leaves in a field and the audio thread
// takes, so that a request arriving while the audio thread is between reading
// and writing the field is neither lost nor taken twice.
template <class T, class V>
inline T exchange(T& field, V value) {
    static_assert(__atomic_always_lock_free(sizeof(T), 0));
    T stored = static_cast<T>(value);
    T previous;
    __atomic_exchange(&field, &stored, &previous, __ATOMIC_RELAXED);
    return previous;
}

// Samples that share one reading of a parameter the audio thread would
// otherwise read at every sample. A change sent while a block runs still lands
// at a sample boundary, at most parameterRun - 1 samples later: a few
// nanoseconds of processing, less than a store takes to reach another core.
// Reading once per run lets a perform routine keep the parameter in a
// register and the compiler work in whole vectors.
constexpr std::int64_t parameterRun = 8;

// Element-wise store into a buffer that the audio thread may be reading, or
// that must not be filled by a library call (the Mac bundles import no bzero).
template <class T>
inline void fill(T* block, std::int64_t count, T value) {
    for (std::int64_t i = 0; i < count; ++i) store(block[i], value);
}

// ---------------------------------------------------------------------------
// Conversions.

// Truncation toward zero that is defined for every double: values beyond the
// integer's range saturate at the nearer end, and not-a-number gives 0.
template <class I>
inline I truncate(double v) {
    static_assert(std::is_integral_v<I> && std::is_signed_v<I>);
    constexpr double top = -static_cast<double>(std::numeric_limits<I>::min());  // 2^(bits-1)
    if (v >= top) return std::numeric_limits<I>::max();
    if (v > -top) return static_cast<I>(v);
    if (v <= -top) return std::numeric_limits<I>::min();
    return 0;  // not a number
}

// The bits of a value read as another type of the same size, as std::bit_cast
// does; not every standard library the bundles are built with has that yet,
// and the compilers' builtin gives the same in a constant expression too.
template <class To, class From>
constexpr To bit_copy(const From& v) {
    static_assert(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<To> &&
                  std::is_trivially_copyable_v<From>);
    return __builtin_bit_cast(To, v);
}
static_assert(bit_copy<std::uint64_t>(-1.0) == 0xbff0000000000000u &&
              bit_copy<double>(std::uint64_t{0x3ff0000000000000u}) == 1.0 &&
              bit_copy<std::uint32_t>(0.5f) == 0x3f000000u);

// ---------------------------------------------------------------------------
// Console.

// Posts a class's fixed sentence as an error line, with no object. The
// host's console functions take a printf format, so the sentence goes in as
// an argument and any "%" in it is printed as it stands.
inline void report(const char* sentence) { object_error(nullptr, "%s", sentence); }

// Posts a plain console line, with no object.
inline void announce(const char* sentence) { object_post(nullptr, "%s", sentence); }

// The range of a parameter, both bounds accepted, and the fixed sentence that
// reports a value outside it (none for a parameter that clamps silently).
struct Range {
    double lower, upper;
    const char* sentence;
};

// The range test every setter uses: two strict comparisons, so both bounds are
// accepted. A value that is not a number is treated as out of range: setters
// never store one. On rejection the sentence is posted, if there is one.
inline bool accept(double v, const Range& r) {
    if (v > r.upper || v < r.lower || std::isnan(v)) {
        if (r.sentence) report(r.sentence);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Assist labels.

// The labels of one side of a class, left to right. A side with a single label
// gives it for every position; a side with several gives each for its own
// position and nothing elsewhere.
struct Labels {
    std::initializer_list<const char*> text;
};

inline void assist(long kind, long index, char* destination, Labels inlets, Labels outlets) {
    const auto& side = (kind == ASSIST_OUTLET) ? outlets.text : inlets.text;
    const char* label = nullptr;
    if (side.size() == 1)
        label = *side.begin();
    else if (index >= 0 && static_cast<std::size_t>(index) < side.size())
        label = side.begin()[index];
    if (!label || !destination) return;
    std::strncpy(destination, label, ASSIST_MAX_STRING_LEN - 1);
    destination[ASSIST_MAX_STRING_LEN - 1] = '\0';
}

// ---------------------------------------------------------------------------
// Installing perform routines and reading the older chain's argument array.

// The older chain's argument array of a class with Ins signal inlets and Outs
// signal outlets: record, input vectors, output vectors, block length.
template <class Record, int Ins, int Outs>
struct Arguments {
    static constexpr int count = 1 + Ins + Outs + 1;
    Record* x;
    double* in[Ins];
    double* out[Outs];
    std::int32_t n;  // the low 32 bits of the block length, signed
    t_int* next;  // the position after the last argument
};

template <class Record, int Ins, int Outs>
inline Arguments<Record, Ins, Outs> unpack(t_int* w) {
    Arguments<Record, Ins, Outs> a{};
    a.x = reinterpret_cast<Record*>(w[1]);
    for (int i = 0; i < Ins; ++i) a.in[i] = reinterpret_cast<double*>(w[2 + i]);
    for (int i = 0; i < Outs; ++i) a.out[i] = reinterpret_cast<double*>(w[2 + Ins + i]);
    a.n = static_cast<std::int32_t>(static_cast<std::uint32_t>(w[2 + Ins + Outs]));
    a.next = w + a.count + 1;
    return a;
}

// Adds an older-chain routine with the record, the vectors of the Ins inlet
// signals and the Outs outlet signals, and the first signal's block length.
template <int Ins, int Outs, class Record, std::size_t... I>
inline void install_older(t_perfroutine f, Record* x, t_signal** sp, std::index_sequence<I...>) {
    dsp_add(f, 1 + Ins + Outs + 1, x, sp[I]->s_vec..., static_cast<t_int>(sp[0]->s_n));
}

template <int Ins, int Outs, class Record>
inline void install_older(t_perfroutine f, Record* x, t_signal** sp) {
    install_older<Ins, Outs>(f, x, sp, std::make_index_sequence<Ins + Outs>{});
}

template <class Record>
inline void install_64(t_perfroutine64 f, Record* x, t_object* dsp64) {
    dsp_add64(dsp64, reinterpret_cast<t_object*>(x), f, 0, nullptr);
}

// ---------------------------------------------------------------------------
// Registration.

// Handlers take their own record type; the host calls them through the
// generic types it declares.
// (The cast goes through void (*)(), the function type that stands for any.)
template <class F>
inline method as_method(F f) {
    return reinterpret_cast<method>(reinterpret_cast<void (*)()>(f));
}

template <class F>
inline t_perfroutine64 as_perform64(F f) {
    return reinterpret_cast<t_perfroutine64>(reinterpret_cast<void (*)()>(f));
}

struct Message {
    const char* name;
    method handler;
};

// What ext_main registers: the class and its handlers. Parameter messages
// with handlers of their own (test classes) are registered in the order
// given, each taking one double; a plusfx class gives parameter rows instead
// (register_class<rows>, below).
struct ClassDescription {
    const char* name;
    method create;
    method destroy;  // the class's free routine, or z_dsp_free
    long size;
    method dsp;
    method dsp64;
    method assist;
    method clear;
    method number;  // "float"
    std::initializer_list<Message> parameters = {};
};

// Registers the class in the fixed order and returns its handle; the
// parameter messages of `rows` (a class's parameter rows, below) follow those
// of the description.
inline t_class* register_class(const ClassDescription& d, std::span<const Message> rows = {}) {
    t_class* c = class_new(d.name, d.create, d.destroy, d.size, nullptr, A_NOTHING);
    class_addmethod(c, d.dsp, "dsp", A_CANT, A_NOTHING);
    class_addmethod(c, d.dsp64, "dsp64", A_CANT, A_NOTHING);
    class_addmethod(c, d.assist, "assist", A_CANT, A_NOTHING);
    class_addmethod(c, d.clear, "clear", A_NOTHING);
    class_addmethod(c, d.number, "float", A_FLOAT, A_NOTHING);
    for (const Message& m : d.parameters) class_addmethod(c, m.handler, m.name, A_FLOAT, A_NOTHING);
    for (const Message& m : rows) class_addmethod(c, m.handler, m.name, A_FLOAT, A_NOTHING);
    class_dspinit(c);
    class_register(gensym("box"), c);
    return c;
}

// Takes a buffer of the given size from the host's allocator.
template <class T>
inline T* allocate(std::int64_t count) {
    return reinterpret_cast<T*>(sysmem_newptr(static_cast<long>(count * sizeof(T))));
}

// Gives a buffer back to the host, if it is held, and forgets it.
template <class T>
inline void release(T*& block) {
    if (block) {
        sysmem_freeptr(block);
        block = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Which chain a perform routine serves.

// The host's two DSP chains: the 64-bit chain ("dsp64", perform64) and the
// older chain ("dsp", perform with an argument array). The stand-in host has
// an enum of its own for the same two (standin::Chain): this one lives in
// every bundle with internal linkage, beside the rest of the skeleton, and
// the host and its programs must not take the skeleton in to share it.
enum class Chain { bits64, older };

// The precision in which a chain's samples are taken where a class narrows
// them: double in the 64-bit chain, single in the older chain.
template <Chain C>
using ChainSample = std::conditional_t<C == Chain::older, float, double>;

// ---------------------------------------------------------------------------
// Parameter rows.

// A level in decibels as the linear factor it stands for, 10^(dB / 20), the
// product and the power in double.
inline double decibels_to_linear(double dB) { return std::pow(10.0, dB * 0.05); }

//
// A class describes each parameter message in one row: the message name, its
// range with the sentence that reports a value outside it, what a rejected
// value does, the handler, and how hosts show it (its Face, above). register_class<rows> registers,
// for each row, a receiver that runs the range test and the row's policy before the handler, so a
// handler sees only what its row lets through, and a search for a message name leads to one row and
// one function.

// What a value outside the range, or one that is not a number, does after the
// row's sentence (if it has one) is posted.
enum class Rejected {
    ignored,  // nothing changes; the handler is not called
    clamped,  // the handler gets the nearer bound; for a value that is not a
              // number it gets no value, and says itself what that does
    kept,  // the handler gets no value: the stored value stays, and the
           // handler recomputes what derives from it
};

// The value the handler of a clamped or kept row receives: the accepted or
// clamped number, or none.
using Offered = std::optional<double>;

// Called only for a row whose handler does not suit its policy: it is not
// constexpr, so such a row does not compile.
inline void handler_does_not_suit_policy() {}

// How hosts and documents show a parameter to the person using it. The class
// states it beside the range, so that every plugin, help patch, page and
// command option takes it from here and none keeps a copy.
enum class Unit { none, dB, ms, percent, octaves, bits };

enum class Kind {
    number,  // any value in the range
    integer,  // whole numbers: the class drops a fraction
    toggle,  // 0 or 1
    choice,  // whole numbers, each with a name
};

// A value with its name: the pitch ratios, the matrix directions.
struct Named {
    double value;
    const char* name;
};

struct Face {
    const char* symbol;  // the name outside a patch: plugin parameter, --set name
    const char* label;  // the words a musician reads: "Soft knee"
    Unit unit = Unit::none;
    double initial = 0;  // the value the class starts at, in message units
    Kind kind = Kind::number;
    bool logarithmic = false;  // the range spans decades: shown on a log taper
    bool rebuilds = false;  // the handler rebuilds a table: hosts send it off the audio thread
    // The class starts below the range, in a state no value reproduces (a
    // harmonic that is off); hosts start the control at `initial`, its lowest.
    bool startsBelow = false;
    std::span<const Named> named = {};
};

// Called only for a face whose facts do not fit its range: it is not
// constexpr, so such a row does not compile.
inline void face_does_not_fit_range() {}

consteval void check_face(const Range& r, const Face& f) {
    if (!f.symbol || !f.label) face_does_not_fit_range();
    if (f.initial < r.lower || f.initial > r.upper) face_does_not_fit_range();
    if (f.startsBelow && f.initial != r.lower) face_does_not_fit_range();
    if ((f.kind == Kind::choice) != !f.named.empty() && f.kind != Kind::toggle)
        face_does_not_fit_range();
    if (f.kind == Kind::toggle && (r.lower != 0 || r.upper != 1)) face_does_not_fit_range();
    if (f.logarithmic && r.lower <= 0) face_does_not_fit_range();
    double next = r.lower;
    for (const Named& n : f.named) {  // every whole value of the range, in order, named
        if (n.value != next || !n.name) face_does_not_fit_range();
        next += 1;
    }
    if (!f.named.empty() && next - 1 != r.upper) face_does_not_fit_range();
}

// What hosts and documents say of a class as a whole. Each plugin format
// maps the category to its own word (LV2 CompressorPlugin, VST3 Fx|Dynamics,
// CLAP compressor).
enum class Category { delay, compressor, waveshaper, distortion, spatial };

struct About {
    const char* summary;  // one sentence: what the class does
    Category category;
    // Samples from an input to the output it makes, for hosts that align
    // tracks: 0, or the length of the block a class works on.
    long latency = 0;
    bool clearTrigger = false;  // hosts offer "clear" as a control: it empties a buffer users hear
    // Its signal inlets and outlets, one of each per channel: 1, or 2 (left
    // and right, which plugin hosts pair into one stereo stream).
    int channels = 1;
    // The picture of `plusfx plot` that shows what the class does best, by
    // its kind's name ("curve"); none: the spectrum of a tone through it.
    const char* picture = nullptr;
};

template <class R>
struct Parameter {
    using Record = R;
    const char* name;
    Range range;
    Rejected rejected;
    void (*take)(Record*, double);  // an ignored row's handler: accepted numbers only
    void (*offer)(Record*, Offered);  // a clamped or kept row's handler
    Face face;

    consteval Parameter(const char* n, Range r, Rejected p, void (*handler)(Record*, double),
                        Face f)
        : name(n), range(r), rejected(p), take(handler), offer(nullptr), face(f) {
        if (p != Rejected::ignored) handler_does_not_suit_policy();  // it takes an Offered
        check_face(r, f);
    }
    consteval Parameter(const char* n, Range r, Rejected p, void (*handler)(Record*, Offered),
                        Face f)
        : name(n), range(r), rejected(p), take(nullptr), offer(handler), face(f) {
        if (p == Rejected::ignored) handler_does_not_suit_policy();  // it takes a double
        check_face(r, f);
    }
};

// The receiver registered for row K of `rows`.
template <const auto& rows, std::size_t K>
void receive(typename std::remove_cvref_t<decltype(rows[K])>::Record* x, double v) {
    constexpr auto& row = rows[K];
    const bool accepted = accept(v, row.range);  // posts the sentence on rejection
    if constexpr (row.rejected == Rejected::ignored) {
        if (accepted) row.take(x, v);
    } else if constexpr (row.rejected == Rejected::clamped) {
        if (accepted)
            row.offer(x, v);
        else if (std::isnan(v))
            row.offer(x, std::nullopt);
        else
            row.offer(x, v > row.range.upper ? row.range.upper : row.range.lower);
    } else {
        row.offer(x, accepted ? Offered{v} : std::nullopt);
    }
}

template <const auto& rows, std::size_t... K>
std::array<Message, sizeof...(K)> parameter_messages(std::index_sequence<K...>) {
    return {Message{rows[K].name, as_method(receive<rows, K>)}...};
}

// Registers a class whose parameter messages are `rows`, in their order.
template <const auto& rows>
inline t_class* register_class(const ClassDescription& d) {
    const auto messages = parameter_messages<rows>(std::make_index_sequence<rows.size()>{});
    return register_class(d, messages);
}

}  // namespace
}  // namespace plusfx
