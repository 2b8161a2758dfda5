#include "platform/memory.h"

#include <windows.h>

namespace tovik::platform {

// Windows commits the pages of a new allocation as they are first written;
// there is no cheaper way in for them here.
void prefault(void*, std::size_t) {}

// The process heap is one heap for all threads already, and it decommits
// large freed blocks by itself.
void limit_allocator_arenas() {}

void release_free_memory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace tovik::platform
