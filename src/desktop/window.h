// The viewer window: the page in a native top-level window.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::desktop {

// The user event of the window's event loop. Posted by the page's IPC
// messages and by the session poll; carried out on the main thread.
enum class WindowCommand : std::uint8_t { Minimize = 0, Restore = 1 };

// Posts a command to the window's event loop from any thread; false when
// the loop is gone.
using PostCommand = std::function<bool(WindowCommand)>;

// Runs the window's event loop on the calling thread, which must be the
// process's main thread; closing the window ends the process with exit
// code 0.
[[noreturn]] void run_native_window(const std::string& url, const std::string& title);

// --- the pieces of the window that do not need a display -----------------

// The command a page-to-host message asks for: exactly "minimize" or
// "restore"; anything else is unknown.
std::optional<WindowCommand> parse_ipc_message(std::string_view message);

// Handles one page-to-host message: posts its command, or prints the
// unknown message.
void on_ipc_message(std::string_view message, const PostCommand& post);

// Called before every navigation of the page: true to let it happen.
// Addresses the window does not keep are opened with `open_external`, and
// the navigation is denied.
bool on_navigation(const std::string& base, const std::string& target,
                   const std::function<void(const std::string&)>& open_external);

// Every request for a new window is opened with `open_external` and denied.
void on_new_window_request(const std::string& target, const std::function<void(const std::string&)>& open_external);

// Runs in every page before its own scripts: reloads a page that comes up
// blank.
extern const char* const kWindowInitScript;

// Window settings.
inline constexpr int kWindowWidth = 1024;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 600;
inline constexpr int kWindowMinHeight = 400;

}  // namespace tovik::desktop
