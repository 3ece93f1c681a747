// The instance the VST3 and CLAP sides drive (instance.h), and this bundle's
// side of the internal interface (bridge.h) that the embedded host operations
// call: a plugin binary carries one class, registered once; its records are
// guests that the shared creation and building context (guest.cpp) fills in.

#include "instance.h"

#include "../rates.h"
#include "samples.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace plusfx::daw {

void (*logLine)(bool error, const char* text) = nullptr;

namespace {

const ClassEntry* registered = nullptr;

// Console lines reach the log only from the thread that holds the voice: one
// creating, preparing or destroying an instance. The audio thread never
// holds it, so a setter's line there is dropped after one atomic load.
std::mutex voiceLock;
std::atomic<std::thread::id> speaker{};

template <class F>
void speaking(F&& f) {
    std::lock_guard<std::mutex> hold(voiceLock);
    speaker.store(std::this_thread::get_id(), std::memory_order_release);
    f();
    speaker.store(std::thread::id{}, std::memory_order_release);
}

constexpr std::uint64_t noValue = 0x7ff8dead00000000u;  // a NaN: nothing queued

using embedded::call;

void build(Instance& p, Channel& ch) { embedded::build(ch, *p.dsp64, p.rate, p.maxBlock, ch.live); }

// Every row's value sent again: after a build or a "clear", since some
// classes return to their defaults there.
void sendAll(Instance& p, Channel& ch) {
    for (std::size_t k = 0; k < p.c->rows->rows.size(); ++k)
        call(ch, *p.setters[k], p.values[k].load(std::memory_order_relaxed));
}

// "clear" on every record, the chain built again (a class may give up the
// host's rate in its clear) and every value sent again.
void clearAll(Instance& p) {
    for (int k = 0; k < p.channels; ++k) {
        Channel& ch = p.records[k];
        call(ch, *p.clear);
        build(p, ch);
        sendAll(p, ch);
    }
}

// Looks up the handlers for the rows; false when the class lacks one or asked
// for other signal inlets and outlets than the bus gives it.
bool bind(Instance& p) {
    const ClassEntry& e = *p.c->entry;
    p.clear = e.find("clear");
    p.dsp64 = e.find("dsp64");
    if (!p.clear || !p.dsp64 || !p.dsp64->hostOnly) return false;
    const auto rows = p.c->rows->rows;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const MethodEntry* m = e.find(rows[k].message);
        if (!m || m->hostOnly || m->numbers != 1) return false;
        p.setters[k] = m;
    }
    const int perRecord = p.c->stereo ? 2 : 1;
    for (int k = 0; k < p.channels; ++k)
        if (p.records[k].signalIns != perRecord || p.records[k].signalOuts != perRecord)
            return false;
    return true;
}

// One record's routine on its vectors, when it is in the chain.
[[gnu::always_inline]] inline void runRecord(const Channel& ch, double** ins, double** outs,
                                             long channels, long n) {
    if (ch.live.routine) ch.live.run(nullptr, ins, channels, outs, channels, n);
}

// A run of Audio channels (1 or 2) through one record that takes them all
// (Shared) or a record per channel: the channels widened in one loop, the
// routines, then the results rounded back in one loop. The host's outputs
// may be its inputs: every input is read before any output is written.
template <int Audio, bool Shared>
[[gnu::always_inline]] inline void convertAndRun(Instance& p, const float* const* ins,
                                                 float* const* outs, std::size_t at, long n) {
    namespace loops = embedded::loops;
    const auto length = static_cast<std::size_t>(n);
    if (Audio == 2)
        loops::widen(ins[0] + at, ins[1] + at, p.ins[0], p.ins[1], length);
    else
        loops::widen(ins[0] + at, p.ins[0], length);
    if (Shared)
        runRecord(p.records[0], p.ins.data(), p.outs.data(), Audio, n);
    else
        for (int k = 0; k < Audio; ++k) runRecord(p.records[k], &p.ins[k], &p.outs[k], 1, n);
    if (Audio == 2)
        loops::narrow(p.outs[0], p.outs[1], outs[0] + at, outs[1] + at, length);
    else
        loops::narrow(p.outs[0], outs[0] + at, length);
}

template <int Audio, bool Shared>
Block blockFor() {
    constexpr auto f =
        [](Instance& p, const float* const* ins, float* const* outs, std::size_t at, long n)
            PLUSFX_INLINE { convertAndRun<Audio, Shared>(p, ins, outs, at, n); };
    return plusfx::widest_function<decltype(f), Instance&, const float* const*, float* const*,
                                   std::size_t, long>();
}

