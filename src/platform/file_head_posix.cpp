#include "platform/file_head.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tovik::platform {

std::optional<FileHead> read_file_head(const std::filesystem::path& p, std::size_t max_bytes) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    FileHead h;
    h.size = static_cast<std::uintmax_t>(st.st_size);
    h.head.resize(max_bytes);
    size_t got = 0;
    while (got < max_bytes) {
        ssize_t n = ::read(fd, h.head.data() + got, max_bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    h.head.resize(got);
    return h;
}

}  // namespace tovik::platform

namespace tovik::platform {

std::optional<std::uint64_t> file_system_of(const std::filesystem::path& p) {
    // The mount's id where the system gives it: a bind mount of a folder
    // of the same file system has the same device, not the same mount.
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
        return sx.stx_mnt_id;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
}

}  // namespace tovik::platform
