/*
 * Shows the program's page in a desktop window, preferring servers that already run on this
 * machine. A scan of the local port range decides the path: when it finds servers without a
 * window, this process shows the first, spawns viewers for the others and wakes agents whose
 * sessions are waiting. Otherwise a detached thread starts a server and passes its address to the
 * main thread through a shared UrlSlot. The main thread waits for that address, probes it until it
 * accepts connections, and then opens the window.
 */
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/window.h"
#include "modes/modes.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "setup/legacy/cleanup.h"
#include "setup/editors.h"
#include "update/updater.h"
#include "util/console.h"
#include "desktop/http_get.h"
#include "util/tcp_probe.h"
#include "util/runtime.h"
#include "util/utf8.h"
#include "web/server.h"
#include "web/routes/session_history.h"
#include "web/http/token.h"
#include "platform/exit_cleanup.h"

namespace tovik::modes {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

const std::string kTitle = std::string("MCP AI Tovik v") + TOVIK_VERSION;
// Stands in for the real address when the web thread delivers none. Its port matches kFirstPort,
// which probe_address falls back to, so the two have to change together.
const std::string kDefaultUrl = "http://127.0.0.1:8765";
// Both ends are included in the scan, so 8765 to 8865 makes 101 ports.
constexpr std::uint16_t kFirstPort = 8765;
constexpr std::uint16_t kLastPort = 8865;

struct RunningServer {
    std::string url;
    // True when the server reported an open session whose feedback is still outstanding; such a
    // server gets the wake-up message.
    bool active = false;
};

std::string local_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Tries the ports one after another and keeps servers that answer in the expected form and have no
// window connected. The result is in ascending port order, which decides the server shown by this
// process.
std::vector<RunningServer> scan_running_servers() {
    std::vector<RunningServer> found;
    for (std::uint32_t p = kFirstPort; p <= kLastPort; ++p) {
        auto port = static_cast<std::uint16_t>(p);
        // The short TCP probe comes first, so that a port nobody listens on does not cost an HTTP
        // request with its two-second limit.
        if (!tcp_probe("127.0.0.1", port, std::chrono::milliseconds(200))) continue;
        // Our own instances answer with the token from their token file.
        auto token = web::peer_token_for(local_url(port)).value_or("");
        auto reply = desktop::http_get(local_url(port) + "/api/current-session", std::chrono::seconds(2),
                                       desktop::kDefaultMaxBody, token);
        if (!reply) continue;
        // With exceptions turned off, invalid JSON gives a discarded value, so some other
        // program's answer on this port is skipped rather than ending the scan.
        json body = json::parse(reply->body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) continue;
        // A boolean has_session is what marks the reply as coming from one of these servers; its
        // value does not matter for being listed.
        auto has = body.find("has_session");
        if (has == body.end() || !has->is_boolean()) continue;
        std::string url = local_url(port);
        eprintln("[RECOVER] 发现已运行的 MCP AI Tovik 服务: " + url);
        // A missing, negative or non-integer count stays at zero, and the server is then treated
        // as having no window.
        std::uint64_t connections = 0;
        if (auto ws = body.find("ws_connections"); ws != body.end()) {
            if (ws->is_number_unsigned()) connections = ws->get<std::uint64_t>();
            else if (ws->is_number_integer() && ws->get<std::int64_t>() > 0) connections = ws->get<std::int64_t>();
        }
        if (connections > 0) {
            eprintln("[RECOVER] 服务 " + url + " 已有 " + std::to_string(connections) + " 个窗口连接，跳过");
            continue;
        }
        auto done = body.find("feedback_completed");
        // The feedback flag must be present and a boolean. A reply with has_session true and
        // feedback_completed false is active; without feedback_completed the same reply is not.
        bool active = has->get<bool>() && done != body.end() && done->is_boolean() && !done->get<bool>();
        if (active) eprintln("[RECOVER] 发现活跃会话，将在窗口连接后提交 '你好' 唤醒 Agent");
        found.push_back(RunningServer{url, active});
    }
    return found;
}

// Runs on a detached thread and therefore owns its list of addresses. The fixed one-second pause
// gives the windows, opened at about the same time, a chance to connect first. Results are
// ignored, so a failed request does not keep the next server from being tried.
void wake_waiting_agents(std::vector<std::string> urls) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& url : urls) {
        eprintln("[RECOVER] 自动提交 '你好' 唤醒 Agent: " + url);
        (void)desktop::http_request("POST", url + "/api/submit-feedback", R"({"feedback":"你好","images":[]})",
                                    "application/json", std::chrono::seconds(2), desktop::kDefaultMaxBody,
                                    web::peer_token_for(url).value_or(""));
    }
}

// Hands the web thread's address to the main thread, once.
struct UrlSlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> url;
    // Set when the web thread is finished, so that a waiter need not sit out the whole limit if no
    // address was sent.
    bool closed = false;

    void send(std::string u) {
        std::lock_guard lock(m);
        // The first address wins; a later send leaves it unchanged.
        if (!url) url = std::move(u);
        cv.notify_all();
    }
    void close() {
        std::lock_guard lock(m);
        closed = true;
        cv.notify_all();
    }
    std::string wait(std::chrono::seconds limit) {
        std::unique_lock lock(m);
        // The predicate is checked under the lock before sleeping, so a send or close that came
        // earlier is noticed, and spurious wake-ups are ignored.
        cv.wait_for(lock, limit, [&] { return url.has_value() || closed; });
        // Timeout and closing without an address both end here with the default; an address sent
        // before close is still returned.
        return url.value_or(kDefaultUrl);
    }
};

