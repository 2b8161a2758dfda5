// Through the Win32 file functions: a path of any Unicode name, no C
// runtime text mode.
#include "platform/file_read_os.h"

#include <windows.h>

#include <boost/system/error_code.hpp>

#include <algorithm>

namespace tovik::platform::file_os {
namespace {

// The largest piece one read takes (the call counts in DWORD).
constexpr std::size_t kLargestPiece = std::size_t{1} << 30;

std::string error_text(DWORD err) {
    return boost::system::error_code(static_cast<int>(err), boost::system::system_category()).message();
}

}  // namespace

Opened open(const std::filesystem::path& path, std::size_t max_bytes) {
    Opened out;
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) {
        const DWORD err = ::GetLastError();
        out.status = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME)
                         ? FileRead::Status::Missing
                         : FileRead::Status::NoInfo;
        out.error = error_text(err);
        return out;
    }
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (out.size > max_bytes) {
        out.status = FileRead::Status::TooLarge;
        return out;
    }
    // A folder cannot be opened without backup semantics: it fails here,
    // as reading it fails elsewhere.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        out.error = error_text(::GetLastError());
        return out;
    }
    // Only a file on a disk: a pipe or a character device (NUL, CON) is
    // not read, as its reads may wait or never end.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        out.error = "不是普通文件";
        return out;
    }
    out.handle = reinterpret_cast<std::intptr_t>(h);
    out.status = FileRead::Status::Read;
    return out;
}

long long read(std::intptr_t handle, char* out, std::size_t n, std::string& error) {
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle), out, static_cast<DWORD>(std::min(n, kLargestPiece)), &got,
                    nullptr)) {
        error = error_text(::GetLastError());
        return -1;
    }
    return got;
}

void close(std::intptr_t handle) { ::CloseHandle(reinterpret_cast<HANDLE>(handle)); }

}  // namespace tovik::platform::file_os
