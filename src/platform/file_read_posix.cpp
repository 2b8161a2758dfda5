#include "platform/file_read_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovik::platform::file_os {

Opened open(const std::filesystem::path& path, std::size_t max_bytes) {
    Opened out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        out.status = (errno == ENOENT || errno == ENOTDIR) ? FileRead::Status::Missing : FileRead::Status::NoInfo;
        out.error = std::strerror(errno);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.status = FileRead::Status::NotAFile;
        return out;
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (out.size > max_bytes) {
        out.status = FileRead::Status::TooLarge;
        return out;
    }
    // Without waiting: the name may have become a FIFO since it was looked
    // at, whose open would wait for a writer. What was opened is looked at
    // again; a regular file's reads ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        out.error = std::strerror(errno);
        return out;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.status = FileRead::Status::NotAFile;
        return out;
    }
    out.handle = fd;
    out.status = FileRead::Status::Read;
    return out;
}

long long read(std::intptr_t handle, char* out, std::size_t n, std::string& error) {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle), out, n);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return -1;
    }
}

void close(std::intptr_t handle) { ::close(static_cast<int>(handle)); }

}  // namespace tovik::platform::file_os
