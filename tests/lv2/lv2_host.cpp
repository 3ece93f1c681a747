#include "lv2_host.h"

#include "host_side.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace lv2test {

LilvWorld* world() {
    static LilvWorld* w = plusfx::lv2::bundleWorld(PLUSFX_LV2_BUNDLE);
    return w;
}

const LilvNode* node(const char* uri) {
    static auto* nodes = new std::map<std::string, LilvNode*>;  // kept, as the world is
    LilvNode*& n = (*nodes)[uri];
    if (!n) n = lilv_new_uri(world(), uri);
    return n;
}

const LilvPlugin* plugin(const std::string& uri) {
    return lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), node(uri.c_str()));
}

// What the host offers the plugin, with the state each feature keeps.
struct Host::Features {
    Host* host = nullptr;

    plusfx::lv2::Urids urids;
    LV2_URID_Map map{this, &Features::mapUri};

    LV2_Log_Log logger{this, &Features::printf, &Features::vprintf};

    std::int32_t maxBlock = 0;
    std::vector<LV2_Options_Option> options;

    LV2_Worker_Schedule schedule{this, &Features::scheduleWork};
    const LV2_Worker_Interface* worker = nullptr;
    bool threaded = false;
    int refusals = 0;
    std::mutex queue;  // guards jobs, responses, busy and stop
    std::condition_variable changed;
    std::deque<std::vector<char>> jobs, responses;
    bool busy = false, stop = false;
    std::thread thread;

    LV2_Feature mapFeature{LV2_URID__map, &map};
    LV2_Feature logFeature{LV2_LOG__log, &logger};
    LV2_Feature optionsFeature{LV2_OPTIONS__options, nullptr};
    LV2_Feature workerFeature{LV2_WORKER__schedule, &schedule};
    std::vector<const LV2_Feature*> list;

    static LV2_URID mapUri(LV2_URID_Map_Handle h, const char* uri) {
        return static_cast<Features*>(h)->urids.map(uri);
    }

    static int vprintf(LV2_Log_Handle h, LV2_URID type, const char* format, va_list ap) {
        auto& f = *static_cast<Features*>(h);
        char text[1024];
        const int n = std::vsnprintf(text, sizeof text, format, ap);
        std::string line(text);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        f.host->log_.push_back({type == mapUri(h, LV2_LOG__Error), line, f.host->running_});
        return n;
    }

    static int printf(LV2_Log_Handle h, LV2_URID type, const char* format, ...) {
        va_list ap;
        va_start(ap, format);
        const int n = vprintf(h, type, format, ap);
        va_end(ap);
        return n;
    }

    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, std::uint32_t size,
                                     const void* data) {
        auto& f = *static_cast<Features*>(h);
        const char* bytes = static_cast<const char*>(data);
        std::lock_guard<std::mutex> hold(f.queue);
        f.responses.emplace_back(bytes, bytes + size);
        return LV2_WORKER_SUCCESS;
    }

    LV2_Worker_Status work(const std::vector<char>& job) {
        return worker->work(lilv_instance_get_handle(host->instance_), respond, this,
                            static_cast<std::uint32_t>(job.size()), job.data());
    }

    // What the host does in schedule_work is its own affair: not watched.
    static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle h, std::uint32_t size,
                                          const void* data) {
        auto& f = *static_cast<Features*>(h);
        if (!f.worker) return LV2_WORKER_ERR_UNKNOWN;
        if (f.refusals > 0) {
            --f.refusals;
            return LV2_WORKER_ERR_NO_SPACE;
        }
        watch(false);
        const LV2_Worker_Status status = f.take(static_cast<const char*>(data), size);
        watch(true);
        return status;
    }

    LV2_Worker_Status take(const char* bytes, std::uint32_t size) {
        std::vector<char> job(bytes, bytes + size);
        if (!threaded) return work(job);
        std::lock_guard<std::mutex> hold(queue);
        jobs.push_back(std::move(job));
        changed.notify_all();
        return LV2_WORKER_SUCCESS;
    }

    void workerThread() {
        std::unique_lock<std::mutex> hold(queue);
        for (;;) {
            changed.wait(hold, [this] { return stop || !jobs.empty(); });
            if (jobs.empty()) return;
            const std::vector<char> job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
            hold.unlock();
            work(job);
            hold.lock();
            busy = false;
            changed.notify_all();
        }
    }
};

