// The facts of layout_facts.h, against the project's own declarations.
#include "skeleton.h"

#include "layout_facts.h"

Facts ownFacts() { return {PLUSFX_LAYOUT_FACTS}; }
