#include "platform/thread_name.h"

namespace tovik::platform {

// Thread descriptions need Windows 10 1607 and help nothing but a
// debugger: left out.
void name_this_thread(const char*) {}

}  // namespace tovik::platform
