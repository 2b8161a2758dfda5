/*
 * Reads the beginning of a disk file and tells which volume an entry lies on. Both functions query
 * an opened handle, so type, size and volume describe the object opened even if the path is
 * changed meanwhile.
 */
#include "platform/file_head.h"

#include "platform/win32_text.h"

namespace tovik::platform {

std::optional<FileHead> read_file_head(const std::filesystem::path& p, std::size_t max_bytes) {
    win32::Handle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Pipes and character devices can be opened by path too; they leave here, before a read could
    // wait on them.
    if (!h.valid() || ::GetFileType(h.get()) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    FileHead out;
    // Widened before the shift, as a 32-bit value cannot be shifted by 32: high 1 and low 5 give
    // 4294967301.
    out.size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.head.resize(max_bytes);
    std::size_t got = 0;
    // A read may give fewer bytes than asked; success with zero bytes is the end of the file.
    while (got < max_bytes) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), out.head.data() + got, static_cast<DWORD>(max_bytes - got), &n, nullptr))
            return std::nullopt;
        if (n == 0) break;
        got += n;
    }
    out.head.resize(got);
    return out;
}

}  // namespace tovik::platform

namespace tovik::platform {

// Backup semantics let a folder be opened as well.
std::optional<std::uint64_t> file_system_of(const std::filesystem::path& p) {
    // The entry itself: a junction or link is not followed.
    const HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return info.dwVolumeSerialNumber;
}

}  // namespace tovik::platform
