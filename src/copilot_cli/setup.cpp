#include "copilot_cli/setup.h"

namespace tovik::copilot_cli {

// Not written yet: leaves the configuration alone.
void configure_copilot_cli_mcp(const std::string&) {}

}  // namespace tovik::copilot_cli
