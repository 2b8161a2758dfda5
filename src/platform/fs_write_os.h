// What fs_write.cpp needs of the system for a write in place, shared by it
// and the system's fs_write file only: the file opened and locked against
// other writers with which file it is, its content read and replaced, and
// the few folder operations around its restorable copy.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::platform::fs_os {

// A temporary file whose writer still holds it is left this long (a
// writer that hangs).
inline constexpr std::chrono::seconds kTempMaxAge{60};

// An existing regular file open for reading and writing, locked against
// every other writer of it until closed.
struct LockedFile {
    std::intptr_t handle = -1;
    std::uint64_t volume = 0;  // which file it is: its device or volume,
    std::uint64_t id = 0;      // and its number there
    std::uint64_t size = 0;
};

// Follows symbolic links until the path names something that is not a
// link (or nothing); a relative target is taken from the link's folder.
Result<std::filesystem::path> resolve_links(std::filesystem::path p);

// Opens `target` (no link followed) and waits for its lock. Fails for
// anything but a regular file.
Result<LockedFile> open_locked(const std::filesystem::path& target);
Result<std::string> read_whole(const LockedFile& file);
// The file's content becomes `bytes`: room for them is made first (a full
// disk fails here with the content as it was), then they are written, the
// rest is cut and everything is flushed to the disk.
Result<void> overwrite(LockedFile& file, std::string_view bytes);
void close(LockedFile& file);

// A plain file of this user's with no other name: a copy this process may
// have made. False for anything else, and when nothing is there.
bool own_plain_file(const std::filesystem::path& p);
// Makes `dir` (and what leads to it) when missing, for this user alone.
Result<void> make_private_folder(const std::filesystem::path& dir);
void remove_file(const std::filesystem::path& p);
// Makes the entries of the folder holding `p` durable.
void sync_folder_of(const std::filesystem::path& p);

}  // namespace tovik::platform::fs_os

namespace tovik::platform {

// The write in place of fs_write.h, for the system's write_file_atomic:
// `target` is an existing regular file, links already followed.
Result<void> write_in_place(const std::filesystem::path& target, std::string_view bytes,
                            const std::filesystem::path& restore_dir);

}  // namespace tovik::platform
