/*
 * Runs one feedback call from raw arguments to tool result. The answer source, terminal or web
 * page, runs as a separate task that shares an Exchange with the handler: it stores the outcome,
 * then signals. The handler loops over three waits (cancellation, that signal, a 2 s tick) and
 * after each wake reads the shared state to decide what happened. Ticks pass through next_tick,
 * which picks the notifications to write. The stored outcome finally becomes an error, an "ended"
 * text or a reply built on the work pool.
 */
#include "copilot_cli/tool.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "copilot_cli/reply.h"
#include "copilot_cli/terminal_call.h"
#include "env/detect.h"
#include "platform/clock.h"
#include "util/console.h"
#include "util/notify.h"
#include "base/result.h"
#include "util/work_pool.h"
#include "web/launcher.h"
#include "web/server.h"

namespace tovik::copilot_cli {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using json = nlohmann::json;

namespace {

const char* const kDefaultSummary = "我已完成了您请求的任务。";
const char* const kEndedReply = "⚠️ 反馈会话已结束（超时或用户取消）。请重新发起对话。";

// Scans left to right and never looks again at text it has inserted. `from` must not be empty: it
// would match at the same position for ever.
std::string replace_all(const std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (true) {
        size_t at = s.find(from, pos);
        if (at == std::string::npos) break;
        out.append(s, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
}

json message_notification(std::string data) {
    return json{{"jsonrpc", "2.0"},
                {"method", "notifications/message"},
                {"params", {{"data", std::move(data)}, {"level", "info"}, {"logger", "tovik"}}}};
}

using Outcome = Result<std::optional<json>>;

// The answer source, running as a task of its own so that its progress
// survives the ticks of the wait. Lives until that task has ended.
struct Exchange {
    explicit Exchange(asio::any_io_executor ex) : done(ex) {}
    asio::cancellation_signal drop;
    Notify done;
    // Unset while the task runs. Once set it is an error, an empty optional (the session ended
    // without an answer) or the answer's JSON.
    std::optional<Outcome> outcome;
};

asio::awaitable<void> run_terminal_exchange(std::shared_ptr<Exchange> x, std::string summary, std::string project,
                                            CancelToken cancel, CancelToken withdrawn, std::uint64_t timeout) {
    auto call = call_persistent_terminal(std::move(summary), std::move(project), std::move(cancel), timeout,
                                         std::move(withdrawn));
    Outcome r = co_await std::move(call);
    // Stored before the signal, so that a woken handler finds it.
    x->outcome.emplace(std::move(r));
    x->done.notify();
}

asio::awaitable<void> run_web_exchange(std::shared_ptr<Exchange> x, std::string project, std::string summary,
                                       std::uint64_t timeout) {
    // This source has no error value of its own; an exception from it is turned into an outcome by
    // the completion handler in start_exchange.
    auto wait = web::launch_ui_and_wait_feedback(std::move(project), std::move(summary), timeout);
    std::optional<json> r = co_await std::move(wait);
    x->outcome.emplace(Outcome(std::move(r)));
    x->done.notify();
}

// The completion handler holds `x`, so the cancellation signal and the outcome outlive the task
// even when the handler has already returned. A task that throws before storing an outcome gets a
// general error stored for it; without that the wait loop would never see an end.
template <class Task>
void start_exchange(asio::any_io_executor ex, const std::shared_ptr<Exchange>& x, Task task) {
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(x->drop.slot(), [x](std::exception_ptr e) {
                       if (e && !x->outcome) {
                           x->outcome.emplace(make_error("内部错误"));
                           x->done.notify();
                       }
                   }));
}

// The runtime under a call's strand: the web server must not be tied to it.
asio::any_io_executor underlying(const asio::any_io_executor& ex) {
    // Matches only a strand over any_io_executor; for other executors the given one is returned
    // unchanged.
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    return ex;
}

}  // namespace

CopilotArguments read_copilot_arguments(const json& arguments) {
    CopilotArguments a{".", kDefaultSummary, kDefaultTimeout};
    if (arguments.is_object()) {
        if (auto p = arguments.find("project_directory"); p != arguments.end() && p->is_string())
            a.project_directory = p->get<std::string>();
        if (auto s = arguments.find("summary"); s != arguments.end() && s->is_string()) a.summary = s->get<std::string>();
        if (auto t = arguments.find("timeout"); t != arguments.end()) {
            // Non-negative integers parsed from JSON are stored as unsigned, so the full 64-bit
            // range gets through here. The signed branch serves values built in code and keeps -5
            // out, which would otherwise wrap to a huge number. Floats, even 60.0, match neither
            // branch and leave the default.
            if (t->is_number_unsigned()) a.timeout = t->get<std::uint64_t>();
            else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) a.timeout = static_cast<std::uint64_t>(t->get<std::int64_t>());
        }
    }
    // The patterns are two characters long, a backslash and a letter; real line feeds pass
    // untouched.
    a.summary = replace_all(replace_all(a.summary, "\\n", "\n"), "\\r", "");
    return a;
}

bool use_web_path() {
    // A TMUX variable that is set but empty counts as not being in tmux.
    const char* tmux = std::getenv("TMUX");
    if (tmux != nullptr && *tmux != '\0') return false;
    return env::is_remote_session();
}

std::string get_local_ip() {
    try {
        asio::io_context ioc;
        asio::ip::udp::socket s(ioc);
        s.open(asio::ip::udp::v4());
        s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
        // Nothing is sent: connecting only makes the system pick the interface.
        s.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4("8.8.8.8"), 80));
        // After the connect the socket's local address is that of the chosen interface. With no
        // route the connect throws, which leads to the fallback below.
        return s.local_endpoint().address().to_string();
    } catch (const std::exception&) {
        return "0.0.0.0";
    }
}

