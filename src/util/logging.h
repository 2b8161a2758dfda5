// The process-wide log subscriber: formatted lines on standard error for
// the records of the libraries the program uses. Our own code reports
// through tagged lines (console.h), not through this.
#pragma once
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik {

// The level of a filter text such as "info" or "warn,net=debug": the bare
// level directive, or "info" when the text does not parse.
std::string log_level_from_filter(std::string_view filter);

// Reads MCP_LOG_LEVEL and NO_COLOR and installs the default logger.
Result<void> install_log_subscriber();

}  // namespace tovik
