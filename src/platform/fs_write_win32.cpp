/*
 * Replaces file content on Windows by writing a temporary file beside the target, flushing it and
 * moving it over the old name. Links are resolved first, so the move hits the real file; a target
 * with several names, or in a folder that refuses new entries, goes to write_in_place instead. The
 * fs_os functions work on a LockedFile: open_locked fills it and takes the lock, read_whole and
 * overwrite use its handle, and close must end the sequence. Failures come back as a Result with
 * the failed step and the system's text.
 */
#include "platform/fs_write.h"

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

#include "platform/fs_write_os.h"
#include "platform/win32_security.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

// The form must stay in step with is_temp_file_name, or the sweep no longer finds these files. An
// example is .tmp-1234-0-0012abcd: process id, a counter shared by all threads, and a random
// number masked to 32 bits so that it is exactly eight hex digits.
std::wstring unique_suffix() {
    static std::atomic<unsigned long> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^ static_cast<unsigned long long>(::GetCurrentProcessId())};
    wchar_t buf[64];
    swprintf(buf, 64, L".tmp-%lu-%lu-%08llx", static_cast<unsigned long>(::GetCurrentProcessId()),
             counter.fetch_add(1, std::memory_order_relaxed), static_cast<unsigned long long>(rng() & 0xffffffffULL));
    return buf;
}

// A FILETIME counts steps of 100 nanoseconds, so ten million make a second. Fractions are cut:
// 15,000,000 ticks give 1.
std::uint64_t file_time_seconds(const FILETIME& t) {
    const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return ticks / 10'000'000ULL;
}

// How many names the file has; 1 when it cannot be told.
DWORD link_count(const fs::path& target) {
    // Asking only for attributes, with every kind of sharing allowed, lets the count be read while
    // others have the file open.
    win32::Handle h(::CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    // With the fallback of 1, write_file_atomic takes the rename path and own_plain_file accepts
    // the count.
    if (!h.valid() || !::GetFileInformationByHandle(h.get(), &info)) return 1;
    return info.nNumberOfLinks;
}

}  // namespace

