// The input events a CLAP host hands the plugin with a process call: the
// parameter values, each at its frame of the block. Shared by the project's
// CLAP host (claphost.cpp) and the DAW benchmark (bench/daw).
#pragma once

#include <clap/events.h>

#include <cstdint>
#include <vector>

namespace {

struct EventList {
    std::vector<clap_event_param_value_t> events;
    clap_input_events_t in{this, size, get};
    static std::uint32_t size(const clap_input_events_t* l) {
        return static_cast<std::uint32_t>(static_cast<const EventList*>(l->ctx)->events.size());
    }
    static const clap_event_header_t* get(const clap_input_events_t* l, std::uint32_t k) {
        return &static_cast<const EventList*>(l->ctx)->events[k].header;
    }
    // A parameter's new value at frame `time`, for no particular note.
    void add(std::uint32_t time, clap_id id, double value) {
        clap_event_param_value_t e{};
        e.header = {sizeof e, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        e.param_id = id;
        e.note_id = -1;
        e.port_index = e.channel = e.key = -1;
        e.value = value;
        events.push_back(e);
    }
};

}  // namespace
