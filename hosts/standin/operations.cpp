// The host operations that the classes resolve by name when their bundles
// are loaded (host_api.h), and the work of the variadic ones.

#include "macho.h"
#include "variadic.h"
#include "state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace plusfx::standin {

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
        if (v != b->blockLength || r.lengthSlot != -1)
            fault("dsp_add argument the host did not give");
        r.lengthSlot = static_cast<int>(k);
    }
    if (r.lengthSlot == -1) fault("dsp_add without the block length");
    b->result = std::move(r);
}

}  // namespace plusfx::standin

// ---------------------------------------------------------------------------
// The host operations, found by name by every bundle.

using plusfx::standin::as;
using plusfx::standin::fault;
using plusfx::standin::here;
using plusfx::standin::registry;

extern "C" {

t_class* class_new(const char* name, method mnew, method mfree, long size, method, short type,
                   ...) {
    if (!name || !*name) fault("class_new without a name");
    if (type != A_NOTHING) fault("class_new with creation arguments", name);
    if (size < static_cast<long>(sizeof(t_pxobject))) fault("record smaller than its header", name);
    if (static_cast<unsigned long>(size) > plusfx::standin::largestRecord)
        fault("record larger than the host allocates (" +
                  std::to_string(plusfx::standin::largestRecord >> 20) + " MiB)",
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
    const t_max_err result = plusfx::standin::addMethod(c, m, name, ap);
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
    auto* o = new plusfx::standin::Object{};
    o->cls = c;
    o->inlets.push_back({false, 0});
    static_cast<t_object*>(record)->o_messlist = o;  // the host's field for its bookkeeping
    here.acting = record;
    return record;
}

t_max_err object_free(void* x) {
    if (!x) return 0;
    plusfx::standin::Object* o = plusfx::standin::objectOf(x);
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
    auto& inlets = plusfx::standin::objectOf(x)->inlets;
    inlets.insert(inlets.begin() + 1, {false, n});
    return &inlets;  // an inlet handle the classes never read
}

void* outlet_new(void* x, const char* type) {
    plusfx::standin::Object* o = plusfx::standin::objectOf(x);
    if (type && std::strcmp(type, "signal") == 0)
        ++o->signalOutlets;
    else
        ++o->otherOutlets;
    return o;
}

long proxy_getinlet(t_object* x) { return plusfx::standin::objectOf(x)->currentInlet; }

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
    if (void* owner = it->second.owner; owner && plusfx::standin::objectOf(owner)->installed)
        fault("memory released while its object is still in the DSP chain",
              plusfx::standin::objectOf(owner)->cls->name);
    registry().blocks.erase(it);
    lock.unlock();
    std::free(p);
}

// The console functions format printf-style, as the host's do.
void object_error(t_object*, const char* s, ...) {
    va_list ap;
    va_start(ap, s);
    plusfx::standin::printFormatted(true, s, ap);
    va_end(ap);
}

void object_post(t_object*, const char* s, ...) {
    va_list ap;
    va_start(ap, s);
    plusfx::standin::printFormatted(false, s, ap);
    va_end(ap);
}

void z_dsp_setup(t_pxobject* x, long nsignals) {
    plusfx::standin::Object* o = plusfx::standin::objectOf(x);
    if (o->dspSetup) fault("z_dsp_setup called twice", o->cls->name);
    if (nsignals < 1) fault("z_dsp_setup with no signal inlet", o->cls->name);
    o->dspSetup = true;
    o->inlets[0].signal = true;
    for (long k = 1; k < nsignals; ++k) o->inlets.insert(o->inlets.begin() + 1, {true, 0});
}

void z_dsp_free(t_pxobject* x) { plusfx::standin::objectOf(x)->installed.reset(); }

void dsp_add(t_perfroutine f, int n, ...) {
    va_list ap;
    va_start(ap, n);
    plusfx::standin::addPerformRoutine(f, n, ap);
    va_end(ap);
}

void dsp_add64(t_object* dsp64, t_object* x, t_perfroutine64 f, long flags, void* userparam) {
    plusfx::standin::Build* b = here.building;
    if (!b || b->chain != plusfx::standin::Chain::Bits64 || dsp64 != b->dsp64)
        fault("dsp_add64 outside \"dsp64\"");
    plusfx::standin::Installed r;
    r.f64 = f;
    r.x64 = x;
    r.flags = flags;
    r.user = userparam;
    b->result = std::move(r);
}

}  // extern "C"
