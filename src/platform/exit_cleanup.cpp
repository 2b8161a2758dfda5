#include "platform/exit_cleanup.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tovik::platform {

void exit_now(int code) {
    run_exit_cleanup();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace tovik::platform
