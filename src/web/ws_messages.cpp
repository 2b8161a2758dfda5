/*
 * Takes one text frame from the page, picks a branch by its "type" string and carries it out
 * against the server's current session. A command is checked, run through run_blocking with no
 * session lock held, then logged and broadcast; an answer goes through submit_feedback, and its
 * reply is returned to the caller instead of broadcast. The session slot is shared and can be
 * emptied or replaced while a coroutine is suspended, so it is locked and checked again after a
 * wait. In desktop mode a delivered answer also starts a detached coroutine that puts the same
 * session back to waiting.
 */
#include "web/ws_messages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>

#include "platform/shell.h"
#include "util/blocking.h"
#include "util/json_text.h"
#include "util/utf8.h"
#include "web/routes/submit_route.h"
#include "web/server.h"

namespace tovik::web {

namespace asio = boost::asio;
using nlohmann::json;

// Matched as plain substrings, so quoting does not matter: echo "a;b" is refused for ";". "||"
// stands before "|" so that "a || b" is reported as "||".
const char* const kUnsafeCommandPatterns[10] = {";", "&&", "||", "|", ">", "<", "`", "$(", "rm -rf", "del /f"};

namespace {

const char* const kReopenedSummary = "✅ 反馈已提交。可以继续输入新的反馈。";

json notification(const char* code, const char* severity, const char* status) {
    json n = {{"type", "notification"}, {"code", code}, {"messageCode", code}, {"severity", severity}};
    if (status != nullptr) n["status"] = status;
    return n;
}

// Broadcasts on the current session's channel, if there is a session.
void broadcast_current(WebServer& server, const json& message) {
    auto slot = server.current_session.lock();
    if (slot->has_value()) (*slot)->broadcast(message);
}

bool is_blank(std::string_view s) {
    // The cast is needed because std::isspace is undefined for negative values, which UTF-8 bytes
    // become where char is signed.
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

// Messages are built in plain functions: GCC 12 miscompiles braced
// initialiser lists inside coroutine bodies.
json refused_message(const std::string& pattern) {
    return {{"type", "command_error"}, {"error", "命令包含不安全的字符: " + pattern}};
}

json start_failed_message(const std::string& command, const std::string& error) {
    return {{"type", "command_error"}, {"command", command}, {"error", error}};
}

// A command that ran and failed is still reported this way, with its nonzero exit_code;
// command_error is kept for refusals and failed starts.
json output_message(const std::string& command, const std::string& out, const std::string& err, int code) {
    return {{"type", "command_output"}, {"command", command}, {"stdout", out},
            {"stderr", err},            {"exit_code", code},  {"completed", true}};
}

json reopened_message(const FeedbackSession& s) {
    return {{"type", "session_updated"},
            {"action", "new_session_created"},
            {"session_info", {{"session_id", s.session_id}, {"project_directory", s.project_directory}, {"summary", s.summary}}},
            {"message", "反馈已提交，可以继续输入"}};
}

// `msg` is a reference into the caller's coroutine frame, so this must be awaited directly, never
// spawned detached.
asio::awaitable<void> run_command(const json& msg, std::shared_ptr<WebServer> server) {
    auto it = msg.find("command");
    if (it == msg.end() || !it->is_string()) co_return;
    std::string command = it->get<std::string>();
    if (command.empty()) co_return;
    if (auto pattern = find_unsafe_pattern(command)) {
        broadcast_current(*server, refused_message(*pattern));
        co_return;
    }
    std::string cwd = ".";
    {
        // The inner scope drops the lock before the co_await below; cwd is a copy because the
        // session may be gone by the time the command runs.
        auto slot = server->current_session.lock();
        if (slot->has_value()) cwd = (*slot)->project_directory;
    }
    // Spaces or tabs alone end here without a reply; a lone "\n" was already refused above.
    if (is_blank(command)) co_return;
    // Named, not temporaries of the co_await expression: GCC 12 destroys
    // those twice.
    auto ex = co_await asio::this_coro::executor;
    auto job = [command, cwd] { return platform::run_shell_command(command, cwd); };
    auto finished = run_blocking(ex, std::move(job));
    auto ran = co_await std::move(finished);
    if (!ran) {
        broadcast_current(*server, start_failed_message(command, ran.error()));
        co_return;
    }
    // Command output can be arbitrary bytes, and nlohmann's dump throws by default on strings that
    // are not valid UTF-8.
    std::string out = utf8::sanitize(ran->out);
    std::string err = utf8::sanitize(ran->err);
    // Looked up afresh after the wait: the entry goes to whichever session is current now, and is
    // dropped if there is none.
    auto slot = server->current_session.lock();
    if (!slot->has_value()) co_return;
    (*slot)->add_command_log(command_log_entry(command, out, err, ran->exit_code));
    (*slot)->broadcast(output_message(command, out, err, ran->exit_code));
}

void user_timeout(WebServer& server) {
    auto slot = server.current_session.lock();
    if (!slot->has_value()) return;
    FeedbackSession& s = **slot;
    s.complete(FeedbackResult{"用户会话超时", s.joined_command_logs(), {}});
    s.broadcast(notification("session.timeout", "warning", "timeout"));
}

// The page's answer, under the same rule as the HTTP route's; the reply
// (submit_result) goes back to the sending page only.
std::string submit_from_page(json& msg, const std::shared_ptr<WebServer>& server, asio::any_io_executor ex) {
    // Copied out before `msg` is moved into submit_feedback; null means the page sent no string
    // id, and then none is echoed.
    json submission = nullptr;
    if (auto id = msg.find("submission_id"); id != msg.end() && id->is_string()) submission = *id;
    json reply = submit_feedback(*server, std::move(msg));
    const bool delivered = reply.value("delivered", false);
    if (delivered) {
        const char* desktop = std::getenv("MCP_DESKTOP_MODE");
        // Only the exact text "true" counts, not "1" or "TRUE". Spawning detached lets the reply
        // return without waiting out the reopening delay.
        if (desktop != nullptr && std::strcmp(desktop, "true") == 0)
            asio::co_spawn(ex, reopen_session_after_feedback(reply["session_id"].get<std::string>(), server),
                           asio::detached);
    }
    if (!submission.is_null()) reply["submission_id"] = std::move(submission);
    reply["type"] = "submit_result";
    return dump_compact(reply);
}

}  // namespace

std::optional<std::string> find_unsafe_pattern(std::string_view command) {
    for (const char* p : kUnsafeCommandPatterns)
        if (command.find(p) != std::string_view::npos) return std::string(p);
    if (command.find('\n') != std::string_view::npos) return std::string("\\n");
    if (command.find('\r') != std::string_view::npos) return std::string("\\r");
    return std::nullopt;
}

// For "ls" with output "a\n", no stderr and code 0 this gives "$ ls\na\n\n[退出码: 0]".
std::string command_log_entry(const std::string& command, const std::string& out, const std::string& err, int code) {
    std::string entry = "$ " + command + "\n" + out;
    if (!err.empty()) entry += "\n[stderr] " + err;
    entry += "\n[退出码: " + std::to_string(code) + "]";
    return entry;
}

asio::awaitable<std::optional<std::string>> handle_ws_message(std::string text, std::shared_ptr<WebServer> server) {
    // Text that is not JSON, or nests too deep to be read safely, is dropped.
    auto parsed = parse_json_bounded(text);
    if (!parsed) co_return std::nullopt;
    json msg = std::move(parsed.value);
    std::string type;
    // A frame such as [1,2,3] or {"type":7} leaves `type` empty, matches no branch and yields no
    // reply.
    if (msg.is_object()) {
        if (auto t = msg.find("type"); t != msg.end() && t->is_string()) type = t->get<std::string>();
    }
    if (type == "run_command") {
        co_await run_command(msg, server);
    } else if (type == "user_timeout") {
        user_timeout(*server);
    } else if (type == "submit_feedback") {
        // Fetched here because submit_from_page is a plain function and cannot co_await.
        auto ex = co_await asio::this_coro::executor;
        co_return submit_from_page(msg, server, std::move(ex));
    } else if (type == "update_timeout_settings") {
        broadcast_current(*server, notification("settings.updated", "info", nullptr));
    }
    co_return std::nullopt;
}

asio::awaitable<void> reopen_session_after_feedback(std::optional<std::string> session_id,
                                                    std::shared_ptr<WebServer> server) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(800));
    co_await timer.async_wait(asio::use_awaitable);
    auto slot = server->current_session.lock();
    // If another session took the slot during the delay, the ids differ and the new one is left
    // untouched.
    if (!slot->has_value() || !session_id || (*slot)->session_id != *session_id || (*slot)->archived) co_return;
    FeedbackSession& s = **slot;
    // All three fields change under the one lock, and before reopened_message reads the summary
    // from `s`.
    s.result.reset();
    s.status = kWaitingForFeedback;
    s.summary = kReopenedSummary;
    s.broadcast(reopened_message(s));
}

}  // namespace tovik::web