// The wildcard only narrows the search; the name check decides. While a writer has its temporary
// file open, nothing is shared, so DeleteFileW fails on it and the file stays, whatever its age.
void remove_stale_temp_files(const fs::path& path, std::chrono::seconds age) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::wstring file_name = path.filename().wstring();
    WIN32_FIND_DATAW found{};
    HANDLE find = ::FindFirstFileW((dir / (L"." + file_name + L".tmp-*")).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    FILETIME now_ft{};
    ::GetSystemTimeAsFileTime(&now_ft);
    const std::uint64_t now = file_time_seconds(now_ft);
    do {
        std::wstring_view name = found.cFileName;
        if (!is_temp_file_name<wchar_t>(name, file_name)) continue;
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const std::uint64_t changed = file_time_seconds(found.ftLastWriteTime);
        // The first test guards the unsigned subtraction: with now 100 and changed 105 it would
        // wrap to a huge age and the file would be deleted. With an age of 60, a file idle for 60
        // seconds stays and one idle for 61 goes.
        if (now < changed || now - changed <= static_cast<std::uint64_t>(age.count())) continue;
        ::DeleteFileW((dir / std::wstring(name)).c_str());
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& restore_dir) {
    // Resolving first puts the temporary file in the folder of the real target and leaves the link
    // itself untouched by the move.
    auto resolved = fs_os::resolve_links(path);
    if (!resolved) return make_error(resolved.error());
    const fs::path target = *resolved;
    const DWORD old_attrs = ::GetFileAttributesW(target.c_str());
    if (old_attrs != INVALID_FILE_ATTRIBUTES && (old_attrs & FILE_ATTRIBUTE_DIRECTORY))
        return make_error("替换文件失败: " + win32::error_text(ERROR_DIRECTORY));
    const bool had_file = old_attrs != INVALID_FILE_ATTRIBUTES;
    // A read-only file stays as it is, as an open for writing would.
    if (had_file && (old_attrs & FILE_ATTRIBUTE_READONLY))
        return make_error("打开文件失败: " + win32::error_text(ERROR_ACCESS_DENIED));
    // A rename would leave the other names with the old content.
    if (had_file && link_count(target) > 1) return write_in_place(target, bytes, restore_dir);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::wstring base = L"." + target.filename().wstring();
    remove_stale_temp_files(target, fs_os::kTempMaxAge);

    fs::path tmp;
    win32::Handle h;
    DWORD err = 0;
    // Only a name collision is worth another try with a new suffix; any other error would repeat,
    // so it ends the loop.
    for (int attempt = 0; attempt < 16 && !h.valid(); ++attempt) {
        tmp = dir / (base + unique_suffix());
        // The folder's inherited permissions apply, as for any new file.
        h = win32::Handle(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
        // The error code is taken at once, because a later system call may overwrite it.
        err = h.valid() ? 0 : ::GetLastError();
        if (!h.valid() && err != ERROR_FILE_EXISTS) break;
    }
    if (!h.valid()) {
        // A folder that takes no new entry still lets a writable file in it change.
        if (had_file && err == ERROR_ACCESS_DENIED) return write_in_place(target, bytes, restore_dir);
        return make_error("创建临时文件失败: " + win32::error_text(err));
    }
    // The handle is closed first, since the file was opened without sharing and could not be
    // deleted while open. The code arrives as an argument, so it is read before the clean-up calls
    // can change it.
    auto fail = [&](const char* step, DWORD code) -> Result<void> {
        h.reset();
        ::DeleteFileW(tmp.c_str());
        return make_error(std::string(step) + "失败: " + win32::error_text(code));
    };
    if (!win32::write_all(h.get(), bytes)) return fail("写入临时文件", ::GetLastError());
    // The data must be on disk before the move, or a crash could leave the target's name on
    // incomplete content.
    if (!::FlushFileBuffers(h.get())) return fail("写入临时文件", ::GetLastError());
    // The move and the attribute change need the file closed, as it was opened without sharing.
    h.reset();
    if (had_file) {
        // The old file's attributes (hidden, system, ...) carry over.
        ::SetFileAttributesW(tmp.c_str(), old_attrs & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT));
    }
    // Until this call succeeds the old file is untouched. Write-through makes it return only after
    // the move has reached the disk.
    if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("替换文件", ::GetLastError());
    return {};
}

Result<bool> create_file_exclusive(const fs::path& path, std::string_view bytes, unsigned mode) {
    // Readable by others or not: a file for the owner alone gets a DACL of
    // its own, anything else the folder's inherited permissions.
    win32::OwnerOnly owner_only(false);
    // Mode 0600 has no group or other bits and gets the owner's DACL; 0644 leaves 044 after the
    // mask and gets the inherited permissions.
    SECURITY_ATTRIBUTES* sa = (mode & 077) == 0 ? owner_only.attributes() : nullptr;
    // Mode 0400 lacks the owner's write bit and becomes a read-only file. The handle from its
    // creation can still write, so the content below goes in.
    const DWORD attrs = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    // CREATE_NEW with the link itself opened refuses any entry already
    // there, a dangling symbolic link included.
    win32::Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW, attrs | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!h.valid()) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return false;
        return make_error("创建文件失败: " + win32::error_text(e));
    }
    if (!win32::write_all(h.get(), bytes) || !::FlushFileBuffers(h.get())) {
        const DWORD e = ::GetLastError();
        // The error is saved before this. The handle is then closed and the attributes reset,
        // because a file marked read-only cannot be deleted.
        h.reset();
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
        return make_error("写入文件失败: " + win32::error_text(e));
    }
    return true;
}

