#include "copilot_cli/mcp_server.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "copilot_cli/output.h"
#include "copilot_cli/tool.h"
#include "platform/stdio.h"
#include "util/cancel.h"
#include "util/console.h"
#include "util/notify.h"
#include "util/utf8.h"

namespace tovik::copilot_cli {

namespace asio = boost::asio;
using json = nlohmann::json;
using mcp::JsonRpcRequest;
using mcp::RequestId;
using mcp::ToolCallResult;

namespace {

struct InputEvent {
    enum Kind { kLine, kEnd, kFailed } kind;
    std::string text;  // the line, or the read error
};

struct ToolOutcome {
    std::uint64_t call;
    std::optional<ToolCallResult> result;  // none: the task ended without one
};

// What the input thread and the tool tasks hand to the loop.
struct Inbox {
    explicit Inbox(asio::any_io_executor ex) : bell(ex) {}
    std::mutex mutex;
    std::deque<InputEvent> input;
    std::deque<ToolOutcome> results;
    Notify bell;

    void push_input(InputEvent e) {
        {
            std::lock_guard lock(mutex);
            input.push_back(std::move(e));
        }
        bell.notify();
    }
    void push_result(ToolOutcome o) {
        {
            std::lock_guard lock(mutex);
            results.push_back(std::move(o));
        }
        bell.notify();
    }
};

// The sending end of a call's one-shot result: dropping it unsent tells
// the loop that the task ended without a result.
class ResultSender {
public:
    ResultSender(std::shared_ptr<Inbox> inbox, std::uint64_t call) : inbox_(std::move(inbox)), call_(call) {}
    ResultSender(ResultSender&& o) noexcept : inbox_(std::move(o.inbox_)), call_(o.call_) {}
    ResultSender(const ResultSender&) = delete;
    ~ResultSender() {
        if (inbox_) inbox_->push_result({call_, std::nullopt});
    }
    void send(ToolCallResult r) {
        if (!inbox_) return;
        inbox_->push_result({call_, std::move(r)});
        inbox_.reset();
    }

private:
    std::shared_ptr<Inbox> inbox_;
    std::uint64_t call_;
};

// Reads the input on a plain thread (a pipe, a file or /dev/null cannot
// all be watched by the runtime) and posts each line.
void read_lines(int fd, std::shared_ptr<Inbox> inbox) {
    std::string pending;
    char buf[8192];
    auto line_out = [&](std::string line) {
        if (!utf8::is_valid(line)) {
            inbox->push_input({InputEvent::kFailed, "stream did not contain valid UTF-8"});
            return false;
        }
        inbox->push_input({InputEvent::kLine, std::move(line)});
        return true;
    };
    while (true) {
        const long n = platform::read_input(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            inbox->push_input({InputEvent::kFailed, std::strerror(errno)});
            return;
        }
        if (n == 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        while (true) {
            size_t nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            std::string line = pending.substr(start, nl - start);
            start = nl + 1;
            if (!line_out(std::move(line))) return;
        }
        pending.erase(0, start);
    }
    if (!pending.empty() && !line_out(std::move(pending))) return;
    inbox->push_input({InputEvent::kEnd, {}});
}

asio::awaitable<void> run_copilot_tool_task(json arguments, std::optional<json> progress_token, SharedOutput out,
                                            ResultSender sender, CancelToken cancel) {
    auto handling = handle_copilot_tool_call(std::move(progress_token), std::move(arguments), std::move(out),
                                             std::move(cancel));
    ToolCallResult result = co_await std::move(handling);
    sender.send(std::move(result));
}

class Loop {
public:
    Loop(SharedOutput out, std::shared_ptr<Inbox> inbox) : out_(std::move(out)), inbox_(std::move(inbox)) {}

    asio::awaitable<Result<void>> run() {
        while (true) {
            std::optional<ToolOutcome> outcome;
            std::optional<InputEvent> input;
            {
                std::lock_guard lock(inbox_->mutex);
                // A ready tool result goes before the next line.
                if (!inbox_->results.empty()) {
                    outcome = std::move(inbox_->results.front());
                    inbox_->results.pop_front();
                } else if (!inbox_->input.empty()) {
                    input = std::move(inbox_->input.front());
                    inbox_->input.pop_front();
                }
            }
            if (outcome) {
                deliver(std::move(*outcome));
                continue;
            }
            if (input) {
                switch (input->kind) {
                case InputEvent::kEnd:
                    pending_.reset();
                    if (token_) token_->cancel();
                    token_.reset();
                    co_return Result<void>{};
                case InputEvent::kFailed:
                    pending_.reset();
                    token_.reset();  // dropped, not cancelled
                    co_return make_error(input->text);
                case InputEvent::kLine: co_await handle_line(input->text); break;
                }
                continue;
            }
            co_await inbox_->bell.wait();
        }
    }

private:
    struct Pending {
        std::uint64_t call;
        std::optional<RequestId> id;
    };

    void write(const mcp::JsonRpcResponse& r) {
        (void)out_->write_line(mcp::serialize_response(r));  // a lost response does not stop the loop
    }

    void deliver(ToolOutcome outcome) {
        // The result of an abandoned call goes nowhere.
        if (!pending_ || pending_->call != outcome.call) return;
        auto id = std::move(pending_->id);
        pending_.reset();
        if (outcome.result) {
            write(mcp::success_response(std::move(id), mcp::to_json(*outcome.result)));
        } else {
            write(mcp::error_response(std::move(id), mcp::kInternalError,
                                      "Internal error: tovik_back task terminated unexpectedly"));
        }
    }

    asio::awaitable<void> handle_line(const std::string& raw) {
        std::string_view text = utf8::trim(raw);
        if (text.empty() || text.size() > kMaxLineBytes) co_return;
        auto parsed = mcp::parse_jsonrpc_request(text);
        if (!parsed) {
            write(mcp::error_response(std::nullopt, mcp::kParseError, "Parse error: " + parsed.error()));
            co_return;
        }
        JsonRpcRequest& req = *parsed;
        const std::string& m = req.method;
        if (m == "ping") {
            write(mcp::success_response(req.id, json::object()));
        } else if (m == "initialize") {
            mcp::InitializeResult init{"2024-11-05", false, mcp::ServerInfo{"Tovik", TOVIK_VERSION}};
            write(mcp::success_response(req.id, mcp::to_json(init)));
        } else if (m == "tools/list") {
            write(mcp::success_response(req.id, copilot_tool_definitions()));
        } else if (m == "tools/call") {
            co_await handle_tool_call(req);
        } else if (m == "notifications/initialized") {
            // nothing to answer
        } else if (req.id) {
            write(mcp::method_not_found_response(req.id, m));
        }
    }

    asio::awaitable<void> handle_tool_call(JsonRpcRequest& req) {
        auto params = mcp::parse_tool_call_params(std::move(req.params));
        if (!params) {
            write(mcp::error_response(req.id, mcp::kInvalidParams, "Invalid params: " + params.error()));
            co_return;
        }
        if (params->name != "tovik_back") {
            write(mcp::success_response(req.id, mcp::to_json(mcp::tool_result_error("未知工具: " + params->name))));
            co_return;
        }
        // A newer call abandons the pending one: it is never answered and
        // its task is told to stop.
        if (pending_) {
            pending_.reset();
            if (token_) token_->cancel();
        }
        std::optional<json> progress_token;
        if (params->meta && params->meta->is_object()) {
            if (auto t = params->meta->find("progressToken"); t != params->meta->end()) progress_token = *t;
        }
        const std::uint64_t call = ++calls_;
        pending_ = Pending{call, req.id};
        token_.emplace();
        auto ex = co_await asio::this_coro::executor;
        // One strand per call: its handler and the exchange it waits for
        // never run at the same time.
        asio::co_spawn(asio::make_strand(ex),
                       run_copilot_tool_task(std::move(params->arguments), std::move(progress_token), out_,
                                             ResultSender(inbox_, call), *token_),
                       asio::detached);
    }

    SharedOutput out_;
    std::shared_ptr<Inbox> inbox_;
    std::optional<Pending> pending_;
    std::optional<CancelToken> token_;
    std::uint64_t calls_ = 0;
};

}  // namespace

json copilot_tool_definitions() {
    json schema = {
        {"type", "object"},
        {"properties",
         {{"project_directory", {{"type", "string"}, {"description", "项目目录路径"}, {"default", "."}}},
          {"summary",
           {{"type", "string"},
            {"description",
             "AI 工作完成的摘要说明。请使用 Markdown 格式（标题、列表、粗体、代码块等），终端会渲染美化显示"},
            {"default", "我已完成了您请求的任务。"}}},
          {"timeout",
           {{"type", "integer"}, {"description", "等待反馈的超时时间（秒），默认 48 小时"}, {"default", kDefaultTimeout}}}}}};
    return mcp::tools_list_to_json({mcp::ToolDefinition{
        "tovik_back",
        "Only user channel. Work -> tovik_back(summary) -> read feedback -> repeat. User cannot see plain replies.",
        std::move(schema)}});
}

std::string_view truncate_chars(std::string_view text, std::size_t n) { return utf8::first_chars(text, n); }

asio::awaitable<Result<void>> run_copilot_mcp_server(int in_fd, int out_fd) {
    auto ex = co_await asio::this_coro::executor;
    auto inbox = std::make_shared<Inbox>(ex);
    auto out = std::make_shared<OutputHandle>(out_fd);
    std::thread(read_lines, in_fd, inbox).detach();
    Loop loop(out, inbox);
    co_return co_await loop.run();
}

asio::awaitable<void> serve_copilot_cli() {
    auto loop = run_copilot_mcp_server(STDIN_FILENO, STDOUT_FILENO);
    Result<void> r = co_await std::move(loop);
    if (!r) {
        eprintln("[ERROR] Copilot CLI Tovik 服务器运行失败: " + r.error());
        exit_now(1);
    }
}

}  // namespace tovik::copilot_cli
