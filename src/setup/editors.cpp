#include "setup/editors.h"

namespace tovik::setup {

// Not built yet: the editors are left as they are.
bool configure_vscode_mcp(const std::string&) { return false; }

}  // namespace tovik::setup
