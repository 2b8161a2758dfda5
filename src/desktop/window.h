// The viewer window: the page in a native top-level window.
#pragma once
#include <string>

namespace tovik::desktop {

// Runs the window's event loop on the calling thread; closing the window
// ends the process with exit code 0.
[[noreturn]] void run_native_window(const std::string& url, const std::string& title);

}  // namespace tovik::desktop
