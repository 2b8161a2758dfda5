/*
 * Carries out the file and process steps on POSIX systems, turning errno into an error that holds
 * the strerror text. A NewFile owns one descriptor from create or claim until close or its
 * destructor, and a claimed one keeps its flock for the same span. Content, mode and flush all go
 * through that descriptor, so they must come before close.
 */
#include "platform/install_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/process.h"
#include "platform/io.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

Error errno_error(int err) { return make_error(std::strerror(err)); }

}  // namespace

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return {};
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    size_t start = 0;
    // Each argument ends in a NUL, so "a", "" and "b" give three entries, the empty one kept;
    // after the last NUL start equals the size and no extra entry follows.
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

Result<NewFile> NewFile::create(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return errno_error(errno);
    return NewFile(fd);
}

Result<NewFile> NewFile::claim(const fs::path& path) {
    // O_NONBLOCK: a FIFO planted at the path must not hold the open.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0700);
    struct stat link {};
    if (fd < 0 && errno == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // A symbolic link is no writer's file, only a leftover: it goes
        // (the link itself, never what it points to), once.
        if (::unlink(path.c_str()) == 0)
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0700);
        else errno = EEXIST;
    }
    if (fd < 0) return errno_error(errno == ELOOP ? EEXIST : errno);
    // From here file owns fd, so an early return closes it and drops the lock; the error is built
    // from errno before that close runs.
    NewFile file(fd);
    // Every writer holds this lock until it is done: one that is taken is
    // another writer's file.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno_error(errno == EWOULDBLOCK ? EEXIST : errno);
    // Still the file at the path (a writer that just finished may have
    // renamed it away), a plain file of ours with no other name.
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0) return errno_error(errno);
    // A second hard link is refused because emptying the file would empty it under its other name
    // too, so these checks must stay ahead of ftruncate.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino ||
        !S_ISREG(held.st_mode) || held.st_nlink != 1 || held.st_uid != ::geteuid())
        return errno_error(EEXIST);
    // The mode passed to open counts only for a file it creates; a leftover may already carry a
    // model's permissions and is set back here.
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0700) != 0) return errno_error(errno);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

// The source gives up its descriptor, or its destructor would close the one now held here and
// release the lock.
NewFile::NewFile(NewFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

NewFile::~NewFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> NewFile::write_all(std::string_view bytes) {
    if (const int e = platform::write_all(fd_, bytes)) return errno_error(e);
    return {};
}

Result<void> NewFile::copy_permissions_from(const fs::path& model) {
    struct stat st {};
    if (::stat(model.c_str(), &st) != 0) return errno_error(errno);
    // Unlike the mode given to open, fchmod is not narrowed by the umask.
    if (::fchmod(fd_, st.st_mode & 0777) != 0) return errno_error(errno);
    return {};
}

Result<void> NewFile::sync() {
    if (::fsync(fd_) != 0) return errno_error(errno);
    return {};
}

Result<void> NewFile::close() {
    int fd = fd_;
    // Cleared before the call, even if that fails, so the destructor cannot close a number that
    // may since belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return errno_error(errno);
    return {};
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<void> remove_entry(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return errno_error(errno);
    return {};
}

Result<void> hard_link(const fs::path& existing, const fs::path& link) {
    if (::link(existing.c_str(), link.c_str()) != 0) return errno_error(errno);
    return {};
}

Result<void> rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_error(errno);
    return {};
}

Result<void> sync_folder(const fs::path& dir) {
    // The parent path of a bare file name is empty and means the current folder.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    int rc = ::fsync(fd);
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return errno_error(err);
    return {};
}

Result<void> probe_folder_writable(const fs::path& dir, std::string_view probe_name) {
    const fs::path probe = dir / std::string(probe_name);
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        // With a leftover, attempt 0 gets EEXIST and unlinks it, and attempt 1 creates the probe.
        // If the unlink failed, attempt 1 gets EEXIST again and returns it, so past the loop fd is
        // always open.
        if (errno != EEXIST || attempt == 1) return errno_error(errno);
        // A probe left by an earlier run (or an entry of that name): away
        // with it, then once more.
        ::unlink(probe.c_str());
    }
    ::unlink(probe.c_str());
    ::close(fd);
    return {};
}

std::string current_process_id() { return std::to_string(::getpid()); }

ScriptShell script_shell() { return ScriptShell::posix_sh; }

std::string script_path_text(const fs::path& path) { return path.string(); }

Result<void> start_detached_script(const fs::path& script, const std::vector<std::string>& args) {
    // The script path comes first: sh runs it as a file and hands it the rest as $1 onwards.
    std::vector<std::string> argv{script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = spawn_process("/bin/sh", argv, SpawnOptions{StdStream::Null, StdStream::Null, StdStream::Null, true});
    if (!child) return make_error(child.error());
    return {};
}

}  // namespace tovik::platform
