/*
 * Reads a whole file under a cap: the system layer checks the size and opens, then pieces are read
 * into a growing buffer until the end or one byte past the cap. Once opened, the handle is closed
 * on each return path.
 */
#include "platform/file_read.h"

#include <algorithm>

#include "platform/file_read_os.h"

namespace tovik::platform {

FileRead read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
    FileRead out;
    file_os::Opened file = file_os::open(path, max_bytes);
    if (file.status != FileRead::Status::Read) {
        out.status = file.status;
        out.size = file.size;
        out.error = std::move(file.error);
        return out;
    }
    // One byte past the size seen: a file that grew past the cap shows.
    std::string& bytes = out.bytes;
    bytes.resize(static_cast<std::size_t>(file.size) + 1);
    std::size_t got = 0;
    while (got <= max_bytes) {
        // Keeps room for at least one byte, since a zero-length read would look like the end. With
        // cap 10 and 10 bytes seen, the buffer holds 11, and an eleventh byte read means too
        // large.
        if (got == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2 + 4096, max_bytes + 1));
        const long long n = file_os::read(file.handle, bytes.data() + got, bytes.size() - got, out.error);
        if (n < 0) {
            file_os::close(file.handle);
            bytes.clear();
            out.status = FileRead::Status::Failed;
            return out;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    file_os::close(file.handle);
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
