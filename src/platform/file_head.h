// The start of a file, for telling what kind of file it is.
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

}  // namespace tovik::platform
