/*
 * Reports the state of the program's update and drives it from download to restart. A recheck that
 * finds an update stores its result; the status route shows the stored result, and the start route
 * works from it, detaching a download whose progress the progress route reads back. A restart
 * either leaves the work to a pending update script or gives up the port, starts a new process and
 * schedules this one's exit.
 */
#include "web/routes/update_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "platform/install_files.h"
#include "platform/process.h"
#include "update/install.h"
#include "update/restart.h"
#include "update/updater.h"
#include "update_settings.h"
#include "util/console.h"
#include "web/server.h"

namespace tovik::web {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

Response refuse(std::string error) { return Response::json({{"error", std::move(error)}, {"success", false}}); }

}  // namespace

Response handle_update_status(RouteContext&) {
    const bool desktop = update::is_desktop_mode();
    auto r = update::get_update_check_result();
    if (!r) {
        // With no stored check result the reply is shorter: latest_version, download_url, filename
        // and sha256 are absent, not empty.
        return Response::json({{"changelog", ""},
                               {"current_version", std::string(update::kVersion)},
                               {"file_size", 0},
                               {"force_update", false},
                               {"has_update", false},
                               {"is_desktop", desktop}});
    }
    return Response::json({{"changelog", r->changelog},
                           {"current_version", r->current_version},
                           {"download_url", r->download_url},
                           {"file_size", r->file_size},
                           {"filename", r->filename},
                           {"force_update", r->force_update},
                           {"has_update", r->has_update},
                           {"is_desktop", desktop},
                           {"latest_version", r->latest_version},
                           {"sha256", r->sha256}});
}

Response handle_update_progress(RouteContext&) {
    auto p = update::get_update_progress();
    // No recorded progress is reported as "idle" with zeros, with the same keys as a running
    // download, so a reader needs no special case.
    if (!p) return Response::json({{"downloaded", 0}, {"error", nullptr}, {"percent", 0}, {"status", "idle"}, {"total", 0}});
    return Response::json({{"downloaded", p->downloaded},
                           {"error", p->error ? json(*p->error) : json(nullptr)},
                           {"percent", p->percent},
                           {"status", p->status},
                           {"total", p->total}});
}

asio::awaitable<Response> handle_update_start(RouteContext&) {
    if (update::is_desktop_mode()) {
        co_return refuse(std::string("桌面应用暂不支持应用内升级，请前往 ") + update::kDownloadPage + " 下载最新版本安装。");
    }
    auto stored = update::get_update_check_result();
    // The download uses the address, digest and size of the stored result. No new check is made
    // here, so without a stored update there is nothing to start.
    if (!stored || !update::announces_update(*stored)) co_return refuse("没有可用的更新");
    if (auto exe = update::resolve_restart_exe_path()) {
        // Tested before the guard is taken and the progress is set, so a refusal leaves neither
        // behind.
        if (auto w = update::check_install_dir_writable(*exe); !w) co_return refuse(w.error());
    }
    // Lets one update run at a time. The guard is moved into the download below, because the claim
    // has to outlast this request.
    auto guard = update::InProgressGuard::try_acquire();
    if (!guard) co_return refuse("更新已在进行中");
    // Set after the guard, so a refused second start cannot reset the figures of the running
    // download, and before the spawn, so a page that polls right after the reply does not find old
    // progress.
    update::set_update_progress({"downloading", std::nullopt, 0, stored->file_size, 0});
    auto ex = co_await asio::this_coro::executor;
    // Detached: the reply goes out while the download runs, and its outcome is to be read from the
    // progress route, not from this reply.
    asio::co_spawn(ex,
                   update::download_and_install_update(std::move(*guard), stored->download_url, stored->sha256,
                                                       stored->file_size),
                   asio::detached);
    co_return Response::json({{"message", "更新已开始下载"}, {"success", true}});
}

asio::awaitable<Response> handle_update_recheck(RouteContext&) {
    auto checking = update::check_for_update();
    auto r = co_await std::move(checking);
    if (!r) co_return refuse("检查失败: " + r.error());
    if (r->has_update) {
        // Kept for handle_update_start, which refuses to run without a stored result.
        update::store_update_check_result(*r);
        co_return Response::json({{"current_version", r->current_version},
                                  {"has_update", true},
                                  {"latest_version", r->latest_version},
                                  {"success", true}});
    }
    co_return Response::json({{"current_version", r->current_version}, {"has_update", false}, {"success", true}});
}

asio::awaitable<Response> handle_restart(RouteContext& ctx) {
    // Refused before anything is touched, so the server goes on listening as before.
    if (update::is_mcp_mode()) {
        co_return Response::json({{"error", "MCP 模式下无法自动重启。更新已安装，下次启动时将使用新版本。"},
                                  {"mcp_mode", true},
                                  {"success", false}});
    }
    auto ex = co_await asio::this_coro::executor;
    // A pending script does the replacing and restarting itself, so this branch must only exit;
    // spawning here as well would start the program a second time.
    if (update::update_script_pending()) {
        update::exit_after_delay(ex);
        co_return Response::json({{"message", "应用正在退出，更新脚本将完成替换并重启"}, {"script_mode", true}, {"success", true}});
    }
    // Resolved before listening is paused: an error can then be returned without having to reopen
    // the port.
    auto exe = update::resolve_restart_exe_path();
    if (!exe) co_return refuse(exe.error());

    std::vector<std::string> args = platform::process_arguments();
    // The first entry is dropped because the executable's path is passed to spawn_process
    // separately.
    if (!args.empty()) args.erase(args.begin());
    // The new process takes the port over: this one stops accepting first
    // (open connections, this one included, stay).
    std::shared_ptr<WebServer> state = ctx.state;
    auto pausing = state->pause_listening();
    // An error here means there was no listener to close. The restart goes on, and paused then
    // keeps the failure branch from reopening anything.
    auto paused = co_await std::move(pausing);
    auto started = platform::spawn_process(
        exe->string(), args,
        platform::SpawnOptions{platform::StdStream::Inherit, platform::StdStream::Inherit, platform::StdStream::Inherit,
                               true});
    if (!started) {
        // The old process stays in service when the new one cannot be started, so it has to take
        // its port back. If that fails too, it is only printed; the reply reports the failed
        // start.
        if (paused) {
            auto resuming = state->resume_listening();
            if (auto back = co_await std::move(resuming); !back) eprintln("[WEB] 无法重新监听: " + back.error());
        }
        co_return refuse("重启失败: " + started.error());
    }
    // Reached only once the new process has started. The exit is delayed because the reply below
    // still has to go out over the open connection.
    update::exit_after_delay(ex);
    co_return Response::json({{"message", "应用正在重启"}, {"success", true}});
}

}  // namespace tovik::web
