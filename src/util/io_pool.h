// Single-threaded I/O contexts for a server's connections. Each connection
// lives on one of them from accept to close, so its reads, writes and
// timers run on one thread and never hop between the threads of the shared
// runtime (a hop per read and per write is what a one-connection client
// waits on).
#pragma once
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

namespace tovik {

// The next connection context, round robin, of the set that belongs to
// `owner` (the runtime's context). The set is made on first use, so a
// process that never serves a page never starts these threads: one context
// per core, two to eight. It ends with `owner`: its threads are stopped and
// joined, and connections still open are dropped, as the runtime's own
// tasks are.
boost::asio::io_context& connection_context(boost::asio::execution_context& owner);

}  // namespace tovik