// Takes the slot by value, so the coroutine frame shares its ownership for as long as it runs.
asio::awaitable<void> web_thread_main(std::shared_ptr<UrlSlot> slot) {
    auto ex = co_await asio::this_coro::executor;
    auto server = web::web_server_new(ex);
    auto url = web::start_web_server(server);
    if (!url) {
        eprintln("Web 服务启动失败: " + url.error());
        // The main thread is released at once instead of waiting for its limit, and goes on with
        // the default address.
        slot->send(kDefaultUrl);
        co_return;
    }
    slot->send(*url);
    web::create_feedback_session(*server, ".", "🎉 欢迎使用 MCP AI Tovik！程序已成功启动。", 0);
    asio::steady_timer timer(ex);
    // Keeps the coroutine, and the server handle in its frame, alive; returning would let block_on
    // finish and the runtime be torn down.
    while (true) {
        timer.expires_after(std::chrono::seconds(3600));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void run_web_thread(std::shared_ptr<UrlSlot> slot) {
    std::unique_ptr<Runtime> rt;
    try {
        rt = Runtime::multi_thread();
    } catch (const std::exception& e) {
        eprintln(std::string("[ERROR] 创建异步运行时失败: ") + e.what());
        slot->close();
        return;
    }
    rt->block_on(web_thread_main(slot));
    slot->close();
    // The runtime ends with the server when this thread returns; the
    // process normally ends with the window first.
}

// "http://127.0.0.1:8765" -> host and port; the default probe address
// when it does not parse.
std::pair<std::string, std::uint16_t> probe_address(std::string url) {
    while (url.rfind("http://", 0) == 0) url.erase(0, 7);
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8765" gives "[::1]" and "8765",
    // and the brackets are then removed because make_address is given the bare address.
    auto colon = url.rfind(':');
    if (colon != std::string::npos) {
        std::string host = url.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        std::string port = url.substr(colon + 1);
        boost::system::error_code ec;
        asio::ip::make_address(host, ec);
        // The limit of five digits keeps std::stoul from overflowing. "70000" passes this test but
        // fails the 65535 check below, and "localhost:8765" fails as a host because it is no
        // numeric address; both give the default.
        bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        if (!ec && digits && std::stoul(port) <= 65535) return {host, static_cast<std::uint16_t>(std::stoul(port))};
    }
    return {"127.0.0.1", kFirstPort};
}

// Starts a detached thread for a function without arguments. Nothing can join it later, and
// failure to create it ends the process with code 101.
void start_thread(void (*body)()) {
    try {
        std::thread(body).detach();
    } catch (const std::exception& e) {
        eprintln(std::string("[ERROR] 启动线程失败: ") + e.what());
        platform::exit_now(101);
    }
}

}  // namespace

// Work that has to run beside the window is started before run_native_window is called on this
// thread.
int run_app_mode() {
    std::vector<RunningServer> found = scan_running_servers();
    if (!found.empty()) {
        eprintln("[RECOVER] 发现 " + std::to_string(found.size()) + " 个已运行的 MCP Server，恢复窗口连接");
        start_thread(update::update_check_thread_main);
        std::vector<std::string> active;
        for (const auto& s : found)
            if (s.active) active.push_back(s.url);
        if (!active.empty()) std::thread(wake_waiting_agents, std::move(active)).detach();
        if (auto exe = platform::executable_path()) {
            // Starts at 1 because the first server is shown by this process: with three found, two
            // viewers are spawned.
            for (size_t i = 1; i < found.size(); ++i)
                (void)platform::spawn_process(exe->string(), {"view", "--url", found[i].url},
                                              platform::SpawnOptions{platform::StdStream::Null, platform::StdStream::Null,
                                                                     platform::StdStream::Inherit, true});
        }
        desktop::run_native_window(found.front().url, kTitle);
    }

    auto exe = platform::executable_path();
    // Without a known executable path, the bare command name is passed instead.
    setup::configure_vscode_mcp(exe ? utf8::sanitize(exe->string()) : "mcp-ai-tovik");
    // Before any thread that reads the environment starts.
    platform::set_environment_variable("MCP_DESKTOP_MODE", "true");
    start_thread(setup::run_legacy_python_cleanup);
    // Shared ownership is needed because the web thread is detached and may still send after the
    // wait below has given up.
    auto slot = std::make_shared<UrlSlot>();
    try {
        std::thread(run_web_thread, slot).detach();
    } catch (const std::exception& e) {
        eprintln(std::string("[ERROR] 启动 Web 线程失败: ") + e.what());
        platform::exit_now(101);
    }
    std::string url = slot->wait(std::chrono::seconds(10));
    auto [host, port] = probe_address(url);
    // Gives the server up to 50 probes with a 100 ms pause after each failure. The window opens
    // afterwards even if none succeeded.
    for (int i = 0; i < 50; ++i) {
        if (tcp_probe(host, port, std::chrono::milliseconds(100))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    start_thread(update::update_check_thread_main);
    desktop::run_native_window(url, kTitle);
}

}  // namespace tovik::modes