json progress_notification(const json& token, std::uint64_t n) {
    return json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"progress", n}, {"progressToken", token}}}};
}

json waiting_keepalive(std::uint64_t n) {
    // A tick is 2 s, so the fifth one reads "(10s)". The factor must follow kTickPeriod.
    return message_notification("⏳ Waiting for user feedback... (" + std::to_string(2 * n) + "s)");
}

json web_keepalive(const std::string& page, std::uint64_t n) {
    return message_notification("⏳ Waiting for feedback via Web UI: " + page + " (" + std::to_string(2 * n) + "s)");
}

json page_address_message(const std::string& page) {
    return message_notification("🌐 SSH Web UI: " + page + " — 请告知用户在浏览器中打开此地址提交反馈");
}

std::vector<TickNotice> next_tick(std::uint64_t& n, std::chrono::nanoseconds gap, bool has_token, bool web_path) {
    std::vector<TickNotice> out;
    n += 1;
    // The cast drops fractions: 10.9 s counts as 10 and stays a regular tick, 11 s is a resume.
    // With n at 11, a resume moves it to 12, sends 12, 13 and 14, and leaves it at 14.
    if (std::chrono::duration_cast<std::chrono::seconds>(gap).count() > 10) {
        for (std::uint64_t u = 0; u < 3; ++u) {
            if (has_token) out.push_back({TickNotice::kProgress, n + u});
            out.push_back({TickNotice::kWaiting, n + u});
        }
        n += 2;  // progress never repeats a number
        return out;
    }
    if (has_token) out.push_back({TickNotice::kProgress, n});
    // Progress goes out on each regular tick, the keepalive on every fifth, which is every 10 s.
    if (n % 5 == 0) out.push_back({web_path ? TickNotice::kWeb : TickNotice::kWaiting, n});
    return out;
}

void send_copilot_notification(const SharedOutput& out, const json& notification) {
    std::string line;
    try {
        // Indent -1 keeps the JSON on one line, with line feeds in strings escaped. The replace
        // handler keeps invalid UTF-8, for instance in a page address, from throwing.
        line = notification.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        return;
    }
    (void)out->write_line(line);
}

