// The WebAssembly side of the plusfx classes: every class, the embedded host
// operations they call (hosts/embedded/host_ops.cpp, shared with Pd and LV2)
// and this file are linked into one module, which JavaScript drives through
// the plain C functions at the end (web/plusfx.js wraps them).
//
// Each class's ext_main is compiled under a name of its own
// (plusfx_ext_main_WORD, see hosts/web/CMakeLists.txt), so that the five
// classes register side by side when the module starts. An instance is a
// slot in a fixed table; its vectors are made when its chain is built, so
// that processing a block allocates nothing. Console lines wait in a fixed
// table until JavaScript takes them.

#include "bridge.h"

#include "../rates.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#define PLUSFX_CLASS(word) extern "C" void plusfx_ext_main_##word(void*);
PLUSFX_WEB_CLASSES
#undef PLUSFX_CLASS

namespace {

using plusfx::embedded::ClassEntry;
using plusfx::embedded::Guest;
using plusfx::embedded::MethodEntry;

constexpr int maxClasses = 8;
constexpr int maxInstances = 32;
constexpr int maxSignals = 2;
constexpr long largestBlock = 1 << 16;

std::array<const ClassEntry*, maxClasses> classes{};
int classCount = 0;

// An instance: the guest (its inlets, signal counts and installed routine)
// and the vectors its chain was built for.
struct Instance : Guest {
    Instance() { signalLimit = maxSignals; }
    long maxBlock = 0;
    std::vector<double> vectors;  // the inputs, then the outputs, maxBlock each
    std::array<double*, maxSignals> ins{}, outs{};
};

std::array<Instance, maxInstances> instances;

// Console lines since JavaScript last took them; a line that finds the table
// full is counted, not kept.
struct Line {
    bool error;
    char text[1024];
};
std::array<Line, 64> lines;
int lineCount = 0, linesLost = 0;

// Text that JavaScript writes for a call that takes a name.
char text[256];

Instance* at(int id) {
    if (id < 0 || id >= maxInstances || !instances[id].record) return nullptr;
    return &instances[id];
}

const ClassEntry* classNamed(const char* name) {
    for (int k = 0; k < classCount; ++k)
        if (classes[k]->name == name) return classes[k];
    return nullptr;
}

}  // namespace

namespace plusfx::embedded {

void declare(const ClassEntry& c) {
    if (classCount < maxClasses) classes[classCount++] = &c;
}

void print(bool error, const char* line) {
    if (lineCount == static_cast<int>(lines.size())) {
        ++linesLost;
        return;
    }
    Line& l = lines[lineCount++];
    l.error = error;
    std::strncpy(l.text, line, sizeof l.text - 1);
    l.text[sizeof l.text - 1] = '\0';
}

}  // namespace plusfx::embedded

// ---------------------------------------------------------------------------
// What JavaScript calls. Names are plain C; an id is an instance's slot, and
// every call given an id that holds no instance does nothing.

