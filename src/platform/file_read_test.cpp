/*
 * Runs a table of files, missing paths and a folder through the capped read, checking status and
 * bytes for each, and size or error text where the status calls for it.
 */
#include "platform/file_read.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/scoped_temp_dir.h"

namespace tovik::platform {
namespace {

TEST(FileRead, WholeFilesUpToTheCapAndClearFailuresBeyond) {
    ScopedTempDir dir;
    const auto write = [&](const char* name, const std::string& bytes) {
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the file is read.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return dir / name;
    };
    const std::string ten = "0123456789";
    using S = FileRead::Status;
    // `size` counts only for TooLarge rows; 0 elsewhere is not compared. The folder row has a
    // large cap so that a size reported for the folder itself does not give TooLarge first.
    struct C {
        std::filesystem::path path;
        std::size_t cap;
        S status;
        std::string bytes;
        std::uint64_t size;
    } cases[] = {
        {write("ten", ten), 10, S::Read, ten, 0},
        {write("ten2", ten), 100, S::Read, ten, 0},
        {write("empty", ""), 0, S::Read, "", 0},
        {write("binary", std::string("a\0b\r\n", 5)), 5, S::Read, std::string("a\0b\r\n", 5), 0},
        {write("eleven", ten + "x"), 10, S::TooLarge, "", 11},
        {dir / "missing", 10, S::Missing, "", 0},
        {dir / "missing" / "below", 10, S::Missing, "", 0},
        {dir.path(), 1u << 20, S::Failed, "", 0},
    };
    for (const auto& c : cases) {
        const FileRead r = read_file_capped(c.path, c.cap);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.bytes, c.bytes) << c.path;
        if (c.status == S::TooLarge) {
            EXPECT_EQ(r.size, c.size) << c.path;
        }
        if (c.status == S::Failed) {
            EXPECT_FALSE(r.error.empty()) << c.path;
        }
    }
}

}  // namespace
}  // namespace tovik::platform
