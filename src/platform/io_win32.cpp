/*
 * Writes a whole buffer through the C runtime, in pieces when it is large.
 */
#include "platform/io.h"

#include <io.h>

#include <cerrno>

namespace tovik::platform {

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // _write returns an int, so 3 GiB goes out as three 1 GiB pieces.
        const unsigned chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(bytes.size());
        const int n = ::_write(fd, bytes.data(), chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace tovik::platform
