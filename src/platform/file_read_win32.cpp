// Through the Win32 file functions: a path of any Unicode name, no C
// runtime text mode.
#include "platform/file_read.h"

#include <windows.h>

#include <boost/system/error_code.hpp>

#include <algorithm>

namespace tovik::platform {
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

FileRead read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
    FileRead out;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
        const DWORD err = ::GetLastError();
        out.status = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
                         ? FileRead::Status::Missing
                         : FileRead::Status::NoInfo;
        out.error = error_text(err);
        return out;
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) {
        out.status = FileRead::Status::TooLarge;
        out.size = size;
        return out;
    }
    // A folder cannot be opened without backup semantics: it fails here,
    // as reading it fails elsewhere.
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        out.error = error_text(::GetLastError());
        return out;
    }
    std::string& bytes = out.bytes;
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::size_t got = 0;
    while (got <= max_bytes) {
        if (got == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, max_bytes + 1));
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 1u << 30));
        if (!::ReadFile(file.get(), bytes.data() + got, want, &n, nullptr)) {
            bytes.clear();
            out.error = error_text(::GetLastError());
            return out;
        }
        if (n == 0) break;
        got += n;
    }
    if (got > max_bytes) {
        bytes.clear();
        out.status = FileRead::Status::TooLarge;
        out.size = got;
        return out;
    }
    bytes.resize(got);
    out.status = FileRead::Status::Read;
    return out;
}

}  // namespace tovik::platform
