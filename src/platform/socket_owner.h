// Who owns the other end of a loopback TCP connection. Both ends of the
// terminal link talk only to sockets of their own user.
#pragma once

namespace tovik::platform {

// True when the socket at the other end of the connected loopback socket
// `fd` belongs to the same user as this process. False when that cannot be
// told (not connected, not loopback, the system table unreadable).
bool loopback_peer_is_own_user(int fd);

}  // namespace tovik::platform
