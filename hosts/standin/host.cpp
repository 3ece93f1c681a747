// The stand-in host's implementation: the host operations that the classes
// resolve by name when their bundles are loaded, and the runtime behind the
// Instance interface.

#include "standin.h"

#include "macho.h"
#include "variadic.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

// The host's private side of the opaque types.
struct t_symbol {
    std::string name;
};

struct t_class {
    std::string name;
    method create = nullptr;
    method destroy = nullptr;
    long size = 0;
    bool dsp = false;
    bool registered = false;
    struct Entry {
        standin::MethodInfo info;
        method fn;
    };
    std::vector<Entry> methods;
    const Entry* find(std::string_view name) const {
        for (const Entry& e : methods)
            if (e.info.name == name) return &e;
        return nullptr;
    }
};

namespace standin {

// What the host keeps for each object, behind its header.
struct Inlet {
    bool signal;
    int ftNumber;  // for a float inlet
};

struct Installed {
    Chain chain = Chain::Bits64;
    t_perfroutine f = nullptr;
    std::vector<t_int> args;  // position 0 holds the routine, as the host's arrays do
    int lengthSlot = -1;
    t_perfroutine64 f64 = nullptr;
    t_object* x64 = nullptr;
    long flags = 0;
    void* user = nullptr;
};

struct Object {
    t_class* cls;
    std::vector<Inlet> inlets;  // left to right; inlet 0 exists from the start
    int signalOutlets = 0;
    int otherOutlets = 0;
    bool dspSetup = false;
    long currentInlet = 0;
    std::optional<Installed> installed;  // in the DSP chain while set
};

struct Build {
    Object* object;
    void* record;
    Chain chain;
    t_object* dsp64;
    std::vector<double*> vectors;
    long blockLength;
    std::optional<Installed> result;
};

namespace {

Object* objectOf(const void* record) {
    return static_cast<Object*>(static_cast<const t_object*>(record)->o_messlist);
}

// Calls a handler through the type its argument-type codes describe. (The
// cast goes through void (*)(), the function type that stands for any.)
template <class F>
F as(method m) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(m));
}

