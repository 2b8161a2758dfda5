// The MCP server entry and agent settings of the user's editors.
#pragma once
#include <string>

namespace tovik::setup {

// Writes the editors' server entry starting `command server`. Every step
// that fails is skipped; the flag tells whether anything was written.
bool configure_vscode_mcp(const std::string& command);

}  // namespace tovik::setup
