// The modes that main dispatches besides the MCP server.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace tovik::modes {

// Stand-alone desktop mode: re-attach to running instances or serve its
// own page, and show it in the viewer window. Returns the exit code.
int run_app_mode();

// `test --web`: serves the page in the browser for `timeout` seconds.
boost::asio::awaitable<void> run_web_test(bool web, uint64_t timeout);

}  // namespace tovik::modes
