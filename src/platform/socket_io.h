// Blocking I/O on TCP sockets, and the few set-up calls around it: the
// loopback listener, accepting, time-outs, a second handle for another
// thread, shutting down and closing. The terminal link's two ends use it
// outside any event loop (the server side runs on Asio instead). Each call
// stands alone; a socket is used by one thread at a time, except that a
// duplicate may wait on another.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/socket_owner.h"

namespace tovik::platform {

// One send or receive.
struct SocketStep {
    enum class Status {
        Moved,        // `bytes` went (a send that took nothing: 0)
        Closed,       // a receive found the other end closed
        Interrupted,  // by a signal: try again
        WouldBlock,   // nothing could go now (on POSIX also a time-out)
        Failed,       // `error` holds the system's text ("timed out" for a time-out)
    };
    Status status = Status::Failed;
    std::size_t bytes = 0;
    std::string error;
};
SocketStep send_some(SocketHandle s, const char* data, std::size_t n);
SocketStep receive_some(SocketHandle s, char* out, std::size_t n);

enum class Readiness { Ready, Timeout, Interrupted, Failed };
// Waits up to `limit` for the socket to be readable (for a listener: a
// connection to take).
Readiness wait_readable(SocketHandle s, std::chrono::milliseconds limit);

// Sends all of `bytes`; fails with the system's text, "timed out" or
// "write zero" (a send that took nothing).
Result<void> send_all(SocketHandle s, std::string_view bytes);

// Receives exactly `n` bytes; fails with the system's text, "timed out" or
// "early eof" (the stream ended first).
Result<void> receive_exact(SocketHandle s, char* out, std::size_t n);

// Receives exactly `n` bytes before `deadline`; false when the time ran
// out, the stream ended or a receive failed.
bool receive_exact_by(SocketHandle s, char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);

// A listener on 127.0.0.1 with a port the system picks and the longest
// queue the system allows, not inherited by children. Fails with the
// system's text.
Result<SocketHandle> listen_on_loopback();

// The port a bound socket has.
Result<std::uint16_t> local_port(SocketHandle s);

// Non-blocking mode (so that an accept never waits).
bool set_nonblocking(SocketHandle s);

// The next connection on a listener: its socket (blocking, not inherited
// by children), none when no connection waits on a non-blocking listener
// (or the wait was interrupted, or the connection went before it was
// taken), the system's text when the listener failed.
Result<std::optional<SocketHandle>> accept_connection(SocketHandle listener);

// Marks a socket opened elsewhere (by Asio, which leaves them inheritable)
// as not inherited by children: no process we or a library start (the
// viewer's WebKit helpers, a browser, a page command) holds our listener
// or a connection.
void keep_from_children(SocketHandle s);

// Small writes go out at once, without waiting for the acknowledgement of
// the one before.
void set_no_delay(SocketHandle s);

// The bound on each send, and on each receive.
void set_send_timeout(SocketHandle s, std::chrono::seconds limit);
void set_receive_timeout(SocketHandle s, std::chrono::seconds limit);

// A second handle on the same connection (not inherited by children);
// none when it cannot be made.
std::optional<SocketHandle> duplicate_socket(SocketHandle s);

// Both directions shut down, so that every handle on the connection sees
// its end.
void shutdown_socket(SocketHandle s);

void close_socket(SocketHandle s);

}  // namespace tovik::platform
