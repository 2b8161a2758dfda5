/*
 * Writes a line and its line feed to a descriptor, going on after interrupted or partial writes
 * until all bytes are out or an error comes back.
 */
#include "copilot_cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tovik::copilot_cli {

Result<void> OutputHandle::write_line(std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    // Held over the whole loop, so lines from other threads using this handle can't land between
    // partial writes.
    std::lock_guard lock(mutex_);
    const char* p = buf.data();
    size_t left = buf.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return make_error(std::strerror(errno));
        if (n == 0) return make_error("failed to write whole buffer");
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace tovik::copilot_cli
