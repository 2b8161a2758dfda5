// Reading an attached image file through the Win32 file functions (a path
// of any Unicode name, no C runtime text mode).
#include "copilot_cli/types.h"

#include <windows.h>

#include <boost/system/error_code.hpp>

#include <algorithm>

#include "util/utf8.h"

namespace tovik::copilot_cli {

namespace {

std::string error_text(DWORD err) {
    return boost::system::error_code(static_cast<int>(err), boost::system::system_category()).message();
}

class FileHandle {
public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (valid()) ::CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

}  // namespace

Result<std::string> read_image_file(const std::filesystem::path& path) {
    const std::string shown = utf8::sanitize(path.string());
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
            return make_error("文件不存在: " + shown);
        return make_error("读取文件信息失败: " + error_text(err));
    }
    const auto too_large = [](std::uint64_t bytes) {
        return make_error("文件过大: " + std::to_string(bytes / 1'048'576) + " MB（最大 50 MB）");
    };
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > kMaxImageFileBytes) return too_large(size);

    // A folder cannot be opened without backup semantics: it fails here,
    // as reading it fails elsewhere.
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return make_error("读取文件失败: " + error_text(::GetLastError()));
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t got = 0;
    while (got <= kMaxImageFileBytes) {
        if (got == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, kMaxImageFileBytes + 1));
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 1u << 30));
        if (!::ReadFile(file.get(), bytes.data() + got, want, &n, nullptr))
            return make_error("读取文件失败: " + error_text(::GetLastError()));
        if (n == 0) break;
        got += n;
    }
    if (got > kMaxImageFileBytes) return too_large(got);
    bytes.resize(got);
    return bytes;
}

}  // namespace tovik::copilot_cli
