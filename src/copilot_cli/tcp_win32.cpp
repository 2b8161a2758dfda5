// The Windows side of the terminal link: the port file as a private file of
// this user (replaced atomically, its owner and access list checked on
// every read), the terminal's blocking Winsock reads and writes.
#include "copilot_cli/tcp.h"

#include <winsock2.h>
#include <windows.h>

#include <boost/system/error_code.hpp>

#include <algorithm>

#include "platform/private_file.h"

namespace tovik::copilot_cli {

namespace fs = std::filesystem;

namespace {

// A port with any padding fits easily; a longer file is not a port file.
constexpr std::size_t kMaxPortFileBytes = 65536;

std::string socket_error_text(int err) {
    if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) return "timed out";
    return boost::system::error_code(err, boost::system::system_category()).message();
}

// Repeats until all is written; a write that takes nothing fails.
Result<void> send_all(SOCKET s, const char* p, std::size_t left) {
    while (left > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(left, 1u << 30));
        const int n = ::send(s, p, chunk, 0);
        if (n == SOCKET_ERROR) return make_error(socket_error_text(::WSAGetLastError()));
        if (n == 0) return make_error("write zero");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> recv_exact(SOCKET s, char* p, std::size_t left) {
    while (left > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(left, 1u << 30));
        const int n = ::recv(s, p, chunk, 0);
        if (n == SOCKET_ERROR) return make_error(socket_error_text(::WSAGetLastError()));
        if (n == 0) return make_error("early eof");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string current_session_id() { return std::to_string(::GetCurrentProcessId()); }

std::optional<std::uint16_t> read_port_file(const fs::path& path) {
    auto text = platform::read_private_file(path, kMaxPortFileBytes + 1);
    if (!text || text->size() > kMaxPortFileBytes) return std::nullopt;
    return parse_port_text(*text);
}

Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
    return platform::write_private_file(path, std::to_string(port));
}

void remove_port_file(const fs::path& path) { ::DeleteFileW(path.c_str()); }

Result<void> write_frame(platform::SocketHandle fd, std::string_view body) {
    if (body.size() > 0xFFFFFFFFull) return make_error("frame body too long: " + std::to_string(body.size()) + " bytes");
    const SOCKET s = static_cast<SOCKET>(fd);
    // Two small writes in a row: without this the second waits for the
    // first one's acknowledgement.
    BOOL one = TRUE;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    auto len = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
    if (auto r = send_all(s, reinterpret_cast<const char*>(len.data()), len.size()); !r) return r;
    return send_all(s, body.data(), body.size());
}

Result<std::string> read_frame(platform::SocketHandle fd, std::uint32_t max_body) {
    const SOCKET s = static_cast<SOCKET>(fd);
    unsigned char len[4];
    if (auto r = recv_exact(s, reinterpret_cast<char*>(len), 4); !r) return make_error(r.error());
    const std::uint32_t n = frame_length_of(len);
    if (n == 0) return make_error("empty frame");
    if (n > max_body) return make_error("frame too long: " + std::to_string(n) + " bytes");
    std::string body(n, '\0');
    if (auto r = recv_exact(s, body.data(), n); !r) return make_error(r.error());
    return body;
}

bool peer_is_own_user(platform::SocketHandle fd) { return platform::loopback_peer_is_own_user(fd); }

}  // namespace tovik::copilot_cli
