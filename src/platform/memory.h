// The process's memory: pages a big buffer is about to be written with,
// and the allocator's hold on memory the program no longer uses.
//
// A server lives all day; the allocator must not keep what one large
// answer (a few decoded pictures) once needed. `limit_allocator_arenas`
// runs once at start, before any second thread: the allocator then keeps
// a few arenas shared by all threads instead of one per thread that ever
// allocated, and big blocks go straight back to the system when freed.
// `release_free_memory` hands the free pages every arena still holds back
// to the system; it costs a walk over the arenas' free lists, so it runs
// after a large answer has been written, not on every request.
#pragma once
#include <cstddef>

namespace tovik::platform {

// Maps in, writable, the pages of [data, data + size) that lie wholly in it,
// ahead of the writes that would otherwise fault them in one by one. A
// hint only: where the system has no such call it does nothing.
void prefault(void* data, std::size_t size);

// Bounds the allocator's arenas and fixes the size from which a block is
// mapped on its own (and unmapped when freed). Call first thing in main.
void limit_allocator_arenas();

// Gives the allocator's free pages back to the system.
void release_free_memory();

}  // namespace tovik::platform
