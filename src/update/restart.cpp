/*
 * Works out which executable a restart should start, decides from arguments, terminal and
 * environment how the process was launched, and schedules its exit. The path and mode decisions
 * take their inputs as parameters, with thin wrappers supplying the real system values.
 */
#include "update/restart.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <cstring>

#include "platform/install_files.h"
#include "platform/stdio.h"
#include "update/updater.h"
#include "util/console.h"
#include "util/utf8.h"
#include "util/path_text.h"
#include "platform/exit_cleanup.h"

namespace tovik::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

fs::path restart_candidate(std::string running, const std::function<bool(const fs::path&)>& exists) {
    static constexpr std::string_view kDeleted = " (deleted)";
    // Has to come before the ".old" test: "/opt/tovik/app.old (deleted)" first becomes
    // "/opt/tovik/app.old" and then gives "/opt/tovik/app".
    if (running.ends_with(kDeleted)) running.resize(running.size() - kDeleted.size());
    const fs::path path = path_from_utf8(running);
    if (running.ends_with(".old")) {
        // The file name without its last extension: app.old -> app.
        fs::path candidate = path.parent_path() / path.stem();
        if (exists(candidate)) return candidate;
    }
    // This path is returned without asking exists, so a caller may get a name with no file behind
    // it.
    return path;
}

Result<fs::path> resolve_restart_exe_path() {
    auto exe = running_executable_path();
    if (!exe) return make_error("获取可执行文件路径失败: 系统没有给出正在运行的程序的路径");
    return restart_candidate(utf8_of_path(*exe), [](const fs::path& p) { return platform::entry_exists(p); });
}

bool is_mcp_mode(const std::vector<std::string>& args, bool stdin_is_terminal) {
    bool app = false;
    for (const auto& a : args) {
        if (a == "server") return true;
        // Remembered rather than returned, since a later "server" still wins: "app server" is MCP
        // mode.
        if (a == "app") app = true;
    }
    return !app && !stdin_is_terminal;
}

bool is_mcp_mode() { return is_mcp_mode(platform::process_arguments(), platform::stdin_is_console()); }

bool is_desktop_mode() {
    const char* v = std::getenv("MCP_DESKTOP_MODE");
    return v != nullptr && utf8::is_valid(v) && std::strcmp(v, "true") == 0;
}

// Returns at once; the wait runs as a detached coroutine, so the exit happens only if ex is still
// being run when the timer fires.
void exit_after_delay(asio::any_io_executor ex) {
    asio::co_spawn(
        ex,
        []() -> asio::awaitable<void> {
            auto timer = asio::steady_timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
            co_await timer.async_wait(asio::use_awaitable);
            platform::exit_now(0);
        },
        asio::detached);
}

}  // namespace tovik::update