asio::awaitable<mcp::ToolCallResult> handle_copilot_tool_call(std::optional<json> progress_token, json arguments,
                                                             SharedOutput out, CancelToken cancel, CancelToken withdrawn) {
    const CopilotArguments a = read_copilot_arguments(arguments);
    auto ex = co_await asio::this_coro::executor;
    const bool web_path = use_web_path();
    auto x = std::make_shared<Exchange>(ex);
    std::string page;

    if (web_path) {
        web::set_web_host_override("0.0.0.0");
        auto server = web::ensure_web_server(underlying(ex));
        // Returns before any exchange is started, so there is nothing to drop.
        if (!server->listening()) co_return mcp::tool_result_error("反馈收集失败: " + server->start_error());
        page = web::lan_page_url(*server, get_local_ip());
        eprintln("[Tovik] Web UI: " + page);
        send_copilot_notification(out, page_address_message(page));
        start_exchange(ex, x, run_web_exchange(x, a.project_directory, a.summary, a.timeout));
    } else {
        start_exchange(ex, x, run_terminal_exchange(x, a.summary, a.project_directory, cancel, withdrawn, a.timeout));
    }

    // The tick grid: every 2 s from now; ticks missed in a stall are skipped.
    using clock = std::chrono::steady_clock;
    // Two clocks on purpose: `next` drives the timer on the steady clock, while `last` is read
    // from the boot clock, whose gap shows time spent suspended.
    auto next = clock::now() + kTickPeriod;
    auto last = platform::time_since_boot();
    std::uint64_t n = 0;
    asio::steady_timer tick(ex);
    // What ended the wait is read from the state, never from which of the
    // waits won: a wait that loses the race may still have taken its
    // signal (the exchange's one "done" among them) before it was called
    // off, and that signal does not come again. The exchange runs on this
    // call's strand, so its outcome is either set or still to come.
    while (!x->outcome) {
        // After a stale wake the same `next` is armed again, so such wakes do not postpone the
        // tick.
        tick.expires_at(next);
        co_await (cancel.wait() || x->done.wait() || tick.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Tested before the outcome: a call that is both cancelled and answered reports the
        // cancellation.
        if (cancel.cancelled()) {
            // A call the agent gave up ends by itself: it tells the terminal
            // first, within the send's bound.
            if (!x->outcome && !withdrawn.cancelled()) x->drop.emit(asio::cancellation_type::terminal);
            co_return mcp::tool_result_error("Session cancelled");
        }
        if (x->outcome) break;
        if (clock::now() < next) continue;  // a stale doorbell
        // Moves `next` past the present in whole periods. If it was due at 10 s and it is now 15
        // s, it steps to 16 s and this one tick stands for those missed.
        const auto now = clock::now();
        while (next <= now) next += kTickPeriod;
        const auto b = platform::time_since_boot();
        const auto gap = b - last;
        last = b;
        for (const TickNotice& t : next_tick(n, gap, progress_token.has_value(), web_path)) {
            switch (t.kind) {
            // The dereference holds because next_tick yields kProgress only when told there is a
            // token.
            case TickNotice::kProgress: send_copilot_notification(out, progress_notification(*progress_token, t.number)); break;
            case TickNotice::kWaiting: send_copilot_notification(out, waiting_keepalive(t.number)); break;
            case TickNotice::kWeb: send_copilot_notification(out, web_keepalive(page, t.number)); break;
            }
        }
    }
    Outcome& o = *x->outcome;
    if (!o) co_return mcp::tool_result_error("反馈收集失败: " + o.error());
    if (!o->has_value()) co_return mcp::tool_result_text(kEndedReply);
    // Decoding and re-encoding a large photo takes a while: off the
    // runtime's threads, which keep serving meanwhile.
    auto building = build_copilot_reply_on_pool(std::move(**o), work_pool());
    co_return co_await std::move(building);
}

}  // namespace tovik::copilot_cli
