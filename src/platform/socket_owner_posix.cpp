#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace tovik::platform {
namespace {

// An IPv4 socket address as the kernel's table prints it: the address's
// four bytes as one native-order hex number, then the port.
std::string table_form(const sockaddr_in& a) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(a.sin_port)));
    return buf;
}

std::string read_table(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Asks the kernel for the one socket whose local end is `local` and whose
// remote end is `remote` (an exact lookup, however many sockets there are).
// Nothing when the query is not available.
std::optional<unsigned long> owner_by_diag(const sockaddr_in& local, const sockaddr_in& remote) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = local.sin_port;
    msg.req.id.idiag_dport = remote.sin_port;
    msg.req.id.idiag_src[0] = local.sin_addr.s_addr;
    msg.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<unsigned long> uid;
    if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof msg) {
        alignas(nlmsghdr) char buf[8192];
        timeval tv{1, 0};
        ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t n = ::recv(nl, buf, sizeof buf, 0);
        if (n > 0) {
            auto* h = reinterpret_cast<nlmsghdr*>(buf);
            if (NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                uid = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
            }
        }
    }
    ::close(nl);
    return uid;
}

}  // namespace

bool loopback_peer_is_own_user(SocketHandle fd) {
    sockaddr_in self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 || self.sin_family != AF_INET) return false;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET) return false;
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127) return false;

    // The peer's socket has the peer's address as its local end and ours as
    // its remote one.
    if (auto uid = owner_by_diag(peer, self)) return *uid == static_cast<unsigned long>(::geteuid());

    // Without the query: the peer's row in the kernel's table.
    const std::string want_local = table_form(peer);
    const std::string want_remote = table_form(self);
    const std::string table = read_table("/proc/net/tcp");
    size_t pos = table.find('\n');  // skip the heading
    while (pos != std::string::npos && pos + 1 < table.size()) {
        size_t end = table.find('\n', pos + 1);
        std::string line = table.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        char sl_field[16], local[64], remote[64], st[8], queues[64], timer[64], retr[16];
        unsigned long uid = 0;
        if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %63s %63s %15s %lu", sl_field, local, remote, st, queues,
                        timer, retr, &uid) != 8)
            continue;
        if (want_local == local && want_remote == remote) return uid == static_cast<unsigned long>(::geteuid());
    }
    return false;
}

}  // namespace tovik::platform
