/*
 * Exercises the private folder and file functions against real files in a temporary folder. Two
 * tests are tables whose rows each prepare one situation and name the expected outcome; the third
 * writes a secret twice and inspects mode, content and leftovers. Cases with another owner run
 * only as root, since they need chown.
 */
#include "platform/private_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "base/scoped_temp_dir.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
    }
    // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected one of
    // those fails the comparison too.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // The explicit chmod makes the mode exact whatever the umask; truncating an existing file
    // would otherwise keep its old mode.
    static void plain(const fs::path& p, const std::string& text, mode_t mode) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    ScopedTempDir temp_{"private"};
    fs::path root_;
};

TEST_F(PrivateFiles, FoldersAreMadePrivateOrRefused) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> prepare;  // gives the folder to make
        bool made;
    } cases[] = {
        {"a new folder", [](const fs::path& r) { return r / "new"; }, true},
        {"an open folder of ours is closed",
         [](const fs::path& r) {
             fs::create_directory(r / "open");
             ::chmod((r / "open").c_str(), 0755);
             return r / "open";
         },
         true},
        {"a link to a private folder",
         [](const fs::path& r) {
             fs::create_directory(r / "real");
             ::chmod((r / "real").c_str(), 0700);
             fs::create_directory_symlink(r / "real", r / "link");
             return r / "link";
         },
         false},
        {"a plain file",
         [](const fs::path& r) {
             std::ofstream(r / "file") << "x";
             return r / "file";
         },
         false},
        {"no parent", [](const fs::path& r) { return r / "none" / "dir"; }, false},
    };
    // After a refusal is_private_dir must say no as well: the link row fails both calls although
    // the 0700 folder behind it would pass.
    for (const auto& c : cases) {
        const fs::path dir = c.prepare(root_);
        EXPECT_EQ(make_private_dir(dir), c.made) << c.what;
        EXPECT_EQ(is_private_dir(dir), c.made) << c.what;
        if (c.made) EXPECT_EQ(mode_of(dir), 0700u) << c.what;
    }
    // Mode 0700 leaves the owner as the only ground for refusal here.
    if (::geteuid() == 0) {
        fs::create_directory(root_ / "theirs");
        ::chmod((root_ / "theirs").c_str(), 0700);
        ASSERT_EQ(::chown((root_ / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(make_private_dir(root_ / "theirs"));
        EXPECT_FALSE(is_private_dir(root_ / "theirs"));
    }
}

TEST_F(PrivateFiles, WrittenForTheOwnerOnlyAndReplacedWhole) {
    const fs::path dir = root_ / "d";
    ASSERT_TRUE(make_private_dir(dir));
    const mode_t old = ::umask(0);  // the mode does not depend on the umask
    // The result is held until the umask is back, since a failed ASSERT leaves the test at once
    // and would keep the whole process at umask 0.
    auto first = write_private_file(dir / "secret", "one\n");
    ::umask(old);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(mode_of(dir / "secret"), 0600u);
    EXPECT_EQ(read_private_file(dir / "secret", 100), "one\n");

    // A file others could read is replaced by a private one.
    plain(dir / "secret", "open", 0644);
    ASSERT_TRUE(write_private_file(dir / "secret", "two"));
    EXPECT_EQ(mode_of(dir / "secret"), 0600u);
    EXPECT_EQ(read_private_file(dir / "secret", 100), "two");
    // Iteration also lists names starting with a dot, as the temporary files have, so a leftover
    // would make this 2.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left";

    EXPECT_FALSE(write_private_file(root_ / "none" / "secret", "x"));
}

TEST_F(PrivateFiles, ReadOnlyWhenNobodyElseCouldHaveReadOrPlacedIt) {
    const fs::path dir = root_ / "d";
    ASSERT_TRUE(make_private_dir(dir));
    const fs::path file = dir / "f";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::optional<std::string> want;
    } cases[] = {
        {"owner only", [&] { plain(file, "abc", 0600); }, "abc"},
        {"owner read-only", [&] { plain(file, "abc", 0400); }, "abc"},
        {"group may read", [&] { plain(file, "abc", 0640); }, std::nullopt},
        {"others may write", [&] { plain(file, "abc", 0602); }, std::nullopt},
        {"a link to a private file",
         [&] {
             // The target alone would be readable, so only the link can cause the refusal.
             plain(dir / "target", "abc", 0600);
             fs::create_symlink(dir / "target", file);
         },
         std::nullopt},
        {"a folder", [&] { fs::create_directory(file); }, std::nullopt},
        {"a fifo (never blocks)", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt},
        {"missing", [] {}, std::nullopt},
        {"longer than asked: cut", [&] { plain(file, std::string(300, 'a'), 0600); }, std::string(160, 'a')},
    };
    // Each row starts from an empty place. remove_all takes away a link but not its target, hence
    // the separate removal. In the last row 300 characters are cut to the limit of 160.
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove_all(file, ec);
        fs::remove(dir / "target", ec);
        c.prepare();
        EXPECT_EQ(read_private_file(file, 160), c.want) << c.what;
    }
    if (::geteuid() == 0) {
        fs::remove_all(file);
        plain(file, "abc", 0600);
        // Root could read this file whatever its mode, so the refusal has to come from the owner
        // check.
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(read_private_file(file, 160), std::nullopt) << "another user's file";
    }
}

}  // namespace
}  // namespace tovik::platform
