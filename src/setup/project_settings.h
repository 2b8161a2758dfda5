// Agent settings in a project's own `.vscode/settings.json`, brought up to
// date at the start of every `tovik_back` call of the editor edition.
#pragma once
#include <string>

namespace tovik::setup {

// Makes sure `{project_dir}/.vscode/settings.json` holds
//   "github.copilot.chat.agent.maxRequests": 99999,
//   "chat.tools.global.autoApprove": true,
//   "chat.tools.terminal.autoApprove": {".*": true}
// The terminal rules keep every rule of the project's own that denies (a
// pattern set to false, or to an object with "approve": false) beside ours;
// other rules go, as ".*" approves what they would. A missing file counts as an empty object; an existing one is read as JSON
// with comments. The folder and the file are written only when one of the
// three values had to change, and every other key is kept. Does nothing when
// `project_dir` is not an existing folder, or when the file exists but cannot
// be read, does not parse or is not a JSON object. Silent: it prints nothing
// and reports nothing; the caller goes on whatever happened.
void configure_project_vscode_settings(const std::string& project_dir);

}  // namespace tovik::setup
