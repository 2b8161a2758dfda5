#include "mcp/server.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "mcp/line_reader.h"
#include "mcp/tools.h"
#include "platform/memory.h"
#include "platform/stdio.h"
#include "platform/thread_name.h"
#include "util/guarded.h"
#include "util/notify.h"
#include "util/utf8.h"

namespace tovik::mcp {

namespace asio = boost::asio;

namespace detail {

struct InputEvent {
    enum Kind { kLine, kEnd, kFailed } kind;
    std::string text;  // the line, or the read error
};

struct ToolOutcome {
    uint64_t call;
    std::optional<ToolCallResult> result;  // none: closed without a value
};

struct Inbox {
    explicit Inbox(asio::any_io_executor ex) : bell(ex) {}
    struct Queues {
        std::deque<InputEvent> input;
        std::deque<ToolOutcome> results;
    };
    Guarded<Queues> queues;
    Notify bell;

    void push_input(InputEvent e) {
        queues.lock()->input.push_back(std::move(e));
        bell.notify();
    }
    void push_result(ToolOutcome o) {
        queues.lock()->results.push_back(std::move(o));
        bell.notify();
    }
};

}  // namespace detail

using detail::InputEvent;
using detail::Inbox;
using detail::ToolOutcome;

ToolResultSender::ToolResultSender(std::shared_ptr<Inbox> inbox, uint64_t call) : inbox_(std::move(inbox)), call_(call) {}

ToolResultSender::ToolResultSender(ToolResultSender&& o) noexcept
    : inbox_(std::move(o.inbox_)), call_(o.call_), done_(o.done_) {
    o.done_ = true;
}

ToolResultSender::~ToolResultSender() {
    if (!done_ && inbox_) inbox_->push_result(ToolOutcome{call_, std::nullopt});
}

void ToolResultSender::send(ToolCallResult result) {
    if (done_ || !inbox_) return;
    done_ = true;
    inbox_->push_result(ToolOutcome{call_, std::move(result)});
}

namespace {

// A request line of this size or more took as much memory again to read:
// once it is done with, the allocator gives that memory back to the system
// instead of keeping it for later. So it does after every tool result,
// whose answer may have carried pictures that took far more than the line.
constexpr std::size_t kLargeLine = 1u << 20;

// Reads the input descriptor on a plain thread (a pipe, a file or
// /dev/null cannot all be watched by the runtime) and posts each line.
void read_lines(int fd, std::optional<size_t> cap, std::shared_ptr<Inbox> inbox) {
    platform::name_this_thread(kInputReaderThreadName);
    // Renamed as its last step: the system may still list a thread for a
    // moment after its join has returned, and by then it bears this name.
    struct Done {
        ~Done() { platform::name_this_thread(kEndedInputReaderThreadName); }
    } done;
    LineSplitter lines(cap, [&](std::string line) { inbox->push_input({InputEvent::kLine, std::move(line)}); });
    char buf[8192];
    while (true) {
        const long n = platform::read_input(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            inbox->push_input({InputEvent::kFailed, std::strerror(errno)});
            return;
        }
        if (n == 0) break;
        if (auto r = lines.feed(std::string_view(buf, static_cast<size_t>(n))); !r) {
            inbox->push_input({InputEvent::kFailed, r.error()});
            return;
        }
    }
    if (auto r = lines.finish(); !r) {
        inbox->push_input({InputEvent::kFailed, r.error()});
        return;
    }
    inbox->push_input({InputEvent::kEnd, {}});
}

class Loop {
public:
    Loop(SharedOutput out, LoopOptions options, ToolHandler handler, std::shared_ptr<Inbox> inbox)
        : out_(std::move(out)), options_(std::move(options)), handler_(std::move(handler)), inbox_(std::move(inbox)) {}

