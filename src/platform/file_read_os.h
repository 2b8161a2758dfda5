// What file_read.cpp needs of the system, shared by it and the system's
// file only: the file opened with its size looked at, pieces read, the
// file closed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file_read.h"

namespace tovik::platform::file_os {

struct Opened {
    FileRead::Status status = FileRead::Status::Failed;  // Read: opened
    std::uint64_t size = 0;
    std::intptr_t handle = -1;
    std::string error;
};

// Looks at the size first: a file above `max_bytes` is not opened.
Opened open(const std::filesystem::path& path, std::size_t max_bytes);

// Reads up to `n` bytes: the count (0 at the end), or -1 with `error` set.
long long read(std::intptr_t handle, char* out, std::size_t n, std::string& error);

void close(std::intptr_t handle);

}  // namespace tovik::platform::file_os
