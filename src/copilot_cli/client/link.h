// The terminal client's end of the link: the loopback listener with its
// port file, the gate that lets only this user's connections through, the
// watch on the server process the client serves, reading a summary frame,
// the watcher that notices the server's connection going away, and the
// event poll that merges it with the terminal's keys. Both clients (the
// full-screen one and the line-mode one) use it from their main thread;
// the gate runs a thread of its own and holds its one lock only to hand
// connections over.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>

#include "termkit/terminal.h"
#include "platform/process_watch.h"
#include "platform/socket_io.h"
#include "platform/socket_owner.h"
#include "copilot_cli/client/tui/app.h"
#include "copilot_cli/types.h"
#include "base/result.h"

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

// What the watcher of an exchange's connection found: `connected` true
// until the connection ends (or the server says the agent no longer
// waits); `withdrawn` true, set before `connected` goes false, when the
// server sent the cancelled frame.
struct PeerWatch {
    PeerFlag connected = std::make_shared<std::atomic<bool>>(true);
    PeerFlag withdrawn = std::make_shared<std::atomic<bool>>(false);
};

// The watcher thread's body: waits, without a time limit, for the end of
// the connection (or a failed receive), or for the server's cancelled
// frame, and then stores false into `connected`. Anything else the server
// sends is dropped. Closes `fd` (its own handle on the connection).
void watch_peer_connection(SocketHandle fd, PeerWatch watch);

// The watch of an exchange's connection: watch_peer_connection on a thread
// of its own, with a second handle on the connection. Without a second
// handle the flags stay as they are (a gone server shows when the answer
// cannot be written). Fails when the thread cannot be started (the second
// handle is closed again).
Result<PeerWatch> watch_connection(SocketHandle fd);

// An answer as the frame body the server takes.
struct EncodedAnswer {
    enum class Status {
        Ready,        // `body` is the frame's body
        TooLarge,     // above kMaxAnswerBody: the server would refuse it
        Unencodable,  // it cannot be written as JSON
    };
    Status status = Status::Unencodable;
    std::string body;
};
EncodedAnswer encode_answer(const CliFeedbackResult& answer);

// "❌ 反馈过大（N MB，最大 256 MB）" for an answer body of `bytes`.
std::string answer_too_large_text(size_t bytes);

// Ends the exchange's connection: shut down first, so that the watcher's
// handle sees the end as well, then closed.
void end_connection(SocketHandle fd);

struct EventPoller {
    PeerFlag peer_flag;  // the open exchange's flag, or none
    std::chrono::milliseconds tick_interval{150};
};

// One event: Disconnected when the flag reads false (checked before any
// key), a key or a paste, a Tick when nothing came within the interval,
// TerminalGone when the terminal cannot be read any more.
TuiEvent poll_tui_event(EventPoller& poller, termkit::InputReader& input);

// Removes the port file when it still names `port` (another client of the
// same server may have published its own since).
void remove_own_port_file(const std::string& session_id, uint16_t port);

// The server a client serves: the process the session id names (the
// server's process id), watched from the client's start. An id that names
// no running process older than the client (the server ended before, its
// id went to another process, or the id is no process id) counts as a
// server that has ended.
class ServerWatch {
public:
    explicit ServerWatch(std::string_view session_id);
    bool ended() const { return !watch_ || watch_->ended(); }

private:
    std::optional<platform::ProcessWatch> watch_;
};

// Takes connections off a non-blocking listener on a thread of its own, as
// fast as they come, and closes at once every one whose other end is not
// this user's; this user's wait here, in arrival order, for the client's
// main thread. So a flood of foreign connections neither fills the
// listener's queue (where the server's connect would wait for the system's
// retries) nor waits on the screen. The listener stays the caller's.
class ConnectionGate {
public:
    explicit ConnectionGate(SocketHandle listen_fd);
    // Stops the thread; closes the connections still waiting.
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // The oldest waiting connection, waiting up to `limit` for one; none
    // when none came; the accept's error text once the listener failed.
    Result<std::optional<SocketHandle>> take(std::chrono::milliseconds limit);

private:
    void run();

    SocketHandle listen_fd_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<SocketHandle> waiting_;
    std::optional<std::string> failed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A client's end of the link: its listener, its port file, the server it
// serves and the gate of its connections. Both clients hold one.
class ClientLink {
public:
    // Binds the listener and publishes its port, unless the server has
    // ended already (then the listener is closed at once and `serving()`
    // is false). Fails with the listener's texts or "❌ 无法写入端口文件: {}".
    static Result<ClientLink> open(const std::string& session_id);

    uint16_t port() const { return listener_.port; }
    const std::filesystem::path& port_file() const { return port_file_; }

    // True while the server runs. The first time it finds the server
    // ended, it withdraws: the port file goes (when it still names this
    // client), so that no later server finds this client, and the listener
    // closes. Cheap: a look at the watch, no wait.
    bool serving();

    // The next connection of this user's (see ConnectionGate::take); none
    // once withdrawn.
    Result<std::optional<SocketHandle>> next_connection(std::chrono::milliseconds limit);

    // At the client's end: the port file goes, the listener closes.
    void close();

private:
    ClientLink(std::string session_id, Listener listener, std::filesystem::path port_file)
        : session_id_(std::move(session_id)), listener_(listener), port_file_(std::move(port_file)),
          server_(session_id_) {}
    void withdraw();

    std::string session_id_;
    Listener listener_;
    std::filesystem::path port_file_;
    ServerWatch server_;
    std::unique_ptr<ConnectionGate> gate_;
    bool published_ = false;
    bool open_ = true;
};

}  // namespace tovik::copilot_cli
