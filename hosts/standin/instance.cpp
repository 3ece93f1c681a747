// The runtime behind the Instance interface: creating an instance, sending
// it numbers and messages, asking its labels, building either DSP chain and
// running the routine installed.

#include "state.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace plusfx::standin {

struct Instance::Data {
    t_class* cls;
    void* record;
    Object* object;
    long maxBlock = 0;
    std::vector<std::vector<double>> inputs, outputs;  // the host's sample vectors
    std::vector<double*> in, out;
    t_object chainObject{};  // the dsp64 object handed to "dsp64"
};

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
    std::string quoted(1, '"');  // built by appending: GCC 12 misreads "\"" + name as overlapping
    quoted.append(name).push_back('"');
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
        case 0:
            as<void (*)(void*)>(e->fn)(record);
            break;
        case 1:
            as<void (*)(void*, double)>(e->fn)(record, args[0]);
            break;
        case 2:
            as<void (*)(void*, double, double)>(e->fn)(record, args[0], args[1]);
            break;
        default:
            printLine(true, c->name + ": " + quoted + " takes too many numbers");
            return false;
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
    as<void (*)(void*, void*, long, long, char*)>(e->fn)(d_->record, nullptr, kind, index, text);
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
        as<void (*)(void*, t_signal**, short*)>(e->fn)(d.record, sp.data(), counts.data());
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
}  // namespace plusfx::standin
