// The documents for Live users and multichannel patchers: each class's Max
// for Live audio effect, the package's mc. object mappings, the reference
// page of each mc. object and the help patch tab that plays it.
#pragma once

#include "description.h"
#include "probe.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace plusfx::docgen {

// The device's patcher, as the JSON an .amxd holds: plugin~ into the class
// (one instance per channel for a mono class) into plugout~, every
// parameter a live.* control with the row's range, unit and initial value,
// a bypass and an output gain, laid out in presentation at Live's device
// height. Throws when the face it lays out has a fault.
std::string devicePatcher(const Description& d, const Facts& f);

// The lines of init/plusfx-objectmappings.txt: "max objectfile mc.+NAME~
// mc.wrapper~ +NAME~ mc;" for every class; and of init/plusfx-mc-helpconfig.txt,
// which gives each mc. object the help of Max's wrapped objects ("max
// classnamehelpcategory mc.+NAME~ mcwrap;" and "... mcmess;").
std::string objectMappings(const std::vector<std::string>& classes);
std::string mcHelpConfig(const std::vector<std::string>& classes);

// The reference page of mc.+NAME~: the class's page under the mc. name, with
// what the wrapper adds.
std::string mcRefPage(const Description& d, const Facts& f, const std::vector<std::string>& family);

// The help patch tab "mc": mc.+NAME~ on a signal of several channels.
nlohmann::ordered_json mcHelpTab(const Description& d, const Facts& f);

}  // namespace plusfx::docgen
