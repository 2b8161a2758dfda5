/*
 * Names the calling thread through pthread_setname_np and discards its result.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace tovik::platform {

void name_this_thread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

}  // namespace tovik::platform
