// The image on the clipboard of the graphical session, through the
// session's own clipboard tool: wl-paste under Wayland, xclip under X11,
// PowerShell's clipboard classes on Windows.
#pragma once
#include <chrono>
#include <string>

namespace tovik::platform {

struct ClipboardImage {
    enum class Status {
        NoSession,    // neither WAYLAND_DISPLAY nor DISPLAY
        StartFailed,  // the tool could not be started (error: the system's text)
        TimedOut,     // the tool did not end in time and was killed
        NoImage,      // the tool ended with a failure (no image offered)
        BadOutput,    // the tool's text could not be decoded (error: why)
        Done,         // bytes: the image the tool gave
    };
    Status status = Status::NoSession;
    std::string tool;   // "wl-paste", "xclip" or "PowerShell"
    std::string error;
    std::string bytes;
};

// Asks for the clipboard's content as image/png. The tool gets an argument
// list (no shell), standard input /dev/null, and is looked up in the
// absolute entries of PATH only; it is killed when it has not ended within
// `limit`. On Windows it runs `powershell -NoProfile -Command SCRIPT` with a
// fixed script (nothing from outside in it) that prints the image as PNG in
// Base64, which is decoded here.
ClipboardImage read_clipboard_png(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tovik::platform