    asio::awaitable<Result<void>> run() {
        while (true) {
            std::optional<ToolOutcome> outcome;
            std::optional<InputEvent> input;
            {
                auto queues = inbox_->queues.lock();
                // Biased: a ready result goes before the next line.
                if (!queues->results.empty()) {
                    outcome = std::move(queues->results.front());
                    queues->results.pop_front();
                } else if (!queues->input.empty()) {
                    input = std::move(queues->input.front());
                    queues->input.pop_front();
                }
            }
            if (outcome) {
                deliver(std::move(*outcome));
                outcome.reset();
                platform::release_free_memory();
                continue;
            }
            if (input) {
                switch (input->kind) {
                case InputEvent::kEnd:
                    // A pending call is never answered; where the edition
                    // stops what it gives up, its task is told to stop.
                    pending_.reset();
                    if (token_ && options_.cancel_abandoned) token_->cancel();
                    token_.reset();
                    co_return Result<void>{};
                case InputEvent::kFailed:
                    pending_.reset();
                    token_.reset();  // dropped, not cancelled
                    co_return make_error(input->text);
                case InputEvent::kLine:
                    co_await handle_line(input->text);
                    if (input->text.size() >= kLargeLine) {
                        input.reset();
                        platform::release_free_memory();
                    }
                    if (auto first = std::exchange(options_.after_first_line, nullptr)) first();
                    break;
                }
                continue;
            }
            co_await inbox_->bell.wait();
        }
    }

private:
    struct Pending {
        uint64_t call;
        std::optional<RequestId> id;
    };

    void write(const JsonRpcResponse& r) {
        (void)out_->write_line(serialize_response(r));  // a lost response does not stop the loop
    }

    void deliver(ToolOutcome outcome) {
        // A result of an abandoned call is dropped without a word.
        if (!pending_ || pending_->call != outcome.call) return;
        auto id = std::move(pending_->id);
        pending_.reset();
        if (outcome.result) {
            write(success_response(std::move(id), to_json(*outcome.result)));
        } else {
            write(error_response(std::move(id), kInternalError, "Internal error: tovik_back task terminated unexpectedly"));
        }
    }

    asio::awaitable<void> handle_line(const std::string& raw) {
        std::string_view text = utf8::trim(raw);
        // A line past the edition's cap never gets here: the reader drops it.
        if (text.empty()) co_return;
        auto parsed = parse_jsonrpc_request(text);
        if (!parsed) {
            write(error_response(std::nullopt, kParseError, "Parse error: " + parsed.error()));
            co_return;
        }
        JsonRpcRequest& req = *parsed;
        const std::string& m = req.method;
        if (m == "ping") {
            write(success_response(req.id, json::object()));
        } else if (m == "initialize") {
            InitializeResult init{"2024-11-05", false, options_.server};
            write(success_response(req.id, to_json(init)));
        } else if (m == "tools/list") {
            write(success_response(req.id, options_.tools));
        } else if (m == "tools/call") {
            co_await handle_tool_call_request(req);
        } else if (m == "notifications/initialized") {
            // nothing to answer
        } else if (m == "notifications/cancelled") {
            cancel_request(req);
        } else if (req.id) {
            write(method_not_found_response(req.id, m));
        }
    }

    // The client gave up the request `params.requestId`: when it is the
    // pending call, it is never answered and its task is told to stop (in
    // either edition: nobody reads what it would bring back). It hears
    // first that the agent gave it up, so that it can tell its user.
    void cancel_request(const JsonRpcRequest& req) {
        if (!pending_ || !pending_->id) return;
        auto id = cancelled_request_id(req);
        if (!id || *id != *pending_->id) return;
        pending_.reset();
        if (withdrawn_) withdrawn_->cancel();
        if (token_) token_->cancel();
        token_.reset();
        withdrawn_.reset();
    }

