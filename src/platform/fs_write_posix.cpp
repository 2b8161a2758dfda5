#include "platform/fs_write.h"
#include "platform/digest.h"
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

// A temporary file whose writer still holds it is left this long (a
// writer that hangs); one whose writer is gone goes after the grace.
constexpr std::chrono::seconds kTempMaxAge{60};
constexpr std::chrono::seconds kTempGrace{2};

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

// The largest list of extended attributes, and value of one, carried over.
constexpr std::size_t kMaxAttributeBytes = 64 * 1024;
// The first line of a restorable copy.
constexpr std::string_view kCopyMagic = "tovik restore copy 1\n";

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

std::string hex_digits(const std::uint8_t* p, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 15]);
    }
    return out;
}

void sync_dir_of(const fs::path& file) {
    const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Where the restorable copy of `target` (no link) is kept: named after the
// file's whole path, in `restore_dir` or else in the file's own folder.
fs::path copy_path_of(const fs::path& target, const fs::path& restore_dir) {
    std::error_code ec;
    fs::path whole = fs::weakly_canonical(fs::absolute(target, ec), ec);
    if (whole.empty()) whole = target;
    const auto digest = sha256(whole.native());
    const fs::path dir = !restore_dir.empty() ? restore_dir
                         : target.has_parent_path() ? target.parent_path()
                                                    : fs::path(".");
    return dir / (".restore-" + hex_digits(digest.data(), 12));
}

// A restorable copy: its magic, the file it belongs to, the length and
// digest of the content, then the content.
struct RestoreCopy {
    enum class State { none, foreign, torn, whole } state = State::none;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string content;
};

RestoreCopy read_copy(const fs::path& copy) {
    RestoreCopy out;
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0) return out;
    out.state = RestoreCopy::State::foreign;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return out;
    const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return out;
    std::string all;
    const int err = read_at(fd, all, static_cast<std::size_t>(st.st_size));
    ::close(fd);
    if (err != 0) return out;
    if (all.compare(0, kCopyMagic.size(), kCopyMagic) != 0) {
        // Ours only when what there is could be the start of our magic.
        if (all.size() < kCopyMagic.size() && kCopyMagic.substr(0, all.size()) == all) out.state = RestoreCopy::State::torn;
        return out;
    }
    out.state = RestoreCopy::State::torn;
    const std::size_t eol = all.find('\n', kCopyMagic.size());
    if (eol == std::string::npos) return out;
    unsigned long long dev = 0, ino = 0, size = 0;
    char digest[65] = {};
    const std::string header = all.substr(kCopyMagic.size(), eol - kCopyMagic.size());
    if (std::sscanf(header.c_str(), "%llu %llu %llu %64s", &dev, &ino, &size, digest) != 4) return out;
    std::string content = all.substr(eol + 1);
    if (content.size() != size) return out;
    const auto actual = sha256(content);
    if (hex_digits(actual.data(), actual.size()) != digest) return out;
    out.state = RestoreCopy::State::whole;
    out.dev = static_cast<dev_t>(dev);
    out.ino = static_cast<ino_t>(ino);
    out.content = std::move(content);
    return out;
}

// Puts `bytes` in place of the content of the open file `fd`: the room
// for them first, then the bytes, then the end cut.
int overwrite(int fd, std::string_view bytes, off_t old_size) {
    if (static_cast<off_t>(bytes.size()) > old_size) {
        const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()));
        if (e != 0 && e != EOPNOTSUPP && e != EINVAL) return e;
    }
    if (const int e = write_at_start(fd, bytes)) return e;
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return errno;
    if (::fsync(fd) != 0) return errno;
    return 0;
}

