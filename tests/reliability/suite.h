// The classes this build made bundles of, for tests parameterised by class.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace reliability {

// PLUSFX_CLASSES_BUILT: the class names, separated by commas.
inline std::vector<std::string> builtClasses() {
    std::vector<std::string> names;
    std::string list = PLUSFX_CLASSES_BUILT;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        names.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return names;
}

// "+tapewarp~" -> "tapewarp", for test names.
inline std::string testName(const std::string& className) {
    return className.substr(1, className.size() - 2);
}

}  // namespace reliability