[[noreturn]] void fault(const std::string& what, const std::string& detail = {}) {
    std::fprintf(stderr, "stand-in host: fault: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ",
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// The largest record class_new accepts: far beyond any class's state, far
// short of what would fail to allocate on an ordinary machine.
constexpr unsigned long kLargestRecord = 1ul << 30;

// Process-wide registry: classes, symbols, loaded bundles, memory blocks.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<t_symbol>> symbols;
    std::map<std::string, std::unique_ptr<t_class>> allClasses;  // by name, registered or not
    std::map<std::string, t_class*> box;                         // the "box" namespace
    std::map<std::string, std::string> bundles;                  // canonical path -> class name
    struct Block {
        std::size_t size;
        void* owner;  // the record whose handler took the block, or null
    };
    std::unordered_map<void*, Block> blocks;
};

// Loading a bundle file, per platform: the handle, or null with the reason.
#ifdef _WIN32
constexpr const char* bundleSuffix = ".mxe64";
constexpr const char* separators = "/\\";

void* openBundle(const std::filesystem::path& file, std::string* why) {
    HMODULE handle = LoadLibraryW(file.c_str());
    if (!handle) *why = "error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(handle);
}
void* findSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void closeBundle(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
constexpr const char* bundleSuffix = ".so";
constexpr const char* separators = "/";

void* openBundle(const std::filesystem::path& file, std::string* why) {
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        *why = reason ? reason : "unknown reason";
    }
    return handle;
}
void* findSymbol(void* handle, const char* name) { return dlsym(handle, name); }
void closeBundle(void* handle) { dlclose(handle); }
#endif

Registry& registry() {
    static Registry r;
    return r;
}

std::mutex echoMutex;
bool echo = false;

// Per-thread host context: the console, the class registered by the bundle
// being loaded, the object being created, the chain being built.
struct Thread {
    std::vector<ConsoleLine> console;
    t_class* registering = nullptr;
    void* acting = nullptr;  // the record whose handler is running: it owns the memory taken
    int failAfter = -1;
    bool failObject = false;
    Build* building = nullptr;
};
thread_local Thread here;

std::string format(const char* s, va_list ap) {
    if (!s) return {};
    char line[1024];
    std::vsnprintf(line, sizeof line, s, ap);
    return line;
}

void printLine(bool error, std::string text) {
    if (echo) {
        std::lock_guard lock(echoMutex);
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    here.console.push_back({error, std::move(text)});
}

}  // namespace


struct Instance::Data {
    t_class* cls;
    void* record;
    Object* object;
    long maxBlock = 0;
    std::vector<std::vector<double>> inputs, outputs;  // the host's sample vectors
    std::vector<double*> in, out;
    t_object chainObject{};  // the dsp64 object handed to "dsp64"
};

// ---------------------------------------------------------------------------
// Console.

std::vector<ConsoleLine> takeConsole() { return std::exchange(here.console, {}); }
const std::vector<ConsoleLine>& console() { return here.console; }
void clearConsole() { here.console.clear(); }
void setConsoleEcho(bool on) {
    std::lock_guard lock(echoMutex);
    echo = on;
}

void failAllocationAfter(int after) { here.failAfter = after; }
void failNextObjectAlloc() { here.failObject = true; }

std::size_t heldBlocks() {
    std::lock_guard lock(registry().mutex);
    return registry().blocks.size();
}

std::size_t heldBytes() {
    std::lock_guard lock(registry().mutex);
    std::size_t sum = 0;
    for (const auto& [p, b] : registry().blocks) sum += b.size;
    return sum;
}

// ---------------------------------------------------------------------------
// Loading.

namespace {
// A bundle folder (a macOS .mxo) stands for its executable.
std::optional<std::filesystem::path> bundleFile(const std::filesystem::path& bundle, std::string* error) {
    std::error_code ec;
    std::filesystem::path file = bundle;
#ifndef _WIN32
    if (std::filesystem::is_directory(bundle, ec)) {
        const auto executable = machO::executableOf(bundle, error);
        if (!executable) return std::nullopt;
        file = *executable;
        // A macOS bundle runs Mach-O code, signed, and nothing else.
        if (!machO::isMachO(file)) {
            *error = "cannot load " + bundle.string() + ": Contents/MacOS/" +
                     file.filename().string() +
                     (std::filesystem::exists(file, ec) ? " is not a Mach-O file" : " is missing");
            return std::nullopt;
        }
    }
#endif
    const auto canonical = std::filesystem::canonical(file, ec);
    if (ec || !std::filesystem::is_regular_file(canonical, ec)) {
        *error = "no bundle at " + bundle.string() +
                 (ec ? " (" + ec.message() + ")" : std::string(" (not a regular file)"));
        return std::nullopt;
    }
    return canonical;
}
}  // namespace

std::optional<std::string> loadBundle(const std::filesystem::path& bundle, std::string* error) {
    const auto canonical = bundleFile(bundle, error);
    if (!canonical) return std::nullopt;
    // One load at a time, so that two threads asking for the same bundle do
    // not both run its ext_main.
    static std::mutex loading;
    std::lock_guard serial(loading);
    Registry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.bundles.find(canonical->string()); it != r.bundles.end()) return it->second;
    }
    std::string why;
    void (*entry)(void*) = nullptr;
#ifndef _WIN32
    if (machO::isMachO(*canonical)) {
        entry = machO::load(*canonical, &why);
        if (!entry) {
            *error = "cannot load " + bundle.string() + ": " + why;
            return std::nullopt;
        }
    } else
