// The MCP server entry and agent settings of the user's editors: VS Code and
// VS Code Insiders (their user `mcp.json` and `settings.json`) and Visual
// Studio (`~/.mcp.json`). Every file is changed silently and only when its
// content is not current, so a second start with nothing changed writes
// nothing. A file that cannot be used (unreadable, not UTF-8, a byte-order
// mark, not JSON once comments are dropped, not an object at the top or on
// the entry's chain) is left byte for byte and only that step is skipped.
// A rewritten file loses its comments; the commented text is kept once as
// `NAME.mcp-ai-tovik.bak` beside it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tovik::setup {

// The workflow rule added to Copilot's code-generation instructions.
inline constexpr std::string_view WORKFLOW_RULE_TEXT =
    "# tovik_back 工作流\n"
    "\n"
    "tovik_back 是与用户交互的唯一通道。流程：调用 tovik_back(摘要) → 读取反馈 → 执行 → 再调用 tovik_back → 循环。\n"
    "\n"
    "注意：用户看不到文字回复，只有 tovik_back 的 summary 能传递信息。子Agent不要调用 tovik_back。timeout=172800。\n"
    "\n"
    "Token节省提示：保持 summary 简洁，避免重复上下文。长对话建议开新会话。";

// The entry of `mcp.json` and `~/.mcp.json` ({args ["server"], autoApprove
// ["tovik_back"], command, timeout 86400, type "stdio"}), and the short one
// of `settings.json` (args, command, type).
nlohmann::json full_server_entry(const std::string& command);
nlohmann::json short_server_entry(const std::string& command);

// A user-level request limit stays when it is an integer above 99999999
// that fits a signed 64-bit number; anything else becomes 100000000.
bool request_limit_is_current(const nlohmann::json& value);

// Our own instruction item: an object whose `text` is a string containing
// "mcp-ai-tovik" or equal to `WORKFLOW_RULE_TEXT`.
bool is_own_rule_item(const nlohmann::json& item);

// Removes our own items from an instructions array in place, keeping the
// others in their order; gives how many were removed. Not an array: 0.
std::size_t remove_marked_instruction_rules(nlohmann::json& instructions);

// Configures the editors found under `roaming` (`Code`, then
// `Code - Insiders`; an editor counts when its folder or its `User` folder
// exists) and then Visual Studio in `profile`. True when an MCP entry was
// written (the request limits and the rule do not count).
bool configure_editors(const std::optional<std::filesystem::path>& roaming,
                       const std::optional<std::filesystem::path>& profile, const std::string& command);

// Visual Studio alone: `profile/.mcp.json` gets the full entry (an entry
// named "copilot-cli-tovik" there is kept). True when the file was written.
bool configure_visual_studio_mcp(const std::optional<std::filesystem::path>& profile,
                                 const std::string& command);

// `configure_editors` with this user's folders: `${XDG_CONFIG_HOME:-~/.config}`
// and the home folder. `command` is the path of the running executable.
bool configure_vscode_mcp(const std::string& command);

}  // namespace tovik::setup
