#include "copilot_cli/terminal_call.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>

#include "copilot_cli/terminal_launcher.h"
#include "copilot_cli/tcp.h"
#include "copilot_cli/types.h"

namespace tovik::copilot_cli {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

constexpr auto kAfterFailedProbe = std::chrono::seconds(1);
// Deadlines further away than this cannot be held by the clock: no deadline.
constexpr std::uint64_t kLongestDeadline = 9'000'000'000ull;

// The process-wide lock held while a call finds or starts the terminal.
// A channel with room for one token: holding the lock is having sent it.
using LockChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One lock per runtime, which ends with it: a lock made once for the
// process would stay bound to the first runtime it met.
class StartLock : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit StartLock(asio::execution_context& owner) : service(owner) {}

    LockChannel& channel(const asio::any_io_executor& ex) {
        std::lock_guard lock(mu_);
        if (!channel_) channel_ = std::make_unique<LockChannel>(ex, 1);
        return *channel_;
    }

private:
    // The channel's own service was made after this one: it is shut down
    // before this one, but destroyed only once every service is shut down,
    // so it is still there for the channel's end.
    void shutdown() override {
        std::lock_guard lock(mu_);
        channel_.reset();
    }

    std::mutex mu_;
    std::unique_ptr<LockChannel> channel_;
};

LockChannel& start_lock(const asio::any_io_executor& ex) {
    return asio::use_service<StartLock>(asio::query(ex, asio::execution::context)).channel(ex);
}

class StartLockGuard {
public:
    explicit StartLockGuard(LockChannel& ch) : ch_(&ch) {}
    StartLockGuard(const StartLockGuard&) = delete;
    StartLockGuard& operator=(const StartLockGuard&) = delete;
    ~StartLockGuard() { release(); }
    void release() {
        if (ch_) ch_->try_receive([](boost::system::error_code) {});
        ch_ = nullptr;
    }

private:
    LockChannel* ch_;
};

// Finds the terminal's port, starting a terminal when none listens.
asio::awaitable<Result<std::uint16_t>> find_or_start(const std::string& session_id, const std::string& project_directory,
                                                      const std::filesystem::path& port_file) {
    auto ex = co_await asio::this_coro::executor;
    if (auto port = read_port_file(port_file)) {
        if (co_await probe_terminal(*port)) {
            let_go_of_unfinished_launches();
            co_return *port;
        }
        remove_port_file(port_file);
        asio::steady_timer pause(ex, kAfterFailedProbe);
        co_await pause.async_wait(asio::use_awaitable);
    }
    auto starting = start_persistent_terminal(session_id, project_directory, port_file);
    co_return co_await std::move(starting);
}

