// The Copilot CLI edition's terminal clients drive a POSIX terminal; the
// Windows build has no port of them yet. The command says so and ends with
// a failure instead of half working.
#include "copilot_cli/cli_feedback.h"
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

}  // namespace tovik::copilot_cli
