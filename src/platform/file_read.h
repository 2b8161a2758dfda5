// The whole of a file, read with a cap on its size: the size is looked at
// before anything is read, and a file that grows while it is read past the
// cap is refused as well, so no read takes more than the cap and a byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tovik::platform {

struct FileRead {
    enum class Status {
        Read,      // `bytes` holds the file
        Missing,   // no such file (or a folder on the way is none)
        NoInfo,    // its size could not be had: `error`
        TooLarge,  // above the cap: `size` is what was found
        Failed,    // it could not be opened or read: `error`
    };
    Status status = Status::Failed;
    std::string bytes;
    std::uint64_t size = 0;
    std::string error;  // the system's text
};

// Reads the file at `path`, following links. Only a regular file is read:
// a folder, a FIFO, a device or a socket fails (Failed) without waiting.
FileRead read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tovik::platform