void shutdown_send(tcp::socket& s) {
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

void close_now(tcp::socket& s) {
    boost::system::error_code ignored;
    s.close(ignored);
}

struct Attempt {
    enum Kind { kDone, kFailed, kFatal } kind;
    Result<std::optional<json>> value;  // kDone: the outcome; kFailed/kFatal: the error
};

Attempt failed(std::string text) { return Attempt{Attempt::kFailed, make_error(std::move(text))}; }

asio::awaitable<Attempt> one_attempt(const std::string& body, const std::string& project_directory,
                                     const CancelToken& cancel, std::uint64_t timeout_secs, const CancelToken& withdrawn,
                                     const std::string& session_id, const std::filesystem::path& port_file) {
    auto ex = co_await asio::this_coro::executor;
    if (cancel.cancelled()) co_return Attempt{Attempt::kFatal, make_error("Session cancelled")};

    std::uint16_t port = 0;
    {
        LockChannel& ch = start_lock(ex);
        co_await ch.async_send(boost::system::error_code{}, asio::use_awaitable);
        StartLockGuard held(ch);
        auto found = co_await find_or_start(session_id, project_directory, port_file);
        if (!found) co_return Attempt{Attempt::kFatal, make_error(found.error())};
        port = *found;
    }

    tcp::socket socket(ex);
    const tcp::endpoint to(asio::ip::address_v4::loopback(), port);
    auto [cerr] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (cerr) co_return failed("连接持久终端失败: " + cerr.message());
    if (!peer_is_own_user(socket.native_handle())) co_return failed("连接持久终端失败: 监听端口的不是本用户的终端");

    {
        // The operators flatten: index 0 the write, 1 the bound, 2 the cancellation.
        asio::steady_timer bound(ex, kSendBound);
        auto sent = co_await (write_summary_frame(socket, body) || bound.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              cancel.wait());
        if (sent.index() == 2) {
            shutdown_send(socket);
            co_return failed("Session cancelled during send");
        }
        if (sent.index() == 1) co_return failed("发送摘要超时（5秒）");
        if (auto& r = std::get<0>(sent); !r) co_return failed(r.error());
    }

    // Index 0 the answer, 1 the deadline (never, without one), 2 the
    // cancellation, 3 the agent's withdrawal.
    asio::steady_timer deadline(ex);
    if (timeout_secs == 0 || timeout_secs > kLongestDeadline) deadline.expires_at(asio::steady_timer::time_point::max());
    else deadline.expires_after(std::chrono::seconds(timeout_secs));
    auto r = co_await (read_feedback_frame(socket) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       cancel.wait() || withdrawn.wait());
    // The agent gave the call up (the call's cancellation comes with it
    // then, and either may win the race): the terminal keeps what was typed
    // for the next summary and says why. The notice may be lost with a
    // terminal that stopped reading.
    if (withdrawn.cancelled() && (r.index() == 2 || r.index() == 3)) {
        asio::steady_timer bound(ex, kSendBound);
        co_await (write_summary_frame(socket, kCancelledMessage) || bound.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
    if (r.index() == 1 || r.index() == 3) {
        close_now(socket);  // no answer
        co_return Attempt{Attempt::kDone, std::optional<json>{}};
    }
    std::optional<Result<std::optional<json>>> answer;  // none: cancelled
    if (r.index() == 0) answer.emplace(std::move(std::get<0>(r)));
    if (!answer) {
        shutdown_send(socket);
        co_return failed("Session cancelled during read");
    }
    close_now(socket);
    if (!*answer) co_return failed(answer->error());
    co_return Attempt{Attempt::kDone, std::move(*answer)};
}

}  // namespace

asio::awaitable<Result<std::optional<json>>> call_persistent_terminal(std::string summary, std::string project_directory,
                                                                       CancelToken cancel, std::uint64_t timeout_secs,
                                                                       CancelToken withdrawn) {
    auto ex = co_await asio::this_coro::executor;
    // A summary the terminal would refuse is refused here, before any
    // terminal is looked for or started.
    const std::string body = summary_message_json(summary);
    if (body.size() > kMaxSummaryBody) {
        co_return make_error("摘要消息 " + std::to_string(body.size()) + " 字节，超过终端连接的上限 " +
                             std::to_string(kMaxSummaryBody) + " 字节");
    }
    const std::string session_id = current_session_id();
    auto folder = server_port_folder();
    if (!folder) co_return make_error(folder.error());
    const std::filesystem::path port_file = *folder / port_file_name(session_id);
    for (int n = 1;; ++n) {
        Attempt a = co_await one_attempt(body, project_directory, cancel, timeout_secs, withdrawn, session_id, port_file);
        if (a.kind != Attempt::kFailed) co_return std::move(a.value);
        // A call that is being given up (a newer call, the end of input) can
        // see its exchange fail because of it: its task is dropped as well as
        // cancelled, and the dropped read may finish first. That says nothing
        // about the terminal, which the next call goes on with.
        if (cancel.cancelled()) co_return make_error("Session cancelled");
        // The terminal of a broken exchange is not used again: a cancelled
        // one is fine, though, and the next call goes on with it.
        const std::string& text = a.value.error();
        if (text != "Session cancelled during send" && text != "Session cancelled during read") remove_port_file(port_file);
        if (n == kTerminalAttempts) {
            co_return make_error("终端连接重试 " + std::to_string(kTerminalAttempts) + " 次均失败，最后错误: " + text);
        }
        asio::steady_timer pause(ex, retry_pause(n));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace tovik::copilot_cli
