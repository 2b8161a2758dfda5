// Memory a big buffer is about to be written with.
#pragma once
#include <cstddef>

namespace tovik::platform {

// Maps in, writable, the pages of [data, data + size) that lie wholly in it,
// ahead of the writes that would otherwise fault them in one by one. A
// hint only: where the system has no such call it does nothing.
void prefault(void* data, std::size_t size);

}  // namespace tovik::platform
