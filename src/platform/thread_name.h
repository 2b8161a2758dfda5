// A name for the calling thread, as debuggers, `top -H` and /proc show it
// (at most 15 bytes on Linux). A debugging aid: failure is ignored.
#pragma once

namespace tovik::platform {

void name_this_thread(const char* name);

}  // namespace tovik::platform
