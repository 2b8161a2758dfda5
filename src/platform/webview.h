// A top-level window that hosts a web view, with its event loop on the
// main thread. The toolkit is loaded when the first window is made, so a
// process that never opens one does not pay for it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik::platform {

struct WebViewLoop;

// Posts user events to a window's event loop from any thread. Copies share
// the loop; a default-made proxy posts nothing.
class EventProxy {
public:
    EventProxy() = default;
    explicit EventProxy(std::shared_ptr<WebViewLoop> loop) : loop_(std::move(loop)) {}
    // Queues `event` for the loop's user-event handler and wakes the loop.
    // False when there is no loop to post to.
    bool post(std::uint32_t event) const;

private:
    std::shared_ptr<WebViewLoop> loop_;
};

// A colour, 0..255 each.
struct Colour {
    std::uint8_t red = 255, green = 255, blue = 255, alpha = 255;
};

struct WindowSettings {
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    // What the window shows from its first frame until its content draws.
    Colour background;
};

struct WebViewSettings {
    std::string url;
    // Background behind the page while it loads.
    Colour background;
    // Run at document start in the top frame of every page, before the
    // page's own scripts, in this order. The `window.ipc` shim comes first.
    std::vector<std::string> init_scripts;
    // window.ipc.postMessage(text) from the page; main thread.
    std::function<void(const std::string&)> on_ipc;
    // Before each navigation of the page; true lets it go ahead.
    std::function<bool(const std::string&)> on_navigation;
    // A request for a new window (a link with a new-window target, or
    // window.open); it is always denied after the call.
    std::function<void(const std::string&)> on_new_window;
    // Where downloads the page starts are saved; none cancels them.
    std::optional<std::filesystem::path> download_dir;
};

// Loads the toolkit and the web-view libraries into the process (once);
// fails naming the library that is missing.
Result<void> load_web_view_libraries();

// The window and its event loop. Every method but proxy() must be called on
// the thread that made it.
class WebViewWindow {
public:
    // Loads the toolkit, connects to the display and makes the window,
    // shown, with no content yet. Fails when the toolkit's libraries are
    // missing or there is no display. Standard output is pointed at
    // /dev/null first: nothing of the toolkit, or of the web view's helper
    // processes, may ever write there.
    static Result<std::unique_ptr<WebViewWindow>> create(const WindowSettings& settings);

    ~WebViewWindow();
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    // Loads the web-view library and puts a web view showing
    // `settings.url` into the window.
    Result<void> attach_web_view(WebViewSettings settings);

    EventProxy proxy() const;

    // The loop calls `handler` for every posted user event.
    void set_user_event_handler(std::function<void(std::uint32_t)> handler);
    // The loop calls `handler` when the user asks to close the window. The
    // window stays until the handler calls quit().
    void set_close_handler(std::function<void()> handler);

    // Runs the event loop until quit(); returns the code given to quit().
    int run();
    void quit(int code);

    void minimize();
    // Un-minimises the window.
    void restore();
    // Brings the window to the foreground when it is visible, not
    // minimised and not already the active window.
    void focus();

    struct Impl;

private:
    explicit WebViewWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Where a download named `suggested` (by the page or the server) is saved
// in `dir`: only its last path part, without control characters or leading
// and trailing dots and blanks ("download" when nothing is left), and
// "name (1).ext", "name (2).ext", ... when the name is taken.
std::filesystem::path unique_download_path(const std::filesystem::path& dir, std::string_view suggested);

}  // namespace tovik::platform
