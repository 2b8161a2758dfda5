// The terminal feedback client of the Copilot CLI edition.
#pragma once
#include <string>

namespace tovik::copilot_cli {

void run_feedback_tui(const std::string& session_id, const std::string& project_name);
void run_legacy_feedback_loop(const std::string& session_id, const std::string& project_name);

}  // namespace tovik::copilot_cli
