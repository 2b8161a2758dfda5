// The terminal client's end of the link: the loopback listener, reading a
// summary frame, the watcher that notices the server going away, and the
// event poll that merges it with the terminal's keys.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "copilot_cli/tui/terminal.h"
#include "platform/socket_owner.h"
#include "copilot_cli/tui_app.h"
#include "util/result.h"

namespace tovik::copilot_cli {

using platform::SocketHandle;

struct Listener {
    SocketHandle fd = static_cast<SocketHandle>(-1);
    uint16_t port = 0;
};

// Binds 127.0.0.1:0 and listens. Fails with "❌ 无法创建 TCP 监听: {}" or
// "❌ 获取监听端口失败: {}" (the listener closed again).
Result<Listener> open_loopback_listener();

// Reads one summary frame (body 1 to 5 MiB) within `deadline` in all and
// gives its "text". Nothing for a frame that is empty, too long, cut short,
// late, not JSON, or has no string "text".
std::optional<std::string> read_summary_frame(SocketHandle fd, std::chrono::steady_clock::time_point deadline);

// The "text" of a summary body: nothing when it is not one JSON object or
// has no string "text".
std::optional<std::string> summary_text_of(std::string_view body);

// The watcher thread's body: waits, without a time limit, for the end of
// the connection (or a failed receive) and then stores false into the
// flag. One byte received leaves the flag alone (the server sends nothing
// after its frame). Closes `fd` (its own handle on the connection).
void watch_peer_connection(SocketHandle fd, PeerFlag flag);

// Ends the exchange's connection: shut down first, so that the watcher's
// handle sees the end as well, then closed.
void end_connection(SocketHandle fd);

// The listener in non-blocking mode, so that an accept never waits.
bool set_nonblocking(SocketHandle fd);

// The next connection: its socket (blocking, not inherited by children),
// none when no connection waits on a non-blocking listener (or the wait was
// interrupted, or the connection went before it was taken), an error text
// when the listener failed.
Result<std::optional<SocketHandle>> accept_connection(SocketHandle listen_fd);

// The bound on each send of the answer, and on each receive.
void set_send_timeout(SocketHandle fd, std::chrono::seconds limit);
void set_receive_timeout(SocketHandle fd, std::chrono::seconds limit);

// A second handle on the same connection, for the watcher thread; none
// when it cannot be made.
std::optional<SocketHandle> duplicate_connection(SocketHandle fd);

// Closes a socket that is not an exchange's connection (a listener, a
// refused connection).
void close_socket(SocketHandle fd);

struct EventPoller {
    PeerFlag peer_flag;  // the open exchange's flag, or none
    std::chrono::milliseconds tick_interval{150};
};

// One event: Disconnected when the flag reads false (checked before any
// key), a key or a paste, a Tick when nothing came within the interval,
// TerminalGone when the terminal cannot be read any more.
TuiEvent poll_tui_event(EventPoller& poller, tui::InputReader& input);

// Removes the port file when it still names `port` (another client of the
// same server may have published its own since).
void remove_own_port_file(const std::string& session_id, uint16_t port);

}  // namespace tovik::copilot_cli
