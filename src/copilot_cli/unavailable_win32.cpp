// The line-mode terminal client prints Markdown through md4c, which the
// Windows build does not have yet. Its command says so and ends with a
// failure instead of half working.
#include "copilot_cli/cli_feedback.h"
#include "util/console.h"

namespace tovik::copilot_cli {
namespace {

constexpr const char* kNotInThisBuild = "[ERROR] 此 Windows 版本尚未包含行模式终端客户端（--legacy）";

}  // namespace

void run_legacy_feedback_loop(const std::string&, const std::string&) {
    eprintln(kNotInThisBuild);
    exit_now(1);
}

}  // namespace tovik::copilot_cli
