/*
 * Opens the feedback client in a terminal window and waits until it can be reached. A start
 * derives name and title from the project folder, opens the window through run_blocking, then
 * alternates between reading the port file and probing the port it names. During that wait a guard
 * object holds the launched window; if the coroutine is destroyed half-way, the guard moves the
 * window to a process-wide list. A wait that runs to its end, ready or timed out, empties that
 * list along with its own guard.
 */
#include "copilot_cli/terminal_launcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "copilot_cli/tcp.h"
#include "platform/paths.h"
#include "platform/terminal_window.h"
#include "util/blocking.h"
#include "util/guarded.h"
#include "util/utf8.h"

namespace tovik::copilot_cli {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kReadyPause = std::chrono::milliseconds(100);

// The separators of a project folder's path: Windows takes both.
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

// The 10 seconds in the text are kReadyTries times kReadyPause (100 × 100 ms); change them
// together.
const char* const kReadyTimeout =
    "等待持久终端启动超时（10秒）。如果是无桌面环境，请先安装 tmux（sudo apt install tmux）并在 tmux 会话中运行";

// Works on bytes and expects valid UTF-8, where 0xC2 can only be a lead byte, so the pair test
// cannot hit the middle of another character. "x\xc2\x85y" becomes "xy".
std::string without_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) continue;
        // U+0080..U+009F are 0xC2 0x80..0x9F.
        if (c == 0xC2 && i + 1 < s.size()) {
            auto n = static_cast<unsigned char>(s[i + 1]);
            if (n >= 0x80 && n <= 0x9F) {
                // Skips the second byte of the pair; the loop's own step passes the first.
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

// Launches whose wait for the terminal was given up (their call was
// replaced, or the input ended): what they started stays held, so that it
// ends with this process, until a terminal is found ready.
Guarded<std::vector<platform::LaunchedWindow>>& unfinished_launches() {
    // Allocated once and never deleted, so no destructor runs at exit and a guard destroyed late
    // still finds a valid list.
    static auto* launches = new Guarded<std::vector<platform::LaunchedWindow>>();
    return *launches;
}

// What a launch started, held while it waits for the terminal: let go once
// the wait is over; kept among the unfinished launches when the wait is
// given up half-way.
class UnfinishedLaunch {
public:
    explicit UnfinishedLaunch(platform::LaunchedWindow window) : window_(std::move(window)) {}
    UnfinishedLaunch(const UnfinishedLaunch&) = delete;
    UnfinishedLaunch& operator=(const UnfinishedLaunch&) = delete;
    // Runs on unwinding or when the suspended coroutine is destroyed. After finish() the optional
    // is empty and nothing is stored.
    ~UnfinishedLaunch() {
        if (window_) unfinished_launches().lock()->push_back(std::move(*window_));
    }
    void finish() {
        window_.reset();
        let_go_of_unfinished_launches();
    }

private:
    std::optional<platform::LaunchedWindow> window_;
};

}  // namespace

std::string project_name_of(std::string_view dir) {
    std::string_view trimmed = dir;
    while (trimmed.size() > 1 && kSeparators.find(trimmed.back()) != std::string_view::npos) trimmed.remove_suffix(1);
    // For "/work/demo/" the trimmed text is "/work/demo", the cut is at 5 and the name starts at
    // 6. "/" is never trimmed to nothing, so its last part is empty and the whole text is used.
    const size_t cut = trimmed.find_last_of(kSeparators);
    std::string_view last = trimmed.substr(cut == std::string_view::npos ? 0 : cut + 1);
    // A drive ("C:") is no name either.
    const bool drive = last.size() == 2 && last[1] == ':' && kSeparators.size() > 1;
    std::string_view name = (last.empty() || last == "." || last == ".." || drive) ? dir : last;
    // Sanitizing comes first because without_controls relies on valid UTF-8.
    return platform::terminal_plain_text(without_controls(utf8::sanitize(name)));
}

std::string window_title(std::string_view project_name) { return "🐭 Tovik - " + std::string(project_name); }

std::vector<std::string> client_command(const std::string& exe, const std::string& session_id,
                                        const std::string& project_name, const std::string& port_folder) {
    std::vector<std::string> cmd{exe, "cli-feedback", "--session-id", session_id};
    // The emptiness test must precede front(), which is undefined on an empty string. An empty
    // name still goes out as an argument of its own.
    if (!project_name.empty() && project_name.front() == '-') {
        cmd.push_back("--project-name=" + project_name);
    } else {
        cmd.push_back("--project-name");
        cmd.push_back(project_name);
    }
    if (!port_folder.empty()) cmd.push_back("--port-dir=" + port_folder);
    return cmd;
}

Result<platform::LaunchedWindow> launch_cli_feedback_terminal(const std::string& exe, const std::string& session_id,
                                          const std::string& project_name, const std::string& title,
                                          const std::string& port_folder) {
    auto starts = platform::terminal_starts(platform::terminal_env(), title,
                                            client_command(exe, session_id, project_name, port_folder));
    auto r = platform::open_terminal_window(starts);
    if (!r) return make_error("启动终端失败: " + r.error());
    return std::move(*r);
}

asio::awaitable<bool> probe_terminal(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    // Asked before the close, after which the native handle is no longer valid.
    bool ours = peer_is_own_user(socket.native_handle());
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return ours;
}

// The parameters are taken by value because the coroutine uses them after suspending, when a
// caller's temporaries may be gone.
asio::awaitable<Result<std::uint16_t>> start_persistent_terminal(std::string session_id, std::string project_directory,
                                                                 std::filesystem::path port_file) {
    auto exe = platform::executable_path();
    if (!exe) co_return make_error("获取可执行文件路径失败: " + std::string(std::strerror(ENOENT)));
    const std::string name = project_name_of(project_directory);
    const std::string title = window_title(name);
    auto ex = co_await asio::this_coro::executor;
    // Everything named first: GCC 12 mishandles temporaries inside co_await expressions.
    auto launch = [exe = utf8::sanitize(exe->string()), session_id, name, title,
                   folder = port_file.parent_path().string()] {
        return launch_cli_feedback_terminal(exe, session_id, name, title, folder);
    };
    auto launching = run_blocking(ex, std::move(launch));
    auto launched = co_await std::move(launching);
    if (!launched) co_return make_error(launched.error());
    // From here on each way out either calls finish() or leaves the window to the guard's
    // destructor.
    UnfinishedLaunch held(std::move(*launched));

    asio::steady_timer pause(ex);
    for (int i = 0; i < kReadyTries; ++i) {
        // A port in the file is not enough, as the file may outlive the terminal that wrote it;
        // the probe decides.
        if (auto port = read_port_file(port_file)) {
            if (co_await probe_terminal(*port)) {
                held.finish();
                co_return *port;
            }
        }
        pause.expires_after(kReadyPause);
        // A cancelled wait throws here, and the unwinding hands the window to the unfinished
        // launches.
        co_await pause.async_wait(asio::use_awaitable);
    }
    held.finish();
    co_return make_error(kReadyTimeout);
}

void let_go_of_unfinished_launches() { unfinished_launches().lock()->clear(); }

}  // namespace tovik::copilot_cli