namespace fs_os {

// A path that is missing or no link ends the walk, so a dangling link yields the target to create.
// A relative target is joined to its link's folder: cfg/link pointing to real/s.json gives
// cfg/real/s.json. Two links naming each other run out of hops and give an error.
Result<fs::path> resolve_links(fs::path p) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) return make_error("读取符号链接失败: " + ec.message());
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return make_error("读取符号链接失败: " + win32::error_text(ERROR_CANT_RESOLVE_FILENAME));
}

Result<LockedFile> open_locked(const fs::path& target) {
    // Shared for reading and writing, so that the lock below, not a
    // sharing violation, makes a second writer wait its turn.
    HANDLE h = ::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return make_error("打开文件失败: " + win32::last_error_text());
    // Closes the handle on the early returns below; h stays as a plain alias for the calls.
    win32::Handle owned(h);
    if (::GetFileType(h) != FILE_TYPE_DISK) return make_error("替换文件失败: 不是普通文件");
    // Offset zero and the largest length cover the whole file and any growth. Without the flag to
    // fail immediately, the call waits for the current holder.
    OVERLAPPED whole{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return make_error("锁定文件失败: " + win32::last_error_text());
    // Read after the lock is granted, since the previous holder may have changed the size during
    // the wait.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return make_error("打开文件失败: " + win32::last_error_text());
    LockedFile file;
    file.volume = info.dwVolumeSerialNumber;
    file.id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    file.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Ownership passes to the LockedFile here, so from now on the caller must call close to free
    // the handle and the lock.
    file.handle = reinterpret_cast<std::intptr_t>(owned.release());
    return file;
}

Result<std::string> read_whole(const LockedFile& file) {
    const HANDLE h = reinterpret_cast<HANDLE>(file.handle);
    // Reads and writes move one shared position on the handle, so it is set back to the start
    // first.
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return make_error("读取文件失败: " + win32::last_error_text());
    std::string out;
    win32::read_all(h, out);
    return out;
}

// The chain stops at the first failing step, so the error text belongs to that step. The last
// SetEndOfFile cuts at the position the write reached: 4 bytes over an old 10 leave a file of 4.
Result<void> overwrite(LockedFile& file, std::string_view bytes) {
    const HANDLE h = reinterpret_cast<HANDLE>(file.handle);
    LARGE_INTEGER start{}, size{};
    size.QuadPart = static_cast<LONGLONG>(bytes.size());
    // Room first: the file extended to its new size before any old byte changes.
    const bool ok = (bytes.size() <= file.size ||
                     (::SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(h))) &&
                    ::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) && win32::write_all(h, bytes) &&
                    ::SetEndOfFile(h) && ::FlushFileBuffers(h);
    if (!ok) return make_error("写入文件失败: " + win32::last_error_text());
    // Kept equal to the length on disk, because the next overwrite compares against it to decide
    // whether to extend.
    file.size = bytes.size();
    return {};
}

// Setting the handle to -1 makes a second call do nothing.
void close(LockedFile& file) {
    if (file.handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(file.handle));  // the lock goes with it
    file.handle = -1;
}

// The attribute tests come first, so the link count is asked only for an entry that is neither a
// folder nor a reparse point.
bool own_plain_file(const fs::path& p) {
    const DWORD attrs = ::GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
           link_count(p) == 1;
}

Result<void> make_private_folder(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir, ec))) return {};
    // Parent folders get ordinary inherited permissions; only the last one gets the owner's. A
    // failure here is not checked, as the creation below then fails and reports it.
    fs::create_directories(dir.parent_path(), ec);
    win32::OwnerOnly owner_only(true);
    // An existing entry is accepted, so two processes creating the folder at the same moment both
    // succeed.
    if (!::CreateDirectoryW(dir.c_str(), owner_only.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return make_error("创建副本文件夹失败: " + win32::last_error_text());
    return {};
}

void remove_file(const fs::path& p) { ::DeleteFileW(p.c_str()); }

void sync_folder_of(const fs::path&) {
    // A folder's entries are made durable by the file system itself here.
}

}  // namespace fs_os
}  // namespace tovik::platform