#endif
    {
        void* handle = openBundle(*canonical, &why);
        if (!handle) {
            *error = "cannot load " + bundle.string() + ": " + why;
            return std::nullopt;
        }
        entry = reinterpret_cast<void (*)(void*)>(findSymbol(handle, "ext_main"));
        if (!entry) {
            *error = bundle.string() + " has no ext_main";
            closeBundle(handle);
            return std::nullopt;
        }
    }
    // Bundles are loaded once and never unloaded, as the host keeps them.
    here.registering = nullptr;
    entry(nullptr);
    t_class* c = std::exchange(here.registering, nullptr);
    if (!c) {
        *error = bundle.string() + " registered no class";
        return std::nullopt;
    }
    std::lock_guard lock(r.mutex);
    r.bundles[canonical->string()] = c->name;
    return c->name;
}

std::optional<std::string> loadClass(const std::string& name, const std::filesystem::path& folder,
                                     std::string* error) {
    if (name.empty() || name.front() == '.' || name.find_first_of(separators) != std::string::npos ||
        name.find('\0') != std::string::npos) {
        *error = "'" + name + "' is not a class name";
        return std::nullopt;
    }
    const auto path = folder / (name + bundleSuffix);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        *error = ec ? "cannot look for " + path.string() + ": " + ec.message()
                    : "unknown class '" + name + "' (no " + path.string() + ")";
        return std::nullopt;
    }
    return loadBundle(path, error);
}

std::optional<ClassInfo> describe(const std::string& name, std::string* error) {
    auto instance = Instance::create(name, error);
    if (!instance) return std::nullopt;
    ClassInfo info;
    info.name = name;
    info.recordSize = instance->recordSize();
    info.signalInlets = instance->signalInlets();
    info.signalOutlets = instance->signalOutlets();
    info.inlets = instance->inlets();
    for (int i = 0; i < info.inlets; ++i) {
        info.inletMessages.push_back(instance->inletMessage(i));
        info.inletLabels.push_back(instance->assist(ASSIST_INLET, i).value_or(""));
    }
    for (int i = 0; i < info.signalOutlets; ++i)
        info.outletLabels.push_back(instance->assist(ASSIST_OUTLET, i).value_or(""));
    info.methods = instance->methods();
    return info;
}

// ---------------------------------------------------------------------------
// Instances.

Instance::Instance(std::unique_ptr<Data> d) : d_(std::move(d)) {}

std::unique_ptr<Instance> Instance::create(const std::string& className, std::string* error) {
    t_class* c = nullptr;
    {
        std::lock_guard lock(registry().mutex);
        auto it = registry().box.find(className);
        if (it != registry().box.end()) c = it->second;
    }
    if (!c) {
        *error = "unknown class '" + className + "'";
        return nullptr;
    }
    void* record = as<void* (*)()>(c->create)();
    here.acting = nullptr;
    if (!record) {
        *error = className + ": could not create object";
        printLine(true, *error);
        return nullptr;
    }
    auto d = std::make_unique<Data>();
    d->cls = c;
    d->record = record;
    d->object = objectOf(record);
    return std::unique_ptr<Instance>(new Instance(std::move(d)));
}

Instance::~Instance() { object_free(d_->record); }

const std::string& Instance::className() const { return d_->cls->name; }

int Instance::signalInlets() const {
    return static_cast<int>(std::count_if(d_->object->inlets.begin(), d_->object->inlets.end(),
                                          [](const Inlet& i) { return i.signal; }));
}
int Instance::signalOutlets() const { return d_->object->signalOutlets; }
int Instance::inlets() const { return static_cast<int>(d_->object->inlets.size()); }

std::string Instance::inletMessage(int inlet) const {
    const Inlet& i = d_->object->inlets.at(inlet);
    return i.signal ? "float" : "ft" + std::to_string(i.ftNumber);
}

std::vector<MethodInfo> Instance::methods() const {
    std::vector<MethodInfo> list;
    for (const auto& e : d_->cls->methods) list.push_back(e.info);
    return list;
}

long Instance::recordSize() const { return d_->cls->size; }

void* Instance::record() const { return d_->record; }