Host::Host(const LilvPlugin* p, const Setup& setup) : plugin_(p), features_(new Features) {
    Features& f = *features_;
    f.host = this;
    f.list = {&f.mapFeature, &f.logFeature};
    if (setup.maxBlock > 0) {
        f.maxBlock = static_cast<std::int32_t>(setup.maxBlock);
        f.options = {{LV2_OPTIONS_INSTANCE, 0, Features::mapUri(&f, LV2_BUF_SIZE__maxBlockLength),
                      sizeof f.maxBlock, Features::mapUri(&f, LV2_ATOM__Int), &f.maxBlock},
                     {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
        f.optionsFeature.data = f.options.data();
        f.list.push_back(&f.optionsFeature);
    }
    if (setup.worker != Worker::None) f.list.push_back(&f.workerFeature);
    f.list.push_back(nullptr);
    f.refusals = setup.refusals;

    const std::uint32_t ports = lilv_plugin_get_num_ports(p);
    values_.assign(ports, 0.0f);
    std::vector<float> defaults(ports);
    lilv_plugin_get_port_ranges_float(p, nullptr, nullptr, defaults.data());
    instance_ = lilv_plugin_instantiate(p, setup.rate, f.list.data());
    if (!instance_) return;
    if (setup.worker != Worker::None)
        f.worker = static_cast<const LV2_Worker_Interface*>(
            lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
    if (setup.worker == Worker::Threaded && f.worker) {
        f.threaded = true;
        f.thread = std::thread([&f] { f.workerThread(); });
    }
    for (std::uint32_t k = 0; k < ports; ++k) {
        const LilvPort* port = lilv_plugin_get_port_by_index(p, k);
        if (lilv_port_is_a(p, port, node(LV2_CORE__AudioPort))) {
            (lilv_port_is_a(p, port, node(LV2_CORE__InputPort)) ? audioIns_ : audioOuts_)
                .push_back(k);
        } else {
            values_[k] = std::isnan(defaults[k]) ? 0.0f : defaults[k];
            lilv_instance_connect_port(instance_, k, &values_[k]);
        }
    }
}

Host::~Host() {
    Features& f = *features_;
    if (f.thread.joinable()) {
        {
            std::lock_guard<std::mutex> hold(f.queue);
            f.stop = true;
            f.jobs.clear();
            f.changed.notify_all();
        }
        f.thread.join();
    }
    if (!instance_) return;
    if (active_) deactivate();
    lilv_instance_free(instance_);
}

std::uint32_t Host::index(const std::string& symbol) const {
    LilvNode* s = lilv_new_string(world(), symbol.c_str());
    const LilvPort* port = lilv_plugin_get_port_by_symbol(plugin_, s);
    lilv_node_free(s);
    if (!port) {
        ADD_FAILURE() << "no port " << symbol;
        return 0;
    }
    return lilv_port_get_index(plugin_, port);
}

void Host::set(const std::string& symbol, float value) { values_[index(symbol)] = value; }

float Host::get(const std::string& symbol) const { return values_[index(symbol)]; }

void Host::activate() {
    lilv_instance_activate(instance_);
    active_ = true;
}

void Host::deactivate() {
    lilv_instance_deactivate(instance_);
    active_ = false;
}

void Host::run(const std::vector<const float*>& in, const std::vector<float*>& out,
               std::uint32_t n) {
    for (std::size_t k = 0; k < audioIns_.size() && k < in.size(); ++k)
        lilv_instance_connect_port(instance_, audioIns_[k], const_cast<float*>(in[k]));
    for (std::size_t k = 0; k < audioOuts_.size() && k < out.size(); ++k)
        lilv_instance_connect_port(instance_, audioOuts_[k], out[k]);
    running_ = true;
    watch(true);
    lilv_instance_run(instance_, n);
    watch(false);
    running_ = false;
    Features& f = *features_;
    std::deque<std::vector<char>> responses;
    {
        std::lock_guard<std::mutex> hold(f.queue);
        responses.swap(f.responses);
    }
    for (const std::vector<char>& r : responses)
        f.worker->work_response(lilv_instance_get_handle(instance_),
                                static_cast<std::uint32_t>(r.size()), r.data());
}

void Host::drainWorker() {
    Features& f = *features_;
    std::unique_lock<std::mutex> hold(f.queue);
    f.changed.wait(hold, [&f] { return f.jobs.empty() && !f.busy; });
}

}  // namespace lv2test
