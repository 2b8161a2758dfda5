// The POSIX side of the terminal link: the port file (written as a private
// file), the terminal's blocking socket reads and writes.
#include "copilot_cli/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/private_file.h"
#include "platform/socket_owner.h"

namespace tovik::copilot_cli {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
    return std::strerror(err);
}

// Repeats until all is written; a write that takes nothing fails.
Result<void> send_all(int fd, const char* p, size_t left) {
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        if (n == 0) return make_error("write zero");
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

Result<void> recv_exact(int fd, char* p, size_t left) {
    while (left > 0) {
        ssize_t n = ::recv(fd, p, left, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(errno_text(errno));
        }
        if (n == 0) return make_error("early eof");
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

// The port file's folder: nobody but this user may enter it, so nobody
// else can plant, swap or remove a port file there.
bool private_folder_of(const fs::path& path) { return platform::is_private_dir(path.parent_path()); }

// A folder that is there but not such a one (a missing folder fails the
// write by itself).
bool refused_folder_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.parent_path().c_str(), &st) == 0 && !private_folder_of(path);
}

}  // namespace

std::string current_session_id() { return std::to_string(::getpid()); }

std::optional<std::uint16_t> read_port_file(const fs::path& path) {
    if (!private_folder_of(path)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A port with any padding fits easily; a longer file is not a port file.
    std::string text;
    char buf[4096];
    while (text.size() <= 65536) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (text.size() > 65536) return std::nullopt;
    return parse_port_text(text);
}

Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
    if (refused_folder_of(path)) return make_error(path.parent_path().string() + " 不是仅当前用户可进入的文件夹");
    return platform::write_private_file(path, std::to_string(port));
}

void remove_port_file(const fs::path& path) { ::unlink(path.c_str()); }

Result<void> write_frame(platform::SocketHandle fd, std::string_view body) {
    if (body.size() > 0xFFFFFFFFull) return make_error("frame body too long: " + std::to_string(body.size()) + " bytes");
    // Two small writes in a row: without this the second waits for the
    // first one's acknowledgement.
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto len = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
    if (auto r = send_all(fd, reinterpret_cast<const char*>(len.data()), len.size()); !r) return r;
    return send_all(fd, body.data(), body.size());
}

Result<std::string> read_frame(platform::SocketHandle fd, std::uint32_t max_body) {
    unsigned char len[4];
    if (auto r = recv_exact(fd, reinterpret_cast<char*>(len), 4); !r) return make_error(r.error());
    std::uint32_t n = frame_length_of(len);
    if (n == 0) return make_error("empty frame");
    if (n > max_body) return make_error("frame too long: " + std::to_string(n) + " bytes");
    std::string body(n, '\0');
    if (auto r = recv_exact(fd, body.data(), n); !r) return make_error(r.error());
    return body;
}

bool peer_is_own_user(platform::SocketHandle fd) { return platform::loopback_peer_is_own_user(fd); }

}  // namespace tovik::copilot_cli
