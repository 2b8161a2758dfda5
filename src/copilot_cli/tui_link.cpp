#include "copilot_cli/tui_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "copilot_cli/tcp.h"

namespace tovik::copilot_cli {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Reads exactly `n` bytes before `deadline`.
bool read_exact_by(int fd, char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) continue;
            return false;
        }
        ssize_t got = ::recv(fd, out, n, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

Result<Listener> open_loopback_listener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return make_error("❌ 无法创建 TCP 监听: " + errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        return make_error("❌ 无法创建 TCP 监听: " + errno_text(e));
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int e = errno;
        ::close(fd);
        return make_error("❌ 获取监听端口失败: " + errno_text(e));
    }
    return Listener{fd, ntohs(addr.sin_port)};
}

std::optional<std::string> read_summary_frame(int fd, std::chrono::steady_clock::time_point deadline) {
    unsigned char len[4];
    if (!read_exact_by(fd, reinterpret_cast<char*>(len), 4, deadline)) return std::nullopt;
    uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | uint32_t{len[3]};
    if (n == 0 || n > kMaxSummaryBody) return std::nullopt;
    std::string body(n, '\0');
    if (!read_exact_by(fd, body.data(), n, deadline)) return std::nullopt;
    try {
        auto j = nlohmann::json::parse(body);
        if (!j.is_object()) return std::nullopt;
        auto it = j.find("text");
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void watch_peer_connection(int fd, PeerFlag flag) {
    char b;
    ssize_t n;
    do {
        n = ::recv(fd, &b, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) flag->exchange(false);
    ::close(fd);
}

void end_connection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

TuiEvent poll_tui_event(EventPoller& poller, tui::InputReader& input) {
    if (poller.peer_flag && !poller.peer_flag->load()) return DisconnectedEvent{};
    auto r = input.poll(poller.tick_interval);
    switch (r.status) {
    case tui::InputReader::Status::Event:
        if (auto* k = std::get_if<tui::KeyEvent>(&r.event)) return *k;
        return std::get<tui::PasteEvent>(r.event);
    case tui::InputReader::Status::Timeout: return TickEvent{};
    case tui::InputReader::Status::Closed:
    case tui::InputReader::Status::Failed: return TerminalGoneEvent{};
    }
    return TickEvent{};
}

void remove_own_port_file(const std::string& session_id, uint16_t port) {
    auto path = port_file_path(session_id);
    auto current = read_port_file(path);
    if (current && *current != port) return;
    remove_port_file(path);
}

}  // namespace tovik::copilot_cli
