// Checks a Max patch (.maxhelp, .maxpat) against the JSON patcher shape and
// against the plusfx classes it uses, loaded by the stand-in host.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace package_test {

// Every problem found, one sentence each; empty when the patch is sound:
// boxes with unique ids (in each patcher, and in each subpatcher such as a
// help patch's tabs), patchlines between existing boxes at existing
// outlets and inlets, object boxes that name an existing class (a plusfx
// class, with its inlet and outlet counts, or one of the host's objects the
// help patches use), and every message or number that reaches a plusfx
// object registered by it and accepted without an error (a number box with
// its bounds and every value wired into it).
std::vector<std::string> checkPatch(const nlohmann::json& patch);

}  // namespace package_test