extern "C" {

// Registers every class, once.
void plusfx_start() {
    static bool started = false;
    if (started) return;
    started = true;
#define PLUSFX_CLASS(word) plusfx_ext_main_##word(nullptr);
    PLUSFX_WEB_CLASSES
#undef PLUSFX_CLASS
}

char* plusfx_text() { return text; }

// Copies a class's name into the text buffer; false past the last class.
bool plusfx_class_name(int k) {
    if (k < 0 || k >= classCount) return false;
    std::strncpy(text, classes[k]->name.c_str(), sizeof text - 1);
    text[sizeof text - 1] = '\0';
    return true;
}

// A new instance of the class named in the text buffer: its id, or -1 when
// the class is unknown, every slot is taken or the class made no record.
int plusfx_create() {
    const ClassEntry* c = classNamed(text);
    if (!c) return -1;
    for (int id = 0; id < maxInstances; ++id) {
        Instance& p = instances[id];
        if (p.record) continue;
        p = Instance{};
        p.entry = c;
        return plusfx::embedded::create(p) ? id : -1;
    }
    return -1;
}

void plusfx_free(int id) {
    if (Instance* p = at(id)) {
        p->entry->release(p->record);  // the class's free, the chain left, the record forgotten
        *p = Instance{};
    }
}

int plusfx_signal_inlets(int id) { return at(id) ? at(id)->signalIns : 0; }
int plusfx_signal_outlets(int id) { return at(id) ? at(id)->signalOuts : 0; }
int plusfx_inlets(int id) { return at(id) ? static_cast<int>(at(id)->layout.size()) : 0; }

// The message named in the text buffer, with a number when `numbers` is 1:
// 1 when the class took it, 0 when it has no such message for a patch.
int plusfx_message(int id, int numbers, double value) {
    Instance* p = at(id);
    const MethodEntry* m = p ? p->entry->find(text) : nullptr;
    if (!m || m->hostOnly || m->numbers != numbers) return 0;
    p->inlet = 0;
    if (numbers == 1)
        call(*p, *m, value);
    else
        call(*p, *m);
    return 1;
}

// A number into an inlet (0 = leftmost), as the class's "ftN" or, in a
// signal inlet, its "float": 1 when the class took it.
int plusfx_number(int id, int inlet, double value) {
    Instance* p = at(id);
    if (!p || inlet < 0 || inlet >= static_cast<int>(p->layout.size())) return 0;
    char name[16] = "float";
    if (const int n = p->layout[static_cast<std::size_t>(inlet)]; n > 0)
        std::snprintf(name, sizeof name, "ft%d", n);
    const MethodEntry* m = p->entry->find(name);
    if (!m || m->numbers != 1) return 0;
    p->inlet = inlet;
    call(*p, *m, value);
    p->inlet = 0;
    return 1;
}

// Builds the instance's 64-bit chain at the rate given, for blocks of at most
// maxBlock samples: 1 when the class installed its routine. At a rate no
// class runs at, nothing is installed and a console line says why.
int plusfx_dsp(int id, double rate, int maxBlock) {
    Instance* p = at(id);
    const MethodEntry* dsp64 = p ? p->entry->find("dsp64") : nullptr;
    if (!dsp64 || maxBlock < 1 || maxBlock > largestBlock) return 0;
    p->live = {};
    if (!plusfx::rates::accepted(rate)) {
        char why[200];
        std::snprintf(why, sizeof why, "%s: %s", p->entry->name.c_str(),
                      plusfx::rates::refusal(rate).text);
        plusfx::embedded::print(true, why);
        return 0;
    }
    p->maxBlock = maxBlock;
    p->vectors.assign(static_cast<std::size_t>((p->signalIns + p->signalOuts) * maxBlock), 0.0);
    for (int k = 0; k < p->signalIns; ++k) p->ins[k] = p->vectors.data() + k * maxBlock;
    for (int k = 0; k < p->signalOuts; ++k)
        p->outs[k] = p->vectors.data() + (p->signalIns + k) * maxBlock;
    plusfx::embedded::build(*p, *dsp64, rate, maxBlock, p->live);
    return p->live.routine ? 1 : 0;
}

// The instance's sample vectors: JavaScript writes the inputs before
// plusfx_perform and reads the outputs after it.
double* plusfx_input(int id, int k) {
    return at(id) && k >= 0 && k < at(id)->signalIns ? at(id)->ins[k] : nullptr;
}
double* plusfx_output(int id, int k) {
    return at(id) && k >= 0 && k < at(id)->signalOuts ? at(id)->outs[k] : nullptr;
}

// Runs the installed routine on the first n samples of the vectors (silence
// out when none is installed).
void plusfx_perform(int id, int n) {
    Instance* p = at(id);
    if (!p || n < 1 || n > p->maxBlock) return;
    if (p->live.routine)
        p->live.run(p, p->ins.data(), p->signalIns, p->outs.data(), p->signalOuts, n);
    else
        for (int k = 0; k < p->signalOuts; ++k) std::fill(p->outs[k], p->outs[k] + n, 0.0);
}

int plusfx_console_count() { return lineCount; }
int plusfx_console_lost() { return linesLost; }
bool plusfx_console_error(int k) { return k >= 0 && k < lineCount && lines[k].error; }
const char* plusfx_console_text(int k) { return k >= 0 && k < lineCount ? lines[k].text : ""; }
void plusfx_console_clear() { lineCount = linesLost = 0; }

}  // extern "C"
