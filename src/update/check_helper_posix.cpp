#include "update/check_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/spawn_posix.h"
#include "update/updater.h"
#include "util/asio_tokens.h"

extern char** environ;

namespace tovik::update {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The body the helper may give (16 MiB, as the check takes), and its line.
constexpr std::size_t kMaxReport = 16 * 1024 * 1024 + 64;
// Past the request's own limit, the helper's start and end.
constexpr auto kHelperGrace = std::chrono::seconds(5);

struct Helper {
    pid_t pid = -1;
    int out = -1;  // the read end of its standard output
};

// `EXE update-check`, the very file this process runs (also when it has
// been renamed or replaced since), with standard input and error on
// /dev/null and no other descriptor of this process.
Result<Helper> start_helper() {
    int out[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return make_error(std::strerror(errno));
    char exe[] = "/proc/self/exe";
    char mode[] = "update-check";
    char* argv[] = {exe, mode, nullptr};
    pid_t pid = -1;
    int rc = 0;
    {
        platform::SpawnSetup setup;
        setup.null(STDIN_FILENO).give(out[1], STDOUT_FILENO).null(STDERR_FILENO).session();
        rc = posix_spawn(&pid, exe, setup.actions(), setup.attributes(), argv, environ);
    }
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return make_error(std::strerror(rc));
    }
    return Helper{pid, out[0]};
}

// Reads to the end of the helper's output; false when it gives more than
// a report can hold.
asio::awaitable<bool> read_to_end(asio::posix::stream_descriptor& from, std::string& sink) {
    std::array<char, 16384> piece;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(piece), use_tuple);
        sink.append(piece.data(), n);
        if (sink.size() > kMaxReport) co_return false;
        if (ec) co_return true;  // the end, or nothing more to read
    }
}

}  // namespace

asio::awaitable<Result<std::string>> fetch_update_check_body_in_helper() {
    auto helper = start_helper();
    if (!helper) {
        // Where no process can be started (a sandbox without /proc, no
        // process left), the check is still made, here.
        auto fetching = fetch_update_check_body();
        co_return co_await std::move(fetching);
    }
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor from(ex, helper->out);
    asio::steady_timer timer(ex, kCheckTimeout + kHelperGrace);
    std::string output;
    // Named first: GCC 12 mishandles temporaries inside co_await expressions.
    auto reading = read_to_end(from, output);
    auto waiting = timer.async_wait(use_tuple);
    auto race = std::move(reading) || std::move(waiting);
    auto which = co_await std::move(race);
    const bool whole = which.index() == 0 && std::get<0>(which);
    if (!whole) ::kill(helper->pid, SIGKILL);
    boost::system::error_code ignored;
    from.close(ignored);
    int status = 0;
    while (::waitpid(helper->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (which.index() == 1)
        co_return make_error("版本检查请求失败: 更新检查进程超时（超过 " +
                             std::to_string((kCheckTimeout + kHelperGrace).count()) + " 秒）");
    if (!whole) co_return make_error(std::string("解析版本检查响应失败: 回复超过 16 MiB"));
    co_return read_helper_report(output, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace tovik::update
