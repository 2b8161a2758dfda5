#include "copilot_cli/mcp_server.h"

namespace tovik::copilot_cli {

// The Copilot CLI edition is not built yet: the loop ends at once.
boost::asio::awaitable<void> serve_copilot_cli() { co_return; }

}  // namespace tovik::copilot_cli
