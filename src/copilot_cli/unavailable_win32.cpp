// The Copilot CLI edition's terminal link and clients speak POSIX sockets
// and drive a POSIX terminal; the Windows build has no port of them yet.
// Its commands say so and end with a failure instead of half working.
#include "copilot_cli/cli_feedback.h"
#include "copilot_cli/mcp_server.h"
#include "util/console.h"

namespace tovik::copilot_cli {
namespace {

constexpr const char* kNotInThisBuild = "[ERROR] 此 Windows 版本尚未包含 Copilot CLI 终端客户端";

}  // namespace

void run_feedback_tui(const std::string&, const std::string&) {
    eprintln(kNotInThisBuild);
    exit_now(1);
}

void run_legacy_feedback_loop(const std::string&, const std::string&) {
    eprintln(kNotInThisBuild);
    exit_now(1);
}

boost::asio::awaitable<void> serve_copilot_cli() {
    eprintln(kNotInThisBuild);
    exit_now(1);
    co_return;
}

}  // namespace tovik::copilot_cli
