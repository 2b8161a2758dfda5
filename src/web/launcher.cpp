#include "web/launcher.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/ascii.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/viewer.h"
#include "util/guarded.h"
#include "util/utf8.h"
#include "web/server.h"
#include "web/routes/session_history.h"
#include "web/http/token.h"

namespace tovik::web {

namespace asio = boost::asio;
using nlohmann::json;

const char* const kWindowClosedReply =
    "⚠️ 应用窗口意外关闭\n\n桌面窗口进程已退出（可能因系统资源回收或崩溃）。\n请重新调用 tovik_back 工具继续交互。";

namespace {

// The viewer child, shared by every launcher of the process.
struct Viewer {
    platform::ChildProcess child;
    std::chrono::steady_clock::time_point started;
};
Guarded<std::optional<Viewer>> viewer_process;

constexpr auto kViewerTick = std::chrono::seconds(5);
// A viewer that ends this soon after its start, with a failure, never
// showed a window (no display to connect to, a library that would not
// load): it counts as one that could not be started.
constexpr auto kViewerStartGrace = std::chrono::seconds(5);
// How often a waiting launcher looks at its viewer during that time.
constexpr auto kViewerStartTick = std::chrono::milliseconds(100);
// Deadlines beyond what the clock can hold wait this long instead.
constexpr std::uint64_t kLongestWait = 946'080'000;

// Still-running viewer: kept. Ended one: dropped.
bool viewer_running() {
    auto viewer = viewer_process.lock();
    if (*viewer && !(*viewer)->child.has_exited()) return true;
    viewer->reset();
    return false;
}

enum class ViewerFate { none, running, starting, failed_to_start, closed };

// What became of the held viewer. One that has ended is dropped: it counts
// as closed, or, when it failed within its first seconds, as never started.
ViewerFate viewer_fate() {
    auto viewer = viewer_process.lock();
    if (!*viewer) return ViewerFate::none;
    const bool young = std::chrono::steady_clock::now() - (*viewer)->started < kViewerStartGrace;
    if (!(*viewer)->child.has_exited()) return young ? ViewerFate::starting : ViewerFate::running;
    const bool failed = (*viewer)->child.exit_code() != 0;
    viewer->reset();
    return young && failed ? ViewerFate::failed_to_start : ViewerFate::closed;
}

void show_in_browser(const std::string& url) { (void)open_page_in_browser(url); }

void show_page(WebServer& server, const std::string& url, bool desktop) {
    if (!desktop) {
        show_in_browser(url);
        return;
    }
    if (viewer_running()) return;  // its session poll brings the window back
    if (server.ws_connections.load() > 0) return;  // the page follows over its WebSocket
    auto exe = platform::executable_path();
    if (!exe || !platform::viewer_can_start()) {
        show_in_browser(url);
        return;
    }
    // The clean address: a command line is readable by every user, so the
    // viewer reads the token from this server's token file instead.
    auto child = platform::spawn_process(exe->string(), {"view", "--url", url},
                                         platform::SpawnOptions{platform::StdStream::Null, platform::StdStream::Null,
                                                                platform::StdStream::Inherit, true});
    if (!child) {
        show_in_browser(url);
        return;
    }
    *viewer_process.lock() = Viewer{std::move(*child), std::chrono::steady_clock::now()};
}

struct Standing {
    bool current = false;   // our session is still the server's current one
    bool answered = false;  // and holds a result
};

Standing standing_of(WebServer& server, const std::string& id) {
    auto slot = server.current_session.lock();
    if (!slot->has_value() || (*slot)->session_id != id) return {};
    return {true, (*slot)->result.has_value()};
}

// Completes our session with `text` unless it was answered meanwhile, and
// then tells its pages that the request ended for `reason`. False when the
// session is no longer ours.
bool complete_unanswered(WebServer& server, const std::string& id, const std::string& text, const char* reason) {
    auto slot = server.current_session.lock();
    if (!slot->has_value() || (*slot)->session_id != id) return false;
    FeedbackSession& s = **slot;
    if (!s.result) {
        s.complete(FeedbackResult{text, s.joined_command_logs(), {}});
        s.end_unanswered(reason);
    }
    return true;
}

// Marks our session as waited for while the launcher waits. A launcher
// that goes before it has an answer (its call cancelled or dropped) ends
// the session's wait, so that no page is told an answer was taken.
class AwaitedMark {
public:
    AwaitedMark(WebServer& server, std::string id) : server_(server), id_(std::move(id)) {}
    AwaitedMark(const AwaitedMark&) = delete;
    AwaitedMark& operator=(const AwaitedMark&) = delete;
    ~AwaitedMark() {
        auto slot = server_.current_session.lock();
        if (!slot->has_value() || (*slot)->session_id != id_ || !(*slot)->awaited) return;
        if ((*slot)->result)
            (*slot)->awaited = false;
        else
            (*slot)->end_unanswered("cancelled");
    }

private:
    WebServer& server_;
    std::string id_;
};

}  // namespace

Result<void> open_page_in_browser(const std::string& url) {
    auto opener = write_page_opener(url);
    if (!opener) {
        (void)platform::open_in_browser(url);
        return make_error(opener.error());
    }
    return platform::open_in_browser_privately(tokened_url(url), *opener);
}

bool desktop_mode_from(const char* value) {
    if (value == nullptr || !utf8::is_valid(value)) return false;
    const std::string_view v(value);
    return v == "1" || ascii_iequals(v, "true");
}

std::string timeout_reply(std::uint64_t seconds) {
    return "⚠️ 等待用户反馈超时（" + std::to_string(seconds) +
           "秒）\n\n会话已超时自动关闭。请重新调用 tovik_back 工具继续交互。";
}

asio::awaitable<std::optional<json>> launch_ui_and_wait_feedback(std::string project_directory, std::string summary,
                                                                  std::uint64_t timeout) {
    auto server = ensure_web_server(co_await asio::this_coro::executor);
    const std::string id = create_feedback_session(*server, std::move(project_directory), std::move(summary), timeout);
    // Waited for before the page shows it: an answer can come at once.
    std::shared_ptr<Notify> notifier;
    {
        auto slot = server->current_session.lock();
        if (!slot->has_value() || (*slot)->session_id != id) co_return std::nullopt;
        notifier = (*slot)->notifier;
        (*slot)->awaited = true;
    }
    AwaitedMark mark(*server, id);
    const std::string url = server->url();
    const bool desktop = desktop_mode_from(std::getenv("MCP_DESKTOP_MODE"));
    show_page(*server, url, desktop);

    // Wait in ticks: a launcher whose session was replaced by a newer
    // request ends at once and leaves the newer session alone.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(std::min(timeout, kLongestWait));
    while (true) {
        auto step = std::chrono::duration_cast<clock::duration>(kViewerTick);
        // A viewer that fails at its start is noticed within a tick.
        const ViewerFate fate = desktop ? viewer_fate() : ViewerFate::none;
        if (fate == ViewerFate::starting) step = kViewerStartTick;
        if (fate == ViewerFate::failed_to_start) {
            // As without a display: the browser shows this session.
            show_in_browser(url);
            continue;
        }
        // Without a timeout, a closed window ends the wait.
        if (fate == ViewerFate::closed && timeout == 0) {
            if (!complete_unanswered(*server, id, kWindowClosedReply, "window_closed")) co_return std::nullopt;
            break;
        }
        if (timeout > 0) step = std::min(step, deadline - clock::now());
        bool signalled = step > clock::duration::zero() ? co_await notifier->wait_for(step) : notifier->try_take();
        Standing now = standing_of(*server, id);
        if (!now.current) co_return std::nullopt;
        // A signal that raced the tick is still seen through the result.
        if (signalled || now.answered) break;
        if (timeout > 0 && clock::now() >= deadline) {
            if (!complete_unanswered(*server, id, timeout_reply(timeout), "timeout")) co_return std::nullopt;
            break;
        }
    }

    std::optional<json> answer;
    {
        auto slot = server->current_session.lock();
        if (!slot->has_value() || (*slot)->session_id != id) co_return std::nullopt;
        FeedbackSession& s = **slot;
        s.awaited = false;  // the answer is taken: a later one reaches nobody
        if (!s.summary.empty() && !s.archived) {
            archive_exchange(*slot, *server);
            s.archived = true;
        }
        // The pictures move into the answer (megabytes each): a completed
        // session's page never shows them again, and a reopened one has no
        // answer. The texts stay with the session.
        if (s.result) {
            FeedbackResult taken{s.result->tovik_back, s.result->command_logs, std::move(s.result->images)};
            s.result->images.clear();
            answer = to_json(std::move(taken));
        }
        if (!desktop) slot->reset();
    }
    co_return answer;
}

}  // namespace tovik::web