// The stereo class's one record, or one record of a mono class per channel.
Block chooseBlock(const Instance& p) {
    if (p.c->stereo) return blockFor<2, true>();
    return p.channels == 2 ? blockFor<2, false>() : blockFor<1, false>();
}

}  // namespace

void takeQueued(Instance& p) {
    p.anyQueued.store(false, std::memory_order_relaxed);
    for (std::size_t k = 0; k < p.c->parameters; ++k) {
        const std::uint64_t bits = p.queued[k].exchange(noValue, std::memory_order_relaxed);
        if (bits != noValue) deliver(p, k, std::bit_cast<double>(bits));
    }
}

const Carried* carried() {
    static const Carried c = [] {
        ext_main(nullptr);
        const class_rows::Class* rows =
            registered ? class_rows::classOf(registered->name) : nullptr;
        if (!rows) return Carried{nullptr, nullptr, 0, false};
        const bool stereo = rows->about.channels == 2;
        return Carried{registered, rows, rows->rows.size() + (rows->about.clearTrigger ? 1u : 0u),
                       stereo};
    }();
    return c.rows ? &c : nullptr;
}

Facts factsOf(const Carried& c, std::size_t parameter) {
    if (parameter >= c.rows->rows.size())
        return {"clear", "Clear", 0, 1, 0, true, false, class_rows::Unit::none, {}};
    const class_rows::Row& r = c.rows->rows[parameter];
    return {r.symbol,      r.label, r.lower, r.upper, r.initial, r.kind != class_rows::Kind::number,
            r.logarithmic, r.unit,  r.named};
}

void valueText(const Facts& f, double v, char* out, std::size_t size) {
    if (size == 0) return;
    for (const class_rows::Named& n : f.named)
        if (n.value == v) {
            std::snprintf(out, size, "%s", n.name);
            return;
        }
    const char* unit = class_rows::unitText(f.unit);
    std::snprintf(out, size, "%.*g%s%s", f.stepped ? 10 : 4, v, *unit ? " " : "", unit);
}

bool textValue(const Facts& f, const char* text, double& v) {
    for (const class_rows::Named& n : f.named)
        if (std::strcmp(n.name, text) == 0) {
            v = n.value;
            return true;
        }
    char* end = nullptr;
    const double d = std::strtod(text, &end);
    if (end == text || std::isnan(d)) return false;
    while (*end == ' ') ++end;
    if (*end && std::strcmp(end, class_rows::unitText(f.unit)) != 0) return false;
    v = d;
    return true;
}

bool acceptable(const class_rows::Row& row, double v, double& out) {
    if (std::isnan(v)) return false;
    v = std::clamp(v, row.lower, row.upper);
    if (row.kind != class_rows::Kind::number) v = std::round(v);
    out = v;
    return true;
}

Instance* create(int channels) {
    const Carried* c = carried();
    if (!c || channels < 1 || channels > 2 || (c->stereo && channels != 2)) return nullptr;
    auto* p = new (std::nothrow) Instance;
    if (!p) return nullptr;
    p->c = c;
    p->channels = c->stereo ? 1 : channels;
    const auto rows = c->rows->rows;
    for (std::size_t k = 0; k < maxParameters; ++k) {
        p->values[k].store(k < rows.size() ? rows[k].initial : 0.0, std::memory_order_relaxed);
        p->queued[k].store(noValue, std::memory_order_relaxed);
    }
    bool made = true;
    speaking([&] {
        for (int k = 0; k < p->channels && made; ++k) {
            p->records[k].entry = c->entry;
            made = embedded::create(p->records[k]);
        }
    });
    if (!made || !bind(*p)) {
        destroy(p);
        return nullptr;
    }
    return p;
}

void destroy(Instance* p) {
    if (!p) return;
    speaking([p] {
        for (Channel& ch : p->records)
            if (ch.record) p->c->entry->release(ch.record);
    });
    delete[] p->scratch;
    delete p;
}

bool prepare(Instance& p, double rate, long maxBlock) {
    if (!rates::accepted(rate)) {
        if (logLine) {
            const std::string line = p.c->entry->name + ": " + rates::refusal(rate).text;
            logLine(true, line.c_str());
        }
        return false;
    }
    maxBlock = std::clamp(maxBlock, 1l, 1l << 20);
    if (maxBlock != p.maxBlock) {
        const int audio = p.c->stereo ? 2 : p.channels;
        auto* scratch = new (std::nothrow) double[2 * audio * maxBlock]();
        if (!scratch) return false;
        delete[] p.scratch;
        p.scratch = scratch;
        p.maxBlock = maxBlock;
        for (int k = 0; k < audio; ++k) {  // the outputs first, as on the LV2 side
            p.outs[k] = scratch + k * maxBlock;
            p.ins[k] = scratch + (audio + k) * maxBlock;
        }
        p.block = chooseBlock(p);
    }
    p.rate = rate;
    speaking([&p] {
        for (int k = 0; k < p.channels; ++k) {
            build(p, p.records[k]);
            sendAll(p, p.records[k]);
        }
    });
    takeQueued(p);
    return true;
}

