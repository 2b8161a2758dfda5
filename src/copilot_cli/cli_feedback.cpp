#include "copilot_cli/cli_feedback.h"

namespace tovik::copilot_cli {

// The terminal clients are not built yet: both return at once.
void run_feedback_tui(const std::string&, const std::string&) {}
void run_legacy_feedback_loop(const std::string&, const std::string&) {}

}  // namespace tovik::copilot_cli
