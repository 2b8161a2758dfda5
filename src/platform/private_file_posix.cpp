#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

bool write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    std::random_device rd;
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
        int err = 0;
        if (!write_all_fd(fd, bytes)) err = errno ? errno : EIO;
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

}  // namespace tovik::platform
