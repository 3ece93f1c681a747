// What each command does once its line is parsed: info describes a class,
// render streams files through it, plot draws what it does. A failure is
// thrown (UsageError for the line itself, Failure for the rest).
#pragma once

#include "options.h"

namespace plusfx::command {

int infoCommand(const ClassChoice& c);
int renderCommand(CLI::App* app, const RenderOptions& o);
int plotCommand(CLI::App* app, const PlotOptions& o);

}  // namespace plusfx::command
