// The Copilot CLI's MCP configuration: the entry through which that CLI
// starts this program's Copilot edition.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::copilot_cli {

// The name under which the Copilot CLI knows this program, and the name of
// an executable (or link) that runs the Copilot edition without a subcommand.
inline constexpr std::string_view kCopilotServerName = "copilot-cli-tovik";

// Whether the last component of `path_text` is exactly "copilot-cli-tovik"
// or "copilot-cli-tovik.exe" (letter case counts).
bool is_copilot_cli_file_name(std::string_view path_text);

struct CopilotCommand {
    std::string command;
    std::vector<std::string> args;
};

// How the Copilot CLI is to start us, first match wins:
// - something exists at `~/.local/bin/copilot-cli-tovik` whose path text is
//   not the executable's: that path, no arguments;
// - the executable itself is named as `is_copilot_cli_file_name` says: the
//   executable, no arguments;
// - otherwise the executable with the argument "copilot-server".
// `home` is the user's profile folder, when known.
CopilotCommand copilot_cli_command(const std::string& exe_path,
                                   const std::optional<std::filesystem::path>& home);

// The Copilot CLI's configuration folder: `$COPILOT_HOME` when it is set to
// an absolute path, else `~/.copilot`.
std::optional<std::filesystem::path> copilot_config_dir();

// Makes `mcpServers` of the Copilot CLI's `mcp-config.json` hold our entry
// under "copilot-cli-tovik" (args, autoApprove ["tovik_back"], command) and
// no "mcp-ai-tovik" (the editor edition, which that CLI must not start).
// Every other server and top-level key stays. The file is plain JSON: one
// with a comment, or that is otherwise unusable, is left byte for byte, and
// a current file is not written. True when the file is current or has been
// written. Silent.
bool configure_copilot_cli_mcp(const std::string& exe_path);

}  // namespace tovik::copilot_cli
