#include "platform/memory.h"

namespace tovik::platform {

// Windows commits the pages of a new allocation as they are first written;
// there is no cheaper way in for them here.
void prefault(void*, std::size_t) {}

}  // namespace tovik::platform