namespace {
// Calls a handler as its argument-type codes describe it.
// Marks the record whose handler runs, so that memory it takes is its own.
struct Acting {
    void* previous;
    explicit Acting(void* record) : previous(std::exchange(here.acting, record)) {}
    ~Acting() { here.acting = previous; }
};

bool dispatch(t_class* c, void* record, std::string_view name, std::span<const double> args) {
    const Acting acting(record);
    const t_class::Entry* e = c->find(name);
    const std::string quoted = "\"" + std::string(name) + "\"";
    if (!e) {
        printLine(true, c->name + ": doesn't understand " + quoted);
        return false;
    }
    if (e->info.hostOnly()) {
        printLine(true, c->name + ": " + quoted + " is sent by the host only");
        return false;
    }
    const auto& codes = e->info.codes;
    if (codes.size() != args.size() ||
        !std::all_of(codes.begin(), codes.end(), [](short k) { return k == A_FLOAT; })) {
        printLine(true, c->name + ": " + quoted + " takes " +
                            (codes.empty() ? std::string("no arguments")
                                           : std::to_string(codes.size()) + " number" +
                                                 (codes.size() == 1 ? "" : "s")));
        return false;
    }
    switch (codes.size()) {
        case 0: as<void (*)(void*)>(e->fn)(record); break;
        case 1: as<void (*)(void*, double)>(e->fn)(record, args[0]); break;
        case 2:
            as<void (*)(void*, double, double)>(e->fn)(record, args[0], args[1]);
            break;
        default: printLine(true, c->name + ": " + quoted + " takes too many numbers"); return false;
    }
    return true;
}
}  // namespace

bool Instance::number(int inlet, double value) {
    Object& o = *d_->object;
    if (inlet < 0 || inlet >= static_cast<int>(o.inlets.size())) {
        printLine(true, d_->cls->name + ": no inlet " + std::to_string(inlet));
        return false;
    }
    o.currentInlet = inlet;
    const bool ok = dispatch(d_->cls, d_->record, inletMessage(inlet), std::span(&value, 1));
    o.currentInlet = 0;
    return ok;
}

bool Instance::message(std::string_view name, std::span<const double> args) {
    d_->object->currentInlet = 0;
    return dispatch(d_->cls, d_->record, name, args);
}

std::optional<std::string> Instance::assist(long kind, long index) {
    const t_class::Entry* e = d_->cls->find("assist");
    if (!e) return std::nullopt;
    const Acting acting(d_->record);
    char text[512];  // the host's buffer; a class writes at most ASSIST_MAX_STRING_LEN of it
    std::memset(text, 0x7f, sizeof text);  // a pattern no label starts with
    text[sizeof text - 1] = '\0';
    as<void (*)(void*, void*, long, long, char*)>(e->fn)(d_->record, nullptr, kind,
                                                                      index, text);
    if (static_cast<unsigned char>(text[0]) == 0x7f) return std::nullopt;
    if (!std::memchr(text, '\0', ASSIST_MAX_STRING_LEN)) fault("assist label not terminated");
    return std::string(text);
}

