// The host's own SDK headers, in place of host_api.h, for the builds that Max
// loads and for the type check of every class against them. The include
// folders and the platform macro (MAC_VERSION, WIN_VERSION or LINUX_VERSION)
// come from the build.
#pragma once

// Every class offers the older chain as well, whose dsp_add the SDK marks
// as deprecated.
#define C74_NO_DEPRECATION

#include "ext.h"
#include "ext_obex.h"
#include "z_dsp.h"
