/*
 * Connects the terminal client to its server over a loopback socket. ClientLink::open binds a
 * listener, writes its port to a file and starts a ConnectionGate, whose thread accepts
 * connections and queues them until the main thread takes them through next_connection. On a
 * connection taken this way the client reads a summary frame, watches for the peer leaving through
 * flags shared with a detached thread, and encodes the answer. Once the server process is found to
 * have ended, the link withdraws: the gate stops first, then the port file goes, then the listener
 * closes.
 */
#include "copilot_cli/client/link.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "copilot_cli/tcp.h"
#include "platform/exit_cleanup.h"

namespace tovik::copilot_cli {
namespace {

// How long the gate waits for a connection before it looks whether it is
// to stop.
constexpr std::chrono::milliseconds kGateLook{100};
// This user's connections that may wait for the client at once; later ones
// are closed (the server tries again).
constexpr size_t kMaxWaitingConnections = 128;

}  // namespace

// On success the caller owns the listening socket; if the port cannot be read, the socket is
// closed here.
Result<Listener> open_loopback_listener() {
    auto fd = platform::listen_on_loopback();
    if (!fd) return make_error("❌ 无法创建 TCP 监听: " + fd.error());
    auto port = platform::local_port(*fd);
    if (!port) {
        platform::close_socket(*fd);
        return make_error("❌ 获取监听端口失败: " + port.error());
    }
    return Listener{*fd, *port};
}

// A frame is a four-byte length and then the body. Both reads share one deadline, so a slow header
// leaves less time for the body.
std::optional<std::string> read_summary_frame(SocketHandle fd, std::chrono::steady_clock::time_point deadline) {
    unsigned char len[4];
    if (!platform::receive_exact_by(fd, reinterpret_cast<char*>(len), 4, deadline)) return std::nullopt;
    const uint32_t n = frame_length_of(len);
    // Checked before the body is allocated, so a bad length cannot ask for a huge buffer.
    if (n == 0 || n > kMaxSummaryBody) return std::nullopt;
    std::string body(n, '\0');
    if (!platform::receive_exact_by(fd, body.data(), n, deadline)) return std::nullopt;
    return summary_text_of(body);
}

void watch_peer_connection(SocketHandle fd, PeerWatch watch) {
    // The start of what the server sent, as far as a cancelled frame goes.
    std::string got;
    // Length prefix plus message: the most that has to be kept to recognise the cancelled frame.
    const size_t frame = 4 + kCancelledMessage.size();
    for (;;) {
        char buf[64];
        const platform::SocketStep step = platform::receive_some(fd, buf, sizeof buf);
        if (step.status == platform::SocketStep::Status::Interrupted) continue;
        if (step.status != platform::SocketStep::Status::Moved) break;
        // Only the first bytes of the stream are kept. Later ones are still received, so the end
        // of the connection is noticed, but `got` stops growing.
        if (got.size() < frame) got.append(buf, std::min(step.bytes, frame - got.size()));
        if (got.size() < 4) continue;
        const uint32_t n = frame_length_of(reinterpret_cast<const unsigned char*>(got.data()));
        // Either another kind of frame or a cancelled one that has not fully arrived; both go on
        // receiving.
        if (n != kCancelledMessage.size() || got.size() < frame) continue;
        if (is_cancelled_message(std::string_view(got).substr(4))) {
            // Stored before `connected` goes false, so a reader that sees the connection gone can
            // already tell a withdrawal from a lost peer.
            watch.withdrawn->store(true);
            break;
        }
    }
    watch.connected->store(false);
    platform::close_socket(fd);
}

Result<PeerWatch> watch_connection(SocketHandle fd) {
    PeerWatch watch;
    if (auto watch_fd = platform::duplicate_socket(fd)) {
        try {
            // The thread gets its own copy of the watch. The copies share the flags through shared
            // pointers, so the detached thread may outlive the caller's copy. From here the thread
            // closes the second handle; if it cannot start, the handler below does.
            std::thread(watch_peer_connection, *watch_fd, watch).detach();
        } catch (const std::exception&) {
            platform::close_socket(*watch_fd);
            return make_error("failed to spawn thread");
        }
    }
    return watch;
}

EncodedAnswer encode_answer(const CliFeedbackResult& answer) {
    EncodedAnswer out;
    try {
        out.body = cli_feedback_result_to_json(answer);
    } catch (const std::exception&) {
        // The status still holds its default, Unencodable.
        return out;
    }
    // A body of exactly kMaxAnswerBody bytes is still Ready.
    out.status = out.body.size() > kMaxAnswerBody ? EncodedAnswer::Status::TooLarge : EncodedAnswer::Status::Ready;
    return out;
}

std::string answer_too_large_text(size_t bytes) {
    // Rounds up to whole megabytes, so that one byte over the limit does not read as the limit
    // itself: 268435457 bytes give 257, not 256.
    const size_t mb = (bytes + (1u << 20) - 1) >> 20;
    return "❌ 反馈过大（" + std::to_string(mb) + " MB，最大 256 MB）";
}

void end_connection(SocketHandle fd) {
    // Closing alone would not end the connection while the watcher still holds its duplicate; the
    // shutdown acts on the connection behind both handles and wakes the watcher's receive.
    platform::shutdown_socket(fd);
    platform::close_socket(fd);
}

std::optional<std::string> summary_text_of(std::string_view body) {
    try {
        auto j = nlohmann::json::parse(body);
        // Valid JSON such as an array or a number is turned away here, before the key lookup.
        if (!j.is_object()) return std::nullopt;
        auto it = j.find("text");
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TuiEvent poll_tui_event(EventPoller& poller, termkit::InputReader& input) {
    // A null flag means no exchange is open, and then only the terminal is polled. The flag is
    // read once per call, so a disconnect during the poll shows on the next call, at the latest
    // after one tick interval.
    if (poller.peer_flag && !poller.peer_flag->load()) return DisconnectedEvent{};
    auto r = input.poll(poller.tick_interval);
    switch (r.status) {
    case termkit::InputReader::Status::Event:
        if (auto* k = std::get_if<termkit::KeyEvent>(&r.event)) return *k;
        return std::get<termkit::PasteEvent>(r.event);
    case termkit::InputReader::Status::Timeout: return TickEvent{};
    case termkit::InputReader::Status::Closed:
    case termkit::InputReader::Status::Failed: return TerminalGoneEvent{};
    }
    return TickEvent{};
}

void remove_own_port_file(const std::string& session_id, uint16_t port) {
    auto path = port_file_path(session_id);
    auto current = read_port_file(path);
    // A file naming another port belongs to another client and stays. If no port can be read from
    // it, the removal goes ahead.
    if (current && *current != port) return;
    remove_port_file(path);
}

namespace {

// A session id as a process id: decimal digits only.
std::optional<std::uint64_t> process_id_of(std::string_view id) {
    // Ten digits cover every 32-bit process id and cannot overflow the 64-bit sum. Signs and
    // spaces fail the digit test below; "42" becomes 4, then 4 * 10 + 2.
    if (id.empty() || id.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

}  // namespace

ServerWatch::ServerWatch(std::string_view session_id) {
    // An id that is no number leaves the watch empty, which ended() reports as a server already
    // gone.
    if (auto pid = process_id_of(session_id)) watch_ = platform::ProcessWatch::open_elder(*pid);
}

// The thread starts during construction and uses the other members at once, so thread_ has to stay
// the last member declared.
ConnectionGate::ConnectionGate(SocketHandle listen_fd) : listen_fd_(listen_fd), thread_([this] { run(); }) {}

ConnectionGate::~ConnectionGate() {
    stop_.store(true);
    // The thread sees the stop flag after at most about one kGateLook of waiting. Once it is
    // joined nobody else touches the queue, so the loop below needs no lock.
    thread_.join();
    for (SocketHandle fd : waiting_) platform::close_socket(fd);
}

// An accept error is final: it is stored for take() and the thread ends. The lock is not held
// while waiting, accepting or checking the owner, so take() is not held up by those.
void ConnectionGate::run() {
    while (!stop_.load()) {
        // A failed wait lets the accept tell.
        const platform::Readiness ready = platform::wait_readable(listen_fd_, kGateLook);
        if (ready == platform::Readiness::Timeout || ready == platform::Readiness::Interrupted) continue;
        // Everything that waits, before the next look at the clock.
        while (!stop_.load()) {
            auto accepted = platform::accept_connection(listen_fd_);
            if (!accepted) {
                std::lock_guard lock(mutex_);
                failed_ = accepted.error();
                arrived_.notify_all();
                return;
            }
            // Nothing more is queued. This relies on the listener being non-blocking; a blocking
            // accept would keep the thread from seeing the stop flag.
            if (!*accepted) break;
            const SocketHandle fd = **accepted;
            if (!peer_is_own_user(fd)) {
                platform::close_socket(fd);
                continue;
            }
            std::lock_guard lock(mutex_);
            // With 128 already waiting, the next one is closed instead of queued.
            if (waiting_.size() >= kMaxWaitingConnections) {
                platform::close_socket(fd);
                continue;
            }
            waiting_.push_back(fd);
            arrived_.notify_one();
        }
    }
}

Result<std::optional<SocketHandle>> ConnectionGate::take(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is checked again on each wake-up, so a spurious one does not end the wait
    // early.
    arrived_.wait_for(lock, limit, [&] { return !waiting_.empty() || failed_; });
    // The queue comes before the failure, so connections accepted before the listener broke are
    // still handed out. The caller owns the returned handle.
    if (!waiting_.empty()) {
        const SocketHandle fd = waiting_.front();
        waiting_.pop_front();
        return std::optional<SocketHandle>(fd);
    }
    // The error stays set, so later calls report it again as soon as the queue is empty.
    if (failed_) return make_error(*failed_);
    return std::optional<SocketHandle>();
}

Result<ClientLink> ClientLink::open(const std::string& session_id) {
    auto listener = open_loopback_listener();
    if (!listener) return make_error(listener.error());
    ClientLink link(session_id, *listener, port_file_path(session_id));
    // serving() has withdrawn by now: the listener is closed, and as nothing was published the
    // port file is left alone.
    if (!link.serving()) return link;
    // Done before the port is published and the gate starts, because the gate's accept loop
    // depends on it. The failing paths close the listener themselves, since destroying the link
    // does not.
    if (!platform::set_nonblocking(listener->fd)) {
        platform::close_socket(listener->fd);
        return make_error("❌ 无法创建 TCP 监听: 无法设置非阻塞");
    }
    if (auto r = write_port_file(link.port_file_, link.port()); !r) {
        platform::close_socket(listener->fd);
        return make_error("❌ 无法写入端口文件: " + r.error());
    }
    link.published_ = true;
    // A signal or a crash takes the port file along.
    platform::remove_at_exit(link.port_file_);
    // Started last. A server that reads the port file before this point waits in the listener's
    // queue.
    link.gate_ = std::make_unique<ConnectionGate>(listener->fd);
    return link;
}

bool ClientLink::serving() {
    if (open_ && server_.ended()) withdraw();
    return open_;
}

Result<std::optional<SocketHandle>> ClientLink::next_connection(std::chrono::milliseconds limit) {
    // A withdrawn link returns at once, without waiting for `limit`.
    if (!open_ || !gate_) return std::optional<SocketHandle>();
    return gate_->take(limit);
}

void ClientLink::withdraw() {
    open_ = false;
    // The gate's thread must be joined before the listener closes below; otherwise it could poll
    // or accept on a handle number that has been given to something else.
    gate_.reset();
    if (published_) {
        // The port file goes now; its name may be a later client's then.
        platform::forget_at_exit(port_file_);
        remove_own_port_file(session_id_, port());
    }
    platform::close_socket(listener_.fd);
}

void ClientLink::close() {
    // May be called again, or after serving() has withdrawn: the socket is closed once.
    if (open_) withdraw();
}

}  // namespace tovik::copilot_cli