bool Instance::dsp(Chain chain, double sampleRate, long maxBlock, bool inPlace) {
    Data& d = *d_;
    Object& o = *d.object;
    if (!o.dspSetup) fault("dsp on an object without z_dsp_setup", d.cls->name);
    // The host only ever runs at a real audio rate; the classes rely on it.
    if (!rateAccepted(sampleRate)) return false;
    if (maxBlock < 1) maxBlock = 1;
    const int ins = signalInlets(), outs = signalOutlets();
    d.maxBlock = maxBlock;
    d.inputs.assign(ins, std::vector<double>(maxBlock, 0.0));
    d.outputs.assign(outs, std::vector<double>(maxBlock, 0.0));
    d.in.clear();
    d.out.clear();
    for (auto& v : d.inputs) d.in.push_back(v.data());
    for (int k = 0; k < outs; ++k)
        d.out.push_back(inPlace && k < ins ? d.in[k] : d.outputs[k].data());

    o.installed.reset();  // a new build replaces what was installed
    Build b{&o, d.record, chain, &d.chainObject, {}, maxBlock, std::nullopt};
    for (double* v : d.in) b.vectors.push_back(v);
    for (double* v : d.out) b.vectors.push_back(v);
    std::vector<short> counts(ins + outs, 1);
    const Acting acting(d.record);
    here.building = &b;
    if (chain == Chain::Older) {
        const t_class::Entry* e = d.cls->find("dsp");
        if (!e) fault("class has no dsp method", d.cls->name);
        std::vector<t_signal> signals(ins + outs);
        std::vector<t_signal*> sp;
        for (int k = 0; k < ins + outs; ++k) {
            signals[k] = t_signal{};
            signals[k].s_n = maxBlock;
            signals[k].s_vec = b.vectors[k];
            signals[k].s_sr = static_cast<float>(sampleRate);
            sp.push_back(&signals[k]);
        }
        as<void (*)(void*, t_signal**, short*)>(e->fn)(d.record, sp.data(),
                                                                     counts.data());
    } else {
        const t_class::Entry* e = d.cls->find("dsp64");
        if (!e) fault("class has no dsp64 method", d.cls->name);
        as<void (*)(void*, t_object*, short*, double, long, long)>(e->fn)(
            d.record, &d.chainObject, counts.data(), sampleRate, maxBlock, 0);
    }
    here.building = nullptr;
    if (!b.result) fault("the dsp method installed no routine", d.cls->name);
    o.installed = std::move(b.result);
    return true;
}

bool Instance::running() const { return d_->object->installed.has_value(); }

double* Instance::inputVector(int k) { return d_->in.at(k); }
double* Instance::outputVector(int k) { return d_->out.at(k); }

void Instance::performInPlace(long n) {
    Data& d = *d_;
    if (!d.object->installed) fault("perform with no routine installed", d.cls->name);
    if (n > d.maxBlock) fault("block longer than the chain was built for");
    Installed& r = *d.object->installed;
    if (r.chain == Chain::Bits64) {
        r.f64(r.x64, &d.chainObject, d.in.data(), static_cast<long>(d.in.size()), d.out.data(),
              static_cast<long>(d.out.size()), n, r.flags, r.user);
    } else {
        r.args[r.lengthSlot] = static_cast<t_int>(n);
        t_int* end = r.f(r.args.data());
        if (end != r.args.data() + r.args.size())
            fault("perform routine did not return the position after its last argument",
                  d.cls->name);
    }
}

void Instance::perform(const double* const* in, double* const* out, long n) {
    Data& d = *d_;
    if (n > 0 && n > d.maxBlock) fault("block longer than the chain was built for");
    for (std::size_t k = 0; k < d.in.size() && n > 0; ++k)
        std::memcpy(d.in[k], in[k], sizeof(double) * n);
    performInPlace(n);
    for (std::size_t k = 0; k < d.out.size() && n > 0; ++k)
        std::memcpy(out[k], d.out[k], sizeof(double) * n);
}

// The work of the variadic host operations, their variable arguments in a
// va_list (the Mach-O loader's Apple arm64 entries build one too).

t_max_err addMethod(t_class* c, method m, const char* name, va_list codes) {
    if (!c) fault("class_addmethod without a class");
    if (!name || !*name) fault("class_addmethod without a name", c->name);
    MethodInfo info{name, {}};
    for (int code; (code = va_arg(codes, int)) != A_NOTHING;) {
        if (code != A_FLOAT && code != A_CANT) fault("unknown argument-type code", name);
        info.codes.push_back(static_cast<short>(code));
    }
    if (c->find(name)) fault("method added twice", name);
    c->methods.push_back({std::move(info), m});
    return 0;
}

void printFormatted(bool error, const char* format, va_list args) {
    printLine(error, standin::format(format, args));
}

