// Process entry: log subscriber, command line, and one mode.
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "copilot_cli/client/cli_feedback.h"
#include "copilot_cli/mcp_server.h"
#include "copilot_cli/setup.h"
#include "copilot_cli/tcp.h"
#include "desktop/window.h"
#include "mcp/server.h"
#include "modes/modes.h"
#include "platform/environment.h"
#include "platform/install_files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/stdio.h"
#include "setup/legacy/cleanup.h"
#include "update/updater.h"
#include "util/console.h"
#include "util/logging.h"
#include "util/runtime.h"
#include "util/utf8.h"
#include "platform/exit_cleanup.h"

namespace {

using namespace tovik;

const std::string kVersionText = std::string("MCP AI Tovik v") + TOVIK_VERSION;

// Ends the process with code 101. Being noreturn, it lets the catch branch in build_runtime end
// without a return value.
[[noreturn]] void fatal(const std::string& what) {
    eprintln(what);
    platform::exit_now(101);
}

std::unique_ptr<Runtime> build_runtime(Runtime::WorkerStart start = Runtime::WorkerStart::kAtBlockOn) {
    try {
        return Runtime::multi_thread(0, start);
    } catch (const std::exception& e) {
        fatal(std::string("[ERROR] 创建异步运行时失败: ") + e.what());
    }
}

// Takes a plain function, so the thread holds no reference to the caller's locals. Nobody joins
// it, and it may still be running when main ends the process. std::thread throws if the system
// cannot create a thread, which is fatal here.
void start_detached(void (*body)(), const char* what) {
    try {
        std::thread(body).detach();
    } catch (const std::exception& e) {
        fatal(std::string("[ERROR] 启动") + what + "线程失败: " + e.what());
    }
}

// rt is borrowed: run_server_mode owns the runtime and stays in block_on while this coroutine
// runs. A server error ends the process with code 1 from in here, so the shutdown after block_on
// is not reached.
boost::asio::awaitable<void> serve_mcp(Runtime* rt) {
    // Until the first line is answered the loop's one worker is all the
    // process runs: the other workers, the clean-up and the update check
    // start after it.
    // Named first: GCC 12 mishandles temporaries inside co_await expressions.
    std::function<void()> after_first_line = [rt] {
        rt->start_other_workers();
        start_detached(setup::run_legacy_python_cleanup, "清理");
        start_detached(update::update_check_thread_main, "更新检查");
    };
    auto serving = mcp::run_stdio_mcp_server(std::move(after_first_line));
    auto r = co_await std::move(serving);
    if (!r) {
        eprintln("[ERROR] MCP 服务器运行失败: " + r.error());
        platform::exit_now(1);
    }
}

int run_server_mode() {
    // Set before the runtime is built, because changing the environment while other threads read
    // it is a race on POSIX systems.
    platform::set_environment_variable("MCP_DESKTOP_MODE", "true");
    // kOnRequest goes with the start_other_workers call in serve_mcp; the other modes use the
    // default start and make no such call.
    auto rt = build_runtime(Runtime::WorkerStart::kOnRequest);
    rt->block_on(serve_mcp(rt.get()));
    rt->shutdown();
    return 0;
}

int run_copilot_server() {
    // When the executable's path cannot be found, this step is skipped and the server starts all
    // the same.
    if (auto exe = platform::executable_path()) copilot_cli::configure_copilot_cli_mcp(exe->string());
    auto rt = build_runtime();
    rt->block_on(copilot_cli::serve_copilot_cli());
    rt->shutdown();
    return 0;
}

int run_test_mode(const TestCmd& t) {
    auto rt = build_runtime();
    rt->block_on(modes::run_web_test(t.web, t.timeout));
    rt->shutdown();
    return 0;
}

// The order of the checks decides. The bundle signs come first, so an app bundle that also has a
// stdin handle still gets AppCmd, and a Copilot CLI name wins over ServerCmd. With none of these
// signs and no stdin handle, the result is AppCmd.
CliCommand default_mode(const std::string& argv0) {
    auto exe = platform::executable_path();
    if (exe && utf8::sanitize(exe->string()).find(".app/Contents/MacOS/") != std::string::npos) return AppCmd{};
    // A value that is not valid UTF-8 counts as not set.
    if (const char* b = std::getenv("__CFBundleIdentifier"); b != nullptr && utf8::is_valid(b)) return AppCmd{};
    // Started under the Copilot CLI's name, as that CLI's configuration
    // starts us (no subcommand). argv[0] counts because the name is usually
    // a link, and the executable path names the link's target.
    if (copilot_cli::is_copilot_cli_file_name(argv0) || (exe && copilot_cli::is_copilot_cli_file_name(exe->string())))
        return CopilotServerCmd{};
    if (platform::has_stdin_handle()) return ServerCmd{};
    return AppCmd{};
}

int dispatch(const CliCommand& cmd) {
    // std::visit needs a call operator that accepts each alternative of CliCommand, so a new
    // command does not compile until it is handled here.
    struct Visitor {
        int operator()(const ServerCmd&) const { return run_server_mode(); }
        int operator()(const AppCmd&) const { return modes::run_app_mode(); }
        int operator()(const ViewCmd& v) const { desktop::run_native_window(v.url, kVersionText); }
        int operator()(const VersionCmd&) const {
            std::cout << kVersionText << "\n";
            return 0;
        }
        int operator()(const CopilotServerCmd&) const { return run_copilot_server(); }
        int operator()(const CliFeedbackCmd& c) const {
            if (!c.port_dir.empty()) copilot_cli::use_port_folder(c.port_dir);
            if (c.legacy) copilot_cli::run_legacy_feedback_loop(c.session_id, c.project_name);
            else copilot_cli::run_feedback_tui(c.session_id, c.project_name);
            return 0;
        }
        int operator()(const TestCmd& t) const { return run_test_mode(t); }
        int operator()(const UpdateCheckCmd&) const { return update::run_update_check_helper(); }
    };
    return std::visit(Visitor{}, cmd);
}

}  // namespace

int main(int argc, char** argv) {
    platform::limit_allocator_arenas();
    platform::ignore_broken_pipe();
    if (auto r = install_log_subscriber(); !r) fatal("[ERROR] 安装日志订阅器失败: " + r.error());

    std::vector<std::string> args(argv, argv + argc);
#ifdef _WIN32
    // The C runtime's argv is in the ANSI code page; the arguments as UTF-8
    // come from the wide command line.
    if (auto wide = platform::process_arguments(); wide.size() == args.size()) args = std::move(wide);
#endif
    auto parsed = parse_cli(args);
    // Parsing can itself end the run: its texts go to stdout and stderr, its code becomes the exit
    // code, and no mode is started.
    if (auto* e = std::get_if<CliExit>(&parsed)) {
        std::cout << e->out;
        std::cerr << e->err;
        platform::exit_now(e->code);
    }
    const Cli& cli = std::get<Cli>(parsed);
    // A command given by the user wins over default_mode. args is empty when argc is 0, so args[0]
    // is read only after that check.
    int code = dispatch(cli.command ? *cli.command : default_mode(args.empty() ? std::string() : args[0]));
    platform::exit_now(code);
}
