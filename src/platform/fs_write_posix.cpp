#include "platform/fs_write.h"
#include "platform/fs_write_os.h"
#include "platform/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

// A temporary file whose writer is gone goes after this grace.
constexpr std::chrono::seconds kTempGrace{2};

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

// The largest list of extended attributes, and value of one, carried over.
constexpr std::size_t kMaxAttributeBytes = 64 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

// The file's extended attributes (an access control list among them, which
// the system keeps as one) go to the new file too; what may not be set
// (another owner's security labels) stays behind.
void copy_attributes(const fs::path& from, int to_fd) {
    std::vector<char> names(kMaxAttributeBytes);
    const ssize_t n = ::llistxattr(from.c_str(), names.data(), names.size());
    if (n <= 0) return;
    std::vector<char> value(kMaxAttributeBytes);
    for (ssize_t at = 0; at < n;) {
        const char* name = names.data() + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        const ssize_t len = ::lgetxattr(from.c_str(), name, value.data(), value.size());
        if (len >= 0) (void)::fsetxattr(to_fd, name, value.data(), static_cast<size_t>(len), 0);
    }
}

int lock_file(int fd, int how) {
    while (::flock(fd, how) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int read_at(int fd, std::string& out, std::size_t size) {
    out.assign(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return 0;
}

int write_at_start(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A temporary file of a writer that no longer holds it: its writer locks
// it from its creation to its rename.
bool writer_gone(int dir_fd, const char* name, const struct stat& seen) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino;
    const bool free = same && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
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
        const time_t idle = now - st.st_mtime;
        // One whose writer is gone goes at once; one still locked only when
        // old (a writer that hangs); a moment's grace covers a writer
        // between its file's creation and its lock.
        const bool stale = idle > age.count() || (idle >= kTempGrace.count() && writer_gone(::dirfd(d), e->d_name, st));
        if (stale) ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& restore_dir) {
    auto resolved = fs_os::resolve_links(path);
    if (!resolved) return make_error(resolved.error());
    const fs::path target = *resolved;

    struct stat old {};
    const bool had_file = ::stat(target.c_str(), &old) == 0;
    if (had_file && S_ISDIR(old.st_mode)) return make_error("替换文件失败: " + std::string(std::strerror(EISDIR)));
    // A device, a FIFO or a socket is not a file's content to replace.
    if (had_file && !S_ISREG(old.st_mode)) return make_error("替换文件失败: 不是普通文件");
    if (had_file && !may_rewrite(target, old)) return make_error("打开文件失败: " + std::string(std::strerror(EACCES)));
    // A rename would leave the other names with the old content.
    if (had_file && old.st_nlink > 1) return write_in_place(target, bytes, restore_dir);

    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string base = "." + target.filename().string();
    remove_stale_temp_files(target, fs_os::kTempMaxAge);

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / (base + unique_suffix());
        // 0666 lets the umask decide for a new file, as any program's
        // ordinary file creation would.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    // Held until the rename: a file whose lock is free is a dead writer's.
    if (fd >= 0) (void)::flock(fd, LOCK_EX | LOCK_NB);
    if (fd < 0) {
        const int err = errno;
        // A folder that takes no new entry still lets a writable file in
        // it change.
        if (had_file && (err == EACCES || err == EPERM)) return write_in_place(target, bytes, restore_dir);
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
        copy_attributes(target, fd);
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

namespace fs_os {

Result<fs::path> resolve_links(fs::path p) {
    // Relative link contents are taken relative to the folder of the link,
    // as the kernel does.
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

Result<LockedFile> open_locked(const fs::path& target) {
    const int fd = ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return make_error("打开文件失败: " + errno_text(errno));
    LockedFile file;
    file.handle = fd;
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (err == 0) err = lock_file(fd, LOCK_EX);
    // The lock may have been waited for: the size is the one after it.
    if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
    if (err != 0) {
        ::close(fd);
        return make_error("打开文件失败: " + errno_text(err));
    }
    file.volume = static_cast<std::uint64_t>(st.st_dev);
    file.id = static_cast<std::uint64_t>(st.st_ino);
    file.size = static_cast<std::uint64_t>(st.st_size);
    return file;
}

Result<std::string> read_whole(const LockedFile& file) {
    std::string out;
    if (const int e = read_at(static_cast<int>(file.handle), out, static_cast<std::size_t>(file.size)))
        return make_error("读取文件失败: " + errno_text(e));
    return out;
}

Result<void> overwrite(LockedFile& file, std::string_view bytes) {
    const int fd = static_cast<int>(file.handle);
    int err = 0;
    if (bytes.size() > file.size) {
        err = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()));
        if (err == EOPNOTSUPP || err == EINVAL) err = 0;  // a file system without it: the write finds out
    }
    if (err == 0) err = write_at_start(fd, bytes);
    if (err == 0 && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err != 0) return make_error("写入文件失败: " + errno_text(err));
    file.size = bytes.size();
    return {};
}

void close(LockedFile& file) {
    if (file.handle >= 0) ::close(static_cast<int>(file.handle));
    file.handle = -1;
}

bool own_plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

Result<void> make_private_folder(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir, ec))) return {};
    if (!fs::create_directories(dir, ec) && ec) return make_error("创建副本文件夹失败: " + ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return make_error("创建副本文件夹失败: " + errno_text(errno));
    return {};
}

void remove_file(const fs::path& p) { ::unlink(p.c_str()); }

void sync_folder_of(const fs::path& file) {
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace fs_os
}  // namespace tovik::platform
