// Whether this machine can show the program's own viewer window.
#pragma once

namespace tovik::platform {

// A display is there (DISPLAY or WAYLAND_DISPLAY) and the web-view
// libraries are installed. Looks for the library files only; nothing is
// loaded into the calling process.
bool viewer_can_start();

}  // namespace tovik::platform
