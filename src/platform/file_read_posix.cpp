#include "platform/file_read_os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovik::platform::file_os {
namespace {

constexpr const char* kNotRegular = "不是普通文件";

}  // namespace

Opened open(const std::filesystem::path& path, std::size_t max_bytes) {
    Opened out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        out.status = (errno == ENOENT || errno == ENOTDIR) ? FileRead::Status::Missing : FileRead::Status::NoInfo;
        out.error = std::strerror(errno);
        return out;
    }
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (out.size > max_bytes) {
        out.status = FileRead::Status::TooLarge;
        return out;
    }
    // Only a regular file is read: a FIFO would hold the open or the read
    // for as long as nobody writes it, a device may never end (a zero
    // device fills any buffer). The open does not wait for a FIFO's
    // writer, and the file opened is looked at again, as the name may
    // have been pointed elsewhere between the two looks.
    if (!S_ISREG(st.st_mode)) {
        out.error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : kNotRegular;
        return out;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        out.error = std::strerror(errno);
        return out;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        out.error = kNotRegular;
        return out;
    }
    // Reads of a regular file never wait: the flag is off again all the same.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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
