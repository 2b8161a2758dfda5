// The POSIX side of the terminal link: the session id, the port file
// (written as a private file, read only from a private folder) and the
// server's port folder.
#include "copilot_cli/tcp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/paths.h"
#include "platform/exit_cleanup.h"
#include "platform/private_file.h"
#include "platform/socket_owner.h"

namespace tovik::copilot_cli {

namespace fs = std::filesystem;

namespace {

// The port file's folder: nobody but this user may enter it, so nobody
// else can plant, swap or remove a port file there.
bool private_folder_of(const fs::path& path) { return platform::is_private_dir(path.parent_path()); }

// A folder that is there but not such a one (a missing folder fails the
// write by itself).
bool refused_folder_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.parent_path().c_str(), &st) == 0 && !private_folder_of(path);
}

}  // namespace

std::string current_session_id() { return std::to_string(::getpid()); }

std::optional<std::uint16_t> read_port_file(const fs::path& path) {
    if (!private_folder_of(path)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // A port with any padding fits easily; a longer file is not a port file.
    std::string text;
    char buf[4096];
    while (text.size() <= 65536) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (text.size() > 65536) return std::nullopt;
    return parse_port_text(text);
}

Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
    if (refused_folder_of(path)) return make_error(path.parent_path().string() + " 不是仅当前用户可进入的文件夹");
    return platform::write_private_file(path, std::to_string(port));
}

void remove_port_file(const fs::path& path) { ::unlink(path.c_str()); }

Result<fs::path> server_port_folder() {
    fs::path shared = platform::user_temp_dir();
    if (platform::is_private_dir(shared)) return shared;
    // The name is known from the uid alone, so another user can make it
    // first; a folder of a name nobody can guess is ours alone (mkdtemp
    // makes it 0700, never through a link).
    static std::mutex mu;
    static std::optional<fs::path> made;
    std::lock_guard lock(mu);
    if (made && platform::is_private_dir(*made)) return *made;
    std::string name = (platform::temp_dir() / ("tovik-" + std::to_string(::geteuid()) + "-XXXXXX")).string();
    const std::string tmpl = name;
    if (::mkdtemp(name.data()) == nullptr) {
        return make_error("无法创建仅当前用户可进入的文件夹 " + tmpl + ": " + std::strerror(errno));
    }
    made = fs::path(name);
    // Ours alone, so it goes with this server: the port file of its own
    // client first (a client outlives its server only to say so), then the
    // folder, which is then empty.
    platform::remove_at_exit(*made / port_file_name(current_session_id()));
    platform::remove_at_exit(*made);
    return *made;
}

}  // namespace tovik::copilot_cli
