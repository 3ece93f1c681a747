// The facts of layout_facts.h, against the host's SDK headers.
#include "skeleton.h"  // with PLUSFX_MAX_SDK: the SDK's headers

#include "layout_facts.h"

Facts sdkFacts() { return {PLUSFX_LAYOUT_FACTS}; }
