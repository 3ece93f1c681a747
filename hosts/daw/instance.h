// What the VST3 and CLAP plugins share: one instance of the plugin's class
// (two records for a mono class on a stereo bus, one per channel), its
// parameters in the class's rows, and the block loop that delivers timed
// parameter changes at their sample offsets. Each format's side
// (hosts/vst3/, hosts/clap/) only translates its own calls into these.
//
// Threads: create, destroy, prepare and the state run on the host's main
// thread; begin, render and deliver on its audio thread; queue may be called from
// any thread and hands a value to the next process call.
#pragma once

#include "bridge.h"
#include "class_rows.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace plusfx::daw {

using embedded::ClassEntry;
using embedded::InstalledRoutine;
using embedded::MethodEntry;

// The most parameters a class has, plus the "clear" trigger.
inline constexpr std::size_t maxParameters = 9;

// The class this binary carries, registered the first time it is asked for,
// with its rows; nullptr when the class has no rows (a build fault).
struct Carried {
    const ClassEntry* entry;
    const class_rows::Class* rows;
    std::size_t parameters;  // the rows, and the "clear" trigger where the class offers it
    bool stereo;  // the class itself takes two channels (its About says so)
};
const Carried* carried();

// The parameter index of the "clear" trigger (after the rows), when offered.
inline std::size_t clearIndex(const Carried& c) { return c.rows->rows.size(); }

// What a host shows of a parameter: a row's facts, or the "clear" trigger's
// (a stepped 0/1 button, pressed at 1).
struct Facts {
    const char* symbol;
    const char* label;
    double lower, upper, initial;
    bool stepped;  // integer, toggle and choice: whole values only
    bool logarithmic;
    class_rows::Unit unit;
    std::span<const class_rows::Named> named;
};
Facts factsOf(const Carried& c, std::size_t parameter);

// A value as text ("-3 dB", a named value's name), and text read back as a
// value (a name, or a number with or without its unit); false when the text
// is neither.
void valueText(const Facts& f, double v, char* out, std::size_t size);
bool textValue(const Facts& f, const char* text, double& v);

// A parameter's value as the class may take it: inside the row's range; a
// value that is not a number gives nothing (the old value stays).
bool acceptable(const class_rows::Row& row, double v, double& out);

// One class record, as the embedded host operations keep it.
using Channel = embedded::Guest;

struct Instance;

// One run of at most maxBlock frames from `at` through every record: the
// conversions and the routines for the instance's channels, in the
// processor's widest vectors.
using Block = void (*)(Instance& p, const float* const* ins, float* const* outs, std::size_t at,
                       long n);

struct Instance {
    const Carried* c = nullptr;
    int channels = 0;  // the records: 1, or 2 for a mono class on a stereo bus
    std::array<Channel, 2> records{};
    std::array<const MethodEntry*, maxParameters> setters{};
    const MethodEntry* clear = nullptr;
    const MethodEntry* dsp64 = nullptr;
    double rate = 0;
    long maxBlock = 0;

    // Each parameter's value in message units, written by the thread that
    // sends it to the class, read by any (state, the host's display).
    std::array<std::atomic<double>, maxParameters> values{};
    // Values handed over by queue for the next process call: NaN bits mean none.
    std::array<std::atomic<std::uint64_t>, maxParameters> queued{};
    std::atomic<bool> anyQueued{false};

    // The class's double vectors: the outputs, then the inputs, per channel.
    double* scratch = nullptr;
    std::array<double*, 2> ins{}, outs{};
    Block block = nullptr;  // chosen once the vectors are made; until then, silence
};

// A new instance with `channels` audio channels (the class's own count, or 1
// or 2 for a mono class), at the defaults; nullptr when the class cannot be
// made, with its console lines written to the log.
Instance* create(int channels);
void destroy(Instance* p);

// Builds the chains at a rate and block length, and sends every parameter's
// value again; false for a rate the classes do not run at, which writes one
// log line, or without memory for the vectors.
bool prepare(Instance& p, double rate, long maxBlock);

// A block's audio is run in spans between the sample offsets of its
// parameter changes: begin first (it takes what queue handed over), then
// render each span and deliver the changes at its end, in order. ins/outs
// hold one pointer per channel of the bus (two for a stereo class).
// Both inline: a short block pays for no call beyond its run's. begin takes
// what queue handed over (takeQueued); render hands a span of at most
// maxBlock frames to the block function, and anything else (no frames, a
// longer span, an instance never prepared) to renderSpans.
void takeQueued(Instance& p);
void renderSpans(Instance& p, const float* const* ins, float* const* outs, std::size_t from,
                 std::size_t to);

inline void begin(Instance& p) {
    if (p.anyQueued.load(std::memory_order_acquire)) takeQueued(p);
}

inline void render(Instance& p, const float* const* ins, float* const* outs, std::size_t from,
                   std::size_t to) {
    if (p.block && from < to && to - from <= static_cast<std::size_t>(p.maxBlock)) [[likely]]
        p.block(p, ins, outs, from, static_cast<long>(to - from));
    else
        renderSpans(p, ins, outs, from, to);
}

// Every record cleared, its chain built again and every value sent again:
// the plugin starts from silence, as when it was made (main thread, while
// nothing processes).
void reset(Instance& p);

// Sends one parameter's value to the class now (the audio thread's, or the
// main thread's while nothing processes).
void deliver(Instance& p, std::size_t parameter, double value);

// Hands a value to the next process call (any thread).
void queue(Instance& p, std::size_t parameter, double value);

// The state: every row's value by symbol, one "symbol value" line each.
std::string saveState(const Instance& p);
// Reads a state back (unknown symbols and bad values skipped, at most
// maxState bytes); the values reach the class through queue, or at once when
// `now`. False when the text is not a state of this class.
inline constexpr std::size_t maxState = 4096;
bool loadState(Instance& p, std::string_view text, bool now);

// The values a state gives, by parameter (NaN where it gives none); false
// when the text is not a state of this class.
using Values = std::array<double, maxParameters>;
bool readState(const Carried& c, std::string_view text, Values& out);

// Where console lines go: set by the format's side, called only on the
// thread that creates, prepares or destroys an instance.
extern void (*logLine)(bool error, const char* text);

}  // namespace plusfx::daw
