#include "platform/viewer.h"

#include <cstdlib>
#include <filesystem>

namespace tovik::platform {
namespace {

// The viewer window is part of this build (GTK and WebKitGTK are loaded
// when it opens); without a display or the libraries the page goes to the
// system browser instead.
constexpr bool kViewerWindowBuilt = true;

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return true;
    }
    return false;
}

bool library_installed(const char* file) {
    std::error_code ec;
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib",
                            "/usr/local/lib"}) {
        if (std::filesystem::exists(std::filesystem::path(dir) / file, ec)) return true;
    }
    return false;
}

}  // namespace

bool viewer_can_start() {
    if (!kViewerWindowBuilt) return false;
    return has_display() && library_installed("libwebkit2gtk-4.1.so.0") && library_installed("libgtk-3.so.0");
}

}  // namespace tovik::platform
