#include "desktop/window.h"

#include <memory>

#include "desktop/navigation.h"
#include "desktop/poll.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/webview.h"
#include "util/console.h"
#include "web/http/token.h"
#include "platform/exit_cleanup.h"

namespace tovik::desktop {

// Reloads a page that comes up blank (no body, an empty body, or a hidden
// one). The retry count survives the reloads in sessionStorage, so each
// load waits the delay at the count's position before it looks, and the
// reloads stop after the fifth; a page that shows content resets it.
const char* const kWindowInitScript = R"JS((function () {
  var KEY = '__mcpTovikBlankRetries';
  var maxRetries = 5;
  var delays = [1000, 2000, 3000, 5000, 8000];
  var retryCount = 0;
  try { retryCount = parseInt(window.sessionStorage.getItem(KEY) || '0', 10) || 0; } catch (e) {}
  function remember(n) {
    try {
      if (n > 0) window.sessionStorage.setItem(KEY, String(n));
      else window.sessionStorage.removeItem(KEY);
    } catch (e) {}
  }
  function isBlank() {
    var body = document.body;
    if (!body) return true;
    if (body.innerHTML.trim() === '') return true;
    return window.getComputedStyle(body).visibility === 'hidden';
  }
  function check() {
    if (retryCount >= maxRetries) {
      console.error('[MCP-Tovik] 已达最大重试次数 (' + maxRetries + ')，停止重试');
      remember(0);
      return;
    }
    if (!isBlank()) {
      remember(0);
      return;
    }
    retryCount += 1;
    remember(retryCount);
    var next = delays[Math.min(retryCount, delays.length - 1)];
    console.error('[MCP-Tovik] 检测到空白页面（第 ' + retryCount + '/' + maxRetries + ' 次），' +
                  (next / 1000) + ' 秒后重新加载...');
    setTimeout(function () { window.location.reload(); }, 500);
  }
  setTimeout(check, delays[Math.min(retryCount, delays.length - 1)]);
})();)JS";

std::optional<WindowCommand> parse_ipc_message(std::string_view message) {
    if (message == "minimize") return WindowCommand::Minimize;
    if (message == "restore") return WindowCommand::Restore;
    return std::nullopt;
}

void on_ipc_message(std::string_view message, const PostCommand& post) {
    if (auto command = parse_ipc_message(message)) {
        (void)post(*command);
        return;
    }
    eprintln(std::string("[IPC] 未知消息: ").append(message));
}

bool on_navigation(const std::string& base, const std::string& target,
                   const std::function<void(const std::string&)>& open_external) {
    if (navigation_allowed(base, target)) return true;
    eprintln("[DESKTOP] 在默认浏览器中打开外部链接（navigation）: " + target);
    open_external(target);
    return false;
}

void on_new_window_request(const std::string& target, const std::function<void(const std::string&)>& open_external) {
    eprintln("[DESKTOP] 在默认浏览器中打开外部链接（new_window）: " + target);
    open_external(target);
}

namespace {

// The page's own background (#1e1e1e): the window and the web view show it
// until the page paints, so a dark page never flashes light.
constexpr platform::Colour kPageBackground{30, 30, 30, 255};

// Only http and https addresses reach the browser; the rest are dropped.
void open_external(const std::string& url) { (void)platform::open_in_browser(url); }

void print_webview_failure(const std::string& why) {
    eprintln("[ERROR] WebView 创建失败: " + why);
    eprintln("[INFO] Linux 用户请确保已安装 WebKitGTK 运行库（Debian 软件包 libwebkit2gtk-4.1-0）");
    eprintln("[INFO] 安装命令: sudo apt-get install libwebkit2gtk-4.1-0");
}

void handle_window_command(platform::WebViewWindow& window, std::uint32_t event) {
    switch (static_cast<WindowCommand>(event)) {
        case WindowCommand::Restore:
            window.restore();
            window.focus();
            break;
        case WindowCommand::Minimize:
            window.minimize();
            break;
    }
}

}  // namespace

void run_native_window(const std::string& url, const std::string& title) {
    // Without the web-view library the window still opens, empty; without
    // the toolkit there is no window at all.
    auto libraries = platform::load_web_view_libraries();
    if (!libraries) print_webview_failure(libraries.error());
    auto made = platform::WebViewWindow::create(
        platform::WindowSettings{title, kWindowWidth, kWindowHeight, kWindowMinWidth, kWindowMinHeight, kPageBackground});
    if (!made) {
        eprintln("[ERROR] 无法创建窗口: " + made.error());
        platform::exit_now(101);
    }
    // The window lives until the process ends.
    platform::WebViewWindow& window = *made.value().release();
    window.set_user_event_handler([&window](std::uint32_t event) { handle_window_command(window, event); });
    window.set_close_handler([&window] { window.quit(0); });

    // The server's token: from the address when it carries one, else (our
    // own server on this machine) from its token file. The page keeps it
    // from its address and adds it to its requests; the poll sends it itself.
    const std::string clean = web::url_without_token(url);
    const std::string page = web::peer_page_url(url);
    auto proxy_post = [proxy = window.proxy()](WindowCommand c) { return proxy.post(static_cast<std::uint32_t>(c)); };
    if (!start_session_poll_thread(clean, proxy_post, web::peer_token_for(page).value_or(""))) {
        eprintln("[ERROR] 无法启动会话轮询线程");
        platform::exit_now(101);
    }

    platform::WebViewSettings web;
    web.url = page;
    web.background = kPageBackground;
    web.init_scripts = {kWindowInitScript};
    web.on_ipc = [post = PostCommand(proxy_post)](const std::string& message) { on_ipc_message(message, post); };
    web.on_navigation = [base = clean](const std::string& target) { return on_navigation(base, target, open_external); };
    web.on_new_window = [](const std::string& target) { on_new_window_request(target, open_external); };
    web.download_dir = platform::downloads_dir();
    if (libraries) {
        if (auto attached = window.attach_web_view(std::move(web)); !attached) print_webview_failure(attached.error());
    }

    platform::exit_now(window.run());
}

}  // namespace tovik::desktop