void addPerformRoutine(t_perfroutine f, int n, va_list values) {
    Build* b = here.building;
    if (!b || b->chain != Chain::Older) fault("dsp_add outside \"dsp\"");
    Installed r;
    r.chain = Chain::Older;
    r.f = f;
    r.args.push_back(reinterpret_cast<t_int>(f));
    for (int k = 0; k < n; ++k) r.args.push_back(va_arg(values, t_int));
    // The block length is the one argument that is neither the record nor one
    // of the host's vectors; it is rewritten before every call.
    for (int k = 1; k <= n; ++k) {
        const t_int v = r.args[k];
        const bool known = v == reinterpret_cast<t_int>(b->record) ||
                           std::any_of(b->vectors.begin(), b->vectors.end(),
                                       [v](double* p) { return v == reinterpret_cast<t_int>(p); });
        if (known) continue;
        if (v != b->blockLength || r.lengthSlot != -1) fault("dsp_add argument the host did not give");
        r.lengthSlot = static_cast<int>(k);
    }
    if (r.lengthSlot == -1) fault("dsp_add without the block length");
    b->result = std::move(r);
}

}  // namespace standin

// ---------------------------------------------------------------------------
// The host operations, found by name by every bundle.

using standin::as;
using standin::fault;
using standin::here;
using standin::registry;

