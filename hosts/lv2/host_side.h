// What the project's own LV2 hosts share (the tests' host in tests/lv2, the
// benchmarks in bench/lv2 and bench/daw): the build's plusfx.lv2 bundle in a
// lilv world, and the URID map they offer the plugins.
#pragma once

#include <lilv/lilv.h>
#include <lv2/urid/urid.h>

#include <string>
#include <vector>

namespace plusfx::lv2 {

// A new world holding the bundle at `bundle` (a folder) alone, so that the
// plugins found are the build's, never an installed copy.
inline LilvWorld* bundleWorld(const char* bundle) {
    LilvWorld* world = lilv_world_new();
    LilvNode* uri = lilv_new_file_uri(world, nullptr, (std::string(bundle) + "/").c_str());
    lilv_world_load_bundle(world, uri);
    lilv_node_free(uri);
    return world;
}

// The URIs a host has mapped, URID k + 1 for uris[k] in the order they were
// first asked for: what its LV2_URID_Map and LV2_URID_Unmap answer from.
struct Urids {
    std::vector<std::string> uris;

    LV2_URID map(const char* uri) {
        for (std::size_t k = 0; k < uris.size(); ++k)
            if (uris[k] == uri) return static_cast<LV2_URID>(k + 1);
        uris.emplace_back(uri);
        return static_cast<LV2_URID>(uris.size());
    }
    const char* unmap(LV2_URID id) const {
        return id >= 1 && id <= uris.size() ? uris[id - 1].c_str() : nullptr;
    }
};

}  // namespace plusfx::lv2
