/*
 * Guards secrets by testing the owner and mode bits of files and folders. Writing fills a
 * temporary file and renames it into place, while reading opens the file first and then judges
 * what it opened. make_private_dir is the strict way to get a folder and ends in is_private_dir;
 * ensure_private_dir accepts an existing folder, even through a link, whatever its owner or mode.
 */
#include "platform/private_file.h"
#include "platform/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

}  // namespace

bool is_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // Any bit for group or others fails: 0750 & 077 leaves 050.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool make_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // Type and owner are checked before chmod, which follows links and would otherwise change the
    // folder a link points to.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return is_private_dir(dir);
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    std::random_device rd;
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[48];
        std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%08x", static_cast<long>(::getpid()), rd());
        fs::path tmp = dir / ("." + path.filename().string() + suffix);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return make_error(std::strerror(errno));
        }
        int err = write_all(fd, bytes);
        // close can report a write error held back until now; an earlier error is kept.
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
        if (err == 0) return {};
        ::unlink(tmp.c_str());
        return make_error(std::strerror(err));
    }
    return make_error(std::strerror(EEXIST));
}

Result<void> ensure_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return make_error(std::strerror(ENOTDIR));
    }
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(std::strerror(errno));
    return {};
}

std::optional<std::string> read_private_file(const fs::path& path, std::size_t max_bytes) {
    // O_NONBLOCK lets the open of a fifo without a writer return at once, so the type check below
    // can refuse it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // Checked on the descriptor, so the file judged is the file read even if the path is replaced
    // meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
        std::vector<char> buf(max_bytes);
        std::size_t got = 0;
        while (got < max_bytes) {
            ssize_t n = ::read(fd, buf.data() + got, max_bytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out = std::string(buf.data(), got);
    }
    ::close(fd);
    return out;
}

}  // namespace tovik::platform
