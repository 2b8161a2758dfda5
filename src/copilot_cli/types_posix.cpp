// Reading an attached image file through open(2) and read(2).
#include "copilot_cli/types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/utf8.h"

namespace tovik::copilot_cli {

namespace {

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

Result<std::string> read_image_file(const std::filesystem::path& path) {
    // Only message text uses this cleaned form; the system calls get the path's own bytes.
    const std::string shown = utf8::sanitize(path.string());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist
        // either.
        if (errno == ENOENT || errno == ENOTDIR) return make_error("文件不存在: " + shown);
        return make_error("读取文件信息失败: " + error_text(errno));
    }
    const auto too_large = [](std::uint64_t bytes) {
        // Integer division drops the fraction: 52,428,801 bytes are shown as 50 MB.
        return make_error("文件过大: " + std::to_string(bytes / 1'048'576) + " MB（最大 50 MB）");
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes) return too_large(st.st_size);

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error("读取文件失败: " + error_text(errno));
    std::string bytes;
    // The spare byte leaves room for the read that finds the end, so an unchanged file needs no
    // growth.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    int read_error = 0;
    while (got <= kMaxImageFileBytes) {
        // The cap is one above the loop's limit, so read is never asked for zero bytes, whose
        // result would look like the end.
        if (got == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, kMaxImageFileBytes + 1));
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, since close may overwrite errno.
            read_error = errno;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (read_error != 0) return make_error("读取文件失败: " + error_text(read_error));
    if (got > kMaxImageFileBytes) return too_large(got);
    bytes.resize(got);
    return bytes;
}

}  // namespace tovik::copilot_cli
