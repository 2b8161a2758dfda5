#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovik::platform {

FileRead read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
    FileRead out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        out.status = (errno == ENOENT || errno == ENOTDIR) ? FileRead::Status::Missing : FileRead::Status::NoInfo;
        out.error = std::strerror(errno);
        return out;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        out.status = FileRead::Status::TooLarge;
        out.size = static_cast<std::uint64_t>(st.st_size);
        return out;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.error = std::strerror(errno);
        return out;
    }
    std::string& bytes = out.bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    int read_error = 0;
    while (got <= max_bytes) {
        if (got == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, max_bytes + 1));
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (read_error != 0) {
        bytes.clear();
        out.error = std::strerror(read_error);
        return out;
    }
    if (got > max_bytes) {
        bytes.clear();
        out.status = FileRead::Status::TooLarge;
        out.size = got;
        return out;
    }
    bytes.resize(got);
    out.status = FileRead::Status::Read;
    return out;
}

}  // namespace tovik::platform
