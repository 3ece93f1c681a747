// What a VST3 host hands the processor with a process call: the parameter
// changes, a queue of points (offset in the block, normalised value) per
// parameter, with the interface tables travesty's objects carry, and the
// call's data. Shared by the
// project's VST3 host (vst3host.cpp) and the DAW benchmark (bench/daw).
#pragma once

#include <travesty/audio_processor.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

// The host's objects answer no query of another interface and count no
// references: they live as long as the call they are handed to.
template <class T>
v3_result V3_API noInterface(void*, const v3_tuid, void** obj) {
    *obj = nullptr;
    return static_cast<v3_result>(static_cast<std::uint32_t>(V3_NO_INTERFACE));
}
uint32_t V3_API one(void*) { return 1; }

// One parameter's points in a block, and the block's queues.
struct Queue {
    const v3_param_value_queue_cpp* table;
    v3_param_id id;
    std::vector<std::pair<int32_t, double>> points;
};

v3_param_id V3_API queueId(void* s) { return static_cast<Queue*>(s)->id; }
int32_t V3_API queueCount(void* s) {
    return static_cast<int32_t>(static_cast<Queue*>(s)->points.size());
}
v3_result V3_API queuePoint(void* s, int32_t k, int32_t* offset, double* value) {
    const auto& points = static_cast<Queue*>(s)->points;
    if (k < 0 || k >= static_cast<int32_t>(points.size())) return V3_FALSE;
    *offset = points[k].first;
    *value = points[k].second;
    return V3_OK;
}
v3_result V3_API queueAdd(void*, int32_t, double, int32_t*) { return V3_FALSE; }
const v3_param_value_queue_cpp queueTable = {{noInterface<Queue>, one, one},
                                             {queueId, queueCount, queuePoint, queueAdd}};

struct Changes {
    const v3_param_changes_cpp* table = nullptr;
    std::vector<Queue> queues;
    void add(v3_param_id id, int32_t offset, double normal) {
        for (Queue& q : queues)
            if (q.id == id) return q.points.push_back({offset, normal});
        queues.push_back({&queueTable, id, {{offset, normal}}});
    }
};
int32_t V3_API changeCount(void* s) {
    return static_cast<int32_t>(static_cast<Changes*>(s)->queues.size());
}
v3_param_value_queue** V3_API changeData(void* s, int32_t k) {
    return reinterpret_cast<v3_param_value_queue**>(&static_cast<Changes*>(s)->queues[k]);
}
v3_param_value_queue** V3_API changeAdd(void*, v3_param_id*, int32_t*) { return nullptr; }
const v3_param_changes_cpp changesTable = {{noInterface<Changes>, one, one},
                                           {changeCount, changeData, changeAdd}};

// What a process call hands the processor: `frames` frames of the 32-bit
// float buses, in real time, with the changes or none.
v3_process_data processData(v3_audio_bus_buffers& input, v3_audio_bus_buffers& output,
                            int32_t frames, Changes* changes) {
    return {V3_REALTIME, V3_SAMPLE_32,
            frames,      1,
            1,           &input,
            &output,     changes ? reinterpret_cast<v3_param_changes**>(changes) : nullptr,
            nullptr,     nullptr,
            nullptr,     nullptr};
}

}  // namespace