    asio::awaitable<void> handle_tool_call_request(JsonRpcRequest& req) {
        auto params = parse_tool_call_params(req);
        if (!params) {
            write(error_response(req.id, kInvalidParams, "Invalid params: " + params.error()));
            co_return;
        }
        if (params->name != "tovik_back") {
            write(success_response(req.id, to_json(tool_result_error("未知工具: " + params->name))));
            co_return;
        }
        // A newer call abandons the pending one: its request is never
        // answered. Its task runs on until it ends by itself, or, where the
        // edition says so, is told to stop. A token left from a finished
        // call is dropped as it is.
        if (pending_ && token_ && options_.cancel_abandoned) token_->cancel();
        std::optional<json> progress_token;
        if (options_.pass_progress_token && params->meta && params->meta->is_object()) {
            if (auto t = params->meta->find("progressToken"); t != params->meta->end()) progress_token = *t;
        }
        uint64_t call = ++calls_;
        pending_ = Pending{call, req.id};
        token_.emplace();
        withdrawn_.emplace();
        auto ex = co_await asio::this_coro::executor;
        ToolCall task{std::move(params->arguments), std::move(progress_token), out_, *token_, *withdrawn_,
                      ToolResultSender(inbox_, call)};
        asio::co_spawn(ex, handler_(std::move(task)), asio::detached);
    }

    SharedOutput out_;
    LoopOptions options_;
    ToolHandler handler_;
    std::shared_ptr<Inbox> inbox_;
    std::optional<Pending> pending_;
    std::optional<CancelToken> token_;
    std::optional<CancelToken> withdrawn_;  // the pending call's
    uint64_t calls_ = 0;
};

}  // namespace

Result<void> send_response(int out_fd, const JsonRpcResponse& response) {
    std::string line = serialize_response(response);
    line.push_back('\n');
    return write_all(out_fd, line);
}

LoopOptions editor_loop_options() {
    LoopOptions o;
    o.server = ServerInfo{"互动式反馈收集 MCP", TOVIK_VERSION};
    o.tools = tools_list_to_json(build_tool_list());
    return o;
}

namespace {

// The input reader's thread. The loop ends only on the reader's last event
// (the end of input or a read error), after which the reader merely wakes
// the loop and lets go of the inbox: that thread is joined then, so it
// never touches the inbox's channel, or the runtime behind it, once the
// runtime is shut down. Should the loop end otherwise (an exception), the
// reader may still block in read() and is left to the process's end.
class ReaderThread {
public:
    ReaderThread(int fd, std::optional<size_t> cap, std::shared_ptr<Inbox> inbox)
        : thread_(read_lines, fd, cap, std::move(inbox)) {}
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;
    ~ReaderThread() {
        if (thread_.joinable()) thread_.detach();
    }
    void join_after_last_event() { thread_.join(); }

private:
    std::thread thread_;
};

}  // namespace

asio::awaitable<Result<void>> run_mcp_loop(int in_fd, int out_fd, LoopOptions options, ToolHandler handler) {
    auto ex = co_await asio::this_coro::executor;
    auto inbox = std::make_shared<Inbox>(ex);
    ReaderThread reader(in_fd, options.max_line_bytes, inbox);
    Loop loop(std::make_shared<OutputHandle>(out_fd), std::move(options), std::move(handler), inbox);
    auto running = loop.run();
    Result<void> r = co_await std::move(running);
    reader.join_after_last_event();
    co_return r;
}

asio::awaitable<Result<void>> run_stdio_mcp_server(std::function<void()> after_first_line) {
    // Named first: GCC 12 mishandles temporaries inside co_await expressions.
    ToolHandler handler = [](ToolCall call) { return handle_tool_call(std::move(call.arguments), std::move(call.cancel), std::move(call.sender)); };
    LoopOptions options = editor_loop_options();
    options.after_first_line = std::move(after_first_line);
    auto loop = run_mcp_loop(STDIN_FILENO, STDOUT_FILENO, std::move(options), std::move(handler));
    co_return co_await std::move(loop);
}

}  // namespace tovik::mcp
