#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovik::platform {

namespace {

// Arenas the threads share. Requests are short and rarely contend; a
// picture's decode takes its blocks from the mapping path below anyway.
constexpr int kArenas = 2;
// Blocks from this size up are mapped on their own and unmapped on free.
// Fixed, so that freeing one large block does not raise the threshold and
// make the next pictures' buffers live inside an arena, where they stay.
constexpr int kMapFrom = 1 << 20;
// Free memory at an arena's top kept for the next allocations.
constexpr int kKeepAtTop = 4 << 20;

}  // namespace

void prefault(void* data, std::size_t size) {
#if defined(MADV_POPULATE_WRITE)
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + size) & ~(page - 1);
    // Older kernels refuse the advice; the writes then fault as usual.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

void limit_allocator_arenas() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, kArenas);
    ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
    ::mallopt(M_TRIM_THRESHOLD, kKeepAtTop);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace tovik::platform