void reset(Instance& p) {
    if (p.rate > 0) speaking([&p] { clearAll(p); });
}

void deliver(Instance& p, std::size_t parameter, double value) {
    const auto rows = p.c->rows->rows;
    if (parameter >= p.c->parameters) return;
    if (parameter == rows.size()) {
        // The trigger clears on a rising edge, a press of its button.
        const bool pressed = value >= 0.5;
        const bool was = p.values[parameter].load(std::memory_order_relaxed) >= 0.5;
        p.values[parameter].store(pressed ? 1.0 : 0.0, std::memory_order_relaxed);
        if (pressed && !was && p.rate > 0) clearAll(p);
        return;
    }
    double v;
    if (!acceptable(rows[parameter], value, v)) return;
    p.values[parameter].store(v, std::memory_order_relaxed);
    for (int k = 0; k < p.channels; ++k) call(p.records[k], *p.setters[parameter], v);
}

void queue(Instance& p, std::size_t parameter, double value) {
    if (parameter >= p.c->parameters || std::isnan(value)) return;
    p.queued[parameter].store(std::bit_cast<std::uint64_t>(value), std::memory_order_relaxed);
    p.anyQueued.store(true, std::memory_order_release);
}

void renderSpans(Instance& p, const float* const* ins, float* const* outs, std::size_t from,
                 std::size_t to) {
    if (!p.block) {  // never prepared: silence
        const int audio = p.c->stereo ? 2 : p.channels;
        for (int k = 0; k < audio; ++k) std::fill(outs[k] + from, outs[k] + to, 0.0f);
        return;
    }
    while (from < to) {
        const long n = static_cast<long>(std::min<std::size_t>(to - from, p.maxBlock));
        p.block(p, ins, outs, from, n);
        from += static_cast<std::size_t>(n);
    }
}

// A state: the class's name on the first line, then per row its symbol's
// length, the symbol and the value's 8 bytes, least significant first.
std::string saveState(const Instance& p) {
    std::string out = "plusfx " + p.c->entry->name + "\n";
    for (std::size_t k = 0; k < p.c->rows->rows.size(); ++k) {
        const std::string_view symbol = p.c->rows->rows[k].symbol;
        out += static_cast<char>(symbol.size());
        out += symbol;
        auto bits = std::bit_cast<std::uint64_t>(p.values[k].load(std::memory_order_relaxed));
        for (int b = 0; b < 8; ++b, bits >>= 8) out += static_cast<char>(bits & 0xff);
    }
    return out;
}

bool readState(const Carried& c, std::string_view text, Values& out) {
    out.fill(NAN);
    const std::string head = "plusfx " + c.entry->name + "\n";
    if (text.size() > maxState || !text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    const auto rows = c.rows->rows;
    while (!text.empty()) {
        const std::size_t length = static_cast<unsigned char>(text[0]);
        if (text.size() < 1 + length + 8) return false;
        const std::string_view symbol = text.substr(1, length);
        std::uint64_t bits = 0;
        for (int b = 7; b >= 0; --b)
            bits = bits << 8 | static_cast<unsigned char>(text[1 + length + b]);
        text.remove_prefix(1 + length + 8);
        for (std::size_t k = 0; k < rows.size(); ++k)
            if (symbol == rows[k].symbol) out[k] = std::bit_cast<double>(bits);
    }
    return true;
}

bool loadState(Instance& p, std::string_view text, bool now) {
    Values values;
    if (!readState(*p.c, text, values)) return false;
    for (std::size_t k = 0; k < p.c->rows->rows.size(); ++k) {
        if (std::isnan(values[k])) continue;
        if (now)
            deliver(p, k, values[k]);
        else
            queue(p, k, values[k]);
    }
    return true;
}

}  // namespace plusfx::daw

// ---------------------------------------------------------------------------
// The internal interface, for the host operations.

namespace plusfx::embedded {

void declare(const ClassEntry& c) {
    if (!daw::registered) daw::registered = &c;
}

void print(bool error, const char* text) {
    if (daw::speaker.load(std::memory_order_acquire) != std::this_thread::get_id()) return;
    if (daw::logLine) daw::logLine(error, text);
}

}  // namespace plusfx::embedded
