/*
 * Writes a whole buffer to a descriptor, dropping from the view what each write took and retrying
 * after interruptions or a full descriptor.
 */
#include "platform/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tovik::platform {

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, 1000);
                continue;
            }
            return errno;
        }
        // Nothing was taken, so looping on would never shrink bytes.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace tovik::platform
