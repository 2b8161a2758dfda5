/*
 * Writes whole lines to a file descriptor: write_line joins text and line feed, then write_all
 * loops until the bytes are out.
 */
#include "mcp/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tovik::mcp {

Result<void> write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(std::strerror(errno));
        // Bytes are still left here, so retrying a write that takes none could loop forever.
        if (n == 0) return make_error("failed to write whole buffer");
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

Result<void> OutputHandle::write_line(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    // Locked only after the copy is built.
    std::lock_guard lock(mutex_);
    return write_all(fd_, buf);
}

}  // namespace tovik::mcp
