// The start of a file, for telling what kind of file it is, and the file
// system an entry lies on, for a walk that must stay on one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovik::platform {

struct FileHead {
    std::string head;  // at most the bytes asked for
    std::uintmax_t size = 0;
};

// The first `max_bytes` of a regular file (following links) and its size;
// nothing for anything else (a folder, a device, a pipe, which is never
// waited on) or when it cannot be read.
std::optional<FileHead> read_file_head(const std::filesystem::path& p, std::size_t max_bytes);

// An id of the mounted file system (Linux: the mount, else the device;
// Windows: the volume) that holds the entry `p` itself, a link not
// followed; nothing when it cannot be told. A folder whose id differs from
// its parent's is a mount point (a bind mount included).
std::optional<std::uint64_t> file_system_of(const std::filesystem::path& p);

}  // namespace tovik::platform
