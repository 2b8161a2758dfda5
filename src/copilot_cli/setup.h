// The Copilot CLI's MCP configuration.
#pragma once
#include <string>

namespace tovik::copilot_cli {

// Makes the Copilot CLI's server entry start `exe_path`.
void configure_copilot_cli_mcp(const std::string& exe_path);

}  // namespace tovik::copilot_cli
