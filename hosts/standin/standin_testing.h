// The stand-in host's hooks for tests: failures made on purpose, and the
// count of memory blocks the classes hold, to show that a class gives back
// what it took however its creation or a setter ends.
#pragma once

#include "standin.h"

#include <cstddef>

namespace plusfx::standin {

// Makes the next allocation that fails: after `after` more sysmem_newptr calls
// on this thread succeed, the following one returns null (once). -1 disarms.
void failAllocationAfter(int after);
// Makes the next object_alloc on this thread return null (once).
void failNextObjectAlloc();

// Number of sysmem blocks currently held, over the whole process.
std::size_t heldBlocks();

}  // namespace plusfx::standin
