#include "platform/fs_write.h"
#include "platform/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

// Follows symbolic links until the path names something that is not a link
// (or nothing at all). Relative link contents are taken relative to the
// folder of the link, as the kernel does.
Result<fs::path> resolve_links(fs::path p) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) return make_error("读取符号链接失败: " + ec.message());
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return make_error("读取符号链接失败: " + std::string(std::strerror(ELOOP)));
}

std::string unique_suffix() {
    static std::atomic<unsigned long> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^
                                     static_cast<unsigned long long>(::getpid())};
    char buf[64];
    std::snprintf(buf, sizeof buf, ".tmp-%ld-%lu-%08llx", static_cast<long>(::getpid()),
                  counter.fetch_add(1, std::memory_order_relaxed),
                  static_cast<unsigned long long>(rng() & 0xffffffffULL));
    return buf;
}

// A file its owner made read-only (no write bit left), or one this
// process may not write: an open for writing would be refused, so the
// rewrite is too. The mode bits are looked at because the administrator's
// open would pass over them, while the user's choice still stands.
bool may_rewrite(const fs::path& target, const struct stat& st) {
    if ((st.st_mode & 0222) == 0) return false;
    return ::access(target.c_str(), W_OK) == 0;
}

// Replaces the content of the existing file itself: the way for a file
// with more than one name (each keeps seeing the same file) and for one in
// a folder where no new entry can be made. Not atomic: the new bytes go
// over the old ones, then the file is cut to their length.
Result<void> write_in_place(const fs::path& target, std::string_view bytes) {
    int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return make_error("打开文件失败: " + std::string(std::strerror(errno)));
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    if (err == 0) err = write_all(fd, bytes);
    if (err == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return make_error("写入文件失败: " + std::string(std::strerror(err)));
    return {};
}

}  // namespace

void remove_stale_temp_files(const fs::path& path, std::chrono::seconds age) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string file_name = path.filename().string();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    const time_t now = ::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        if (!is_temp_file_name<char>(e->d_name, file_name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (now - st.st_mtime <= age.count()) continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
    auto resolved = resolve_links(path);
    if (!resolved) return make_error(resolved.error());
    const fs::path target = *resolved;

    struct stat old {};
    const bool had_file = ::stat(target.c_str(), &old) == 0;
    if (had_file && S_ISDIR(old.st_mode)) return make_error("替换文件失败: " + std::string(std::strerror(EISDIR)));
    if (had_file && !may_rewrite(target, old)) return make_error("打开文件失败: " + std::string(std::strerror(EACCES)));
    // A rename would leave the other names with the old content.
    if (had_file && S_ISREG(old.st_mode) && old.st_nlink > 1) return write_in_place(target, bytes);

    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = "." + target.filename().string();
    remove_stale_temp_files(target, std::chrono::seconds(60));

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / (base + unique_suffix());
        // 0666 lets the umask decide for a new file, as any program's
        // ordinary file creation would.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int err = errno;
        // A folder that takes no new entry still lets a writable file in
        // it change.
        if (had_file && S_ISREG(old.st_mode) && (err == EACCES || err == EPERM)) return write_in_place(target, bytes);
        return make_error("创建临时文件失败: " + std::string(std::strerror(err)));
    }

    auto fail = [&](const char* step, int err) -> Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return make_error(std::string(step) + "失败: " + std::string(std::strerror(err)));
    };

    if (had_file) {
        // Owner first: changing it may clear set-id bits that the mode then
        // restores. Only a privileged process may give a file away; for
        // anyone else this is a harmless no-op or refusal.
        struct stat mine {};
        if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
            if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
                // Keep our own owner; the permission bits still carry over.
            }
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("设置文件权限", errno);
    }
    if (const int e = write_all(fd, bytes)) return fail("写入临时文件", e);
    if (::fsync(fd) != 0) return fail("写入临时文件", errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail("写入临时文件", errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("替换文件", errno);
    return {};
}

Result<bool> create_file_exclusive(const fs::path& path, std::string_view bytes, unsigned mode) {
    // O_EXCL also refuses a symbolic link at the path, dangling or not.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        return make_error("创建文件失败: " + std::string(std::strerror(errno)));
    }
    auto fail = [&](const char* step, int err) -> Result<bool> {
        ::close(fd);
        ::unlink(path.c_str());
        return make_error(std::string(step) + "失败: " + std::string(std::strerror(err)));
    };
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return fail("设置文件权限", errno);
    if (const int e = write_all(fd, bytes)) return fail("写入文件", e);
    if (::fsync(fd) != 0) return fail("写入文件", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return make_error("写入文件失败: " + std::string(std::strerror(err)));
    }
    return true;
}

}  // namespace tovik::platform
