// Who owns the other end of a loopback TCP connection. Both ends of the
// terminal link talk only to sockets of their own user.
#pragma once
#include <cstdint>

namespace tovik::platform {

// A socket as the system names it: a descriptor here, a SOCKET (a
// pointer-sized handle) on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// True when the socket at the other end of the connected loopback socket
// `fd` belongs to the same user as this process. False when that cannot be
// told (not connected, not loopback, the system table unreadable, or the
// other end closed already, so that no process owns it any more). Does not
// wait: on Linux one exact lookup in the kernel's socket table, through a
// netlink socket the calling thread keeps.
bool loopback_peer_is_own_user(SocketHandle fd);

}  // namespace tovik::platform