extern "C" {

t_class* class_new(const char* name, method mnew, method mfree, long size, method, short type,
                   ...) {
    if (!name || !*name) fault("class_new without a name");
    if (type != A_NOTHING) fault("class_new with creation arguments", name);
    if (size < static_cast<long>(sizeof(t_pxobject))) fault("record smaller than its header", name);
    if (static_cast<unsigned long>(size) > standin::kLargestRecord)
        fault("record larger than the host allocates (" +
                  std::to_string(standin::kLargestRecord >> 20) +
                  " MiB)",
              name);
    auto c = std::make_unique<t_class>();
    c->name = name;
    c->create = mnew;
    c->destroy = mfree;
    c->size = size;
    std::lock_guard lock(registry().mutex);
    auto& slot = registry().allClasses[name];
    if (slot) fault("class created twice", name);
    slot = std::move(c);
    return slot.get();
}

t_max_err class_addmethod(t_class* c, method m, const char* name, ...) {
    va_list ap;
    va_start(ap, name);
    const t_max_err result = standin::addMethod(c, m, name, ap);
    va_end(ap);
    return result;
}

void class_dspinit(t_class* c) {
    if (!c) fault("class_dspinit without a class");
    c->dsp = true;
}

t_max_err class_register(t_symbol* name_space, t_class* c) {
    if (!c) fault("class_register without a class");
    if (!name_space || name_space->name != "box") fault("class registered outside box", c->name);
    std::lock_guard lock(registry().mutex);
    if (registry().box.count(c->name)) fault("class registered twice", c->name);
    registry().box[c->name] = c;
    c->registered = true;
    here.registering = c;
    return 0;
}

t_symbol* gensym(const char* s) {
    if (!s) fault("gensym of no string");
    std::lock_guard lock(registry().mutex);
    auto& slot = registry().symbols[s];
    if (!slot) slot = std::make_unique<t_symbol>(t_symbol{s});
    return slot.get();
}

void* object_alloc(t_class* c) {
    if (std::exchange(here.failObject, false)) return nullptr;
    if (!c || !c->registered) fault("object_alloc of an unregistered class");
    void* record = std::calloc(1, static_cast<std::size_t>(c->size));
    if (!record) return nullptr;
    auto* o = new standin::Object{};
    o->cls = c;
    o->inlets.push_back({false, 0});
    static_cast<t_object*>(record)->o_messlist = o;  // the host's field for its bookkeeping
    here.acting = record;
    return record;
}

t_max_err object_free(void* x) {
    if (!x) return 0;
    standin::Object* o = standin::objectOf(x);
    if (o->cls->destroy) as<void (*)(void*)>(o->cls->destroy)(x);
    if (o->installed) fault("object freed while still in the DSP chain", o->cls->name);
    std::lock_guard lock(registry().mutex);
    for (const auto& [block, info] : registry().blocks)
        if (info.owner == x) fault("object freed without releasing its memory", o->cls->name);
    if (here.acting == x) here.acting = nullptr;
    delete o;
    std::free(x);
    return 0;
}

void* floatin(void* x, short n) {
    if (n < 1 || n > 9) fault("floatin number out of range");
    auto& inlets = standin::objectOf(x)->inlets;
    inlets.insert(inlets.begin() + 1, {false, n});
    return &inlets;  // an inlet handle the classes never read
}

void* outlet_new(void* x, const char* type) {
    standin::Object* o = standin::objectOf(x);
    if (type && std::strcmp(type, "signal") == 0)
        ++o->signalOutlets;
    else
        ++o->otherOutlets;
    return o;
}

long proxy_getinlet(t_object* x) { return standin::objectOf(x)->currentInlet; }

char* sysmem_newptr(t_ptr_size size) {
    if (here.failAfter == 0) {
        here.failAfter = -1;
        return nullptr;
    }
    if (here.failAfter > 0) --here.failAfter;
    if (size == 0) fault("sysmem_newptr of no bytes");
    void* p = std::malloc(static_cast<std::size_t>(size));
    if (!p) return nullptr;
    std::memset(p, 0xA5, static_cast<std::size_t>(size));  // the host's memory comes uncleared
    std::lock_guard lock(registry().mutex);
    registry().blocks[p] = {static_cast<std::size_t>(size), here.acting};
    return static_cast<char*>(p);
}

void sysmem_freeptr(void* p) {
    if (!p) return;
    std::unique_lock lock(registry().mutex);
    auto it = registry().blocks.find(p);
    if (it == registry().blocks.end()) fault("sysmem_freeptr of a block the host never gave out");
    if (void* owner = it->second.owner; owner && standin::objectOf(owner)->installed)
        fault("memory released while its object is still in the DSP chain",
              standin::objectOf(owner)->cls->name);
    registry().blocks.erase(it);
    lock.unlock();
    std::free(p);
}

// The console functions format printf-style, as the host's do.
void object_error(t_object*, const char* s, ...) {
    va_list ap;
    va_start(ap, s);
    standin::printFormatted(true, s, ap);
    va_end(ap);
}

void object_post(t_object*, const char* s, ...) {
    va_list ap;
    va_start(ap, s);
    standin::printFormatted(false, s, ap);
    va_end(ap);
}

void z_dsp_setup(t_pxobject* x, long nsignals) {
    standin::Object* o = standin::objectOf(x);
    if (o->dspSetup) fault("z_dsp_setup called twice", o->cls->name);
    if (nsignals < 1) fault("z_dsp_setup with no signal inlet", o->cls->name);
    o->dspSetup = true;
    o->inlets[0].signal = true;
    for (long k = 1; k < nsignals; ++k) o->inlets.insert(o->inlets.begin() + 1, {true, 0});
}

void z_dsp_free(t_pxobject* x) { standin::objectOf(x)->installed.reset(); }

void dsp_add(t_perfroutine f, int n, ...) {
    va_list ap;
    va_start(ap, n);
    standin::addPerformRoutine(f, n, ap);
    va_end(ap);
}

void dsp_add64(t_object* dsp64, t_object* x, t_perfroutine64 f, long flags, void* userparam) {
    standin::Build* b = here.building;
    if (!b || b->chain != standin::Chain::Bits64 || dsp64 != b->dsp64)
        fault("dsp_add64 outside \"dsp64\"");
    standin::Installed r;
    r.f64 = f;
    r.x64 = x;
    r.flags = flags;
    r.user = userparam;
    b->result = std::move(r);
}

}  // extern "C"