// With the file locked: a whole copy left by a writer that did not finish
// is put back and removed; a torn one (its writer died before touching
// the file) is removed. Gives false when something not ours stands there.
bool restore_from_copy(int fd, const struct stat& st, const fs::path& copy) {
    RestoreCopy c = read_copy(copy);
    switch (c.state) {
    case RestoreCopy::State::none: return true;
    case RestoreCopy::State::foreign: return false;
    case RestoreCopy::State::torn: break;
    case RestoreCopy::State::whole:
        if (c.dev == st.st_dev && c.ino == st.st_ino && overwrite(fd, c.content, st.st_size) != 0) return false;
        break;
    }
    ::unlink(copy.c_str());
    sync_dir_of(copy);
    return true;
}

// Replaces the content of the existing file itself: the way for a file
// with more than one name (each keeps seeing the same file) and for one in
// a folder where no new entry can be made. Writers exclude each other by a
// lock on the file; the old content is first kept whole and synced as a
// restorable copy, the file then gets room for the new bytes before any
// old byte changes, and the copy goes once the new content is on disk. A
// crash midway leaves the copy, from which the next load puts the old
// content back.
Result<void> write_in_place(const fs::path& target, std::string_view bytes, const fs::path& restore_dir) {
    int fd = ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return make_error("打开文件失败: " + errno_text(errno));
    auto fail = [&](const char* step, int err) -> Result<void> {
        ::close(fd);
        return make_error(std::string(step) + "失败: " + errno_text(err));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("打开文件", errno);
    if (!S_ISREG(st.st_mode)) return fail("打开文件", EINVAL);
    if (const int e = lock_file(fd, LOCK_EX)) return fail("锁定文件", e);
    if (!restore_dir.empty()) {
        // The copies' folder, for this user alone.
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(restore_dir, ec)) &&
            (!fs::create_directories(restore_dir, ec) || ::chmod(restore_dir.c_str(), 0700) != 0))
            return fail("创建副本文件夹", ec ? ec.value() : errno);
    }
    const fs::path copy = copy_path_of(target, restore_dir);
    if (!restore_from_copy(fd, st, copy)) return fail("恢复文件", EEXIST);
    if (::fstat(fd, &st) != 0) return fail("打开文件", errno);

    std::string old;
    if (const int e = read_at(fd, old, static_cast<std::size_t>(st.st_size))) return fail("读取文件", e);
    const auto digest = sha256(old);
    char header[160];
    std::snprintf(header, sizeof header, "%llu %llu %llu %s\n", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(old.size()),
                  hex_digits(digest.data(), digest.size()).c_str());
    auto made = create_file_exclusive(copy, std::string(kCopyMagic) + header + old, 0600);
    if (!made) {
        ::close(fd);
        return make_error("保存文件副本失败: " + made.error());
    }
    if (!*made) return fail("保存文件副本", EEXIST);
    sync_dir_of(copy);

    const int err = overwrite(fd, bytes, st.st_size);
    if (err != 0) {
        // Whatever went wrong, the old content goes back at once if it can;
        // else the copy stays for the next load.
        if (overwrite(fd, old, static_cast<off_t>(std::max(old.size(), bytes.size()))) == 0) {
            ::unlink(copy.c_str());
            sync_dir_of(copy);
        }
        return fail("写入文件", err);
    }
    ::unlink(copy.c_str());
    sync_dir_of(copy);
    if (::close(fd) != 0) return make_error("写入文件失败: " + errno_text(errno));
    return {};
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

void recover_interrupted_write(const fs::path& path, const fs::path& restore_dir) {
    auto resolved = resolve_links(path);
    if (!resolved) return;
    const fs::path target = *resolved;
    remove_stale_temp_files(target, kTempMaxAge);
    const fs::path copy = copy_path_of(target, restore_dir);
    struct stat cs {};
    if (::lstat(copy.c_str(), &cs) != 0) return;
    const int fd = ::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock_file(fd, LOCK_EX) == 0) (void)restore_from_copy(fd, st, copy);
    ::close(fd);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& restore_dir) {
    auto resolved = resolve_links(path);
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
    remove_stale_temp_files(target, kTempMaxAge);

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

}  // namespace tovik::platform
