/*
 * Drives the file-writing functions against real files in a scratch folder and checks what a
 * caller or another program would see afterwards: content, mode bits, links, inode and the exact
 * folder listing. The fixture supplies the folder and small helpers that plant and list files
 * without going through the code under test, so a fault there cannot hide itself. Most cases are
 * single calls with a known outcome; two start several threads on one file, one for the rename
 * path and one for the in-place path. The name pattern of temporary files is checked both directly
 * and through the sweep that depends on it. Setup uses POSIX calls such as umask, link and mkfifo.
 */
#include "platform/fs_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/scoped_temp_dir.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

// GoogleTest builds a new fixture object for each TEST_F and runs SetUp before the body, so dir_
// is set by the time a test uses it.
class WriteFileAtomic : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
    }

    static std::string read(const fs::path& p) { return ScopedTempDir::read(p); }
    static void write_plain(const fs::path& p, const std::string& s) {
        std::ofstream(p, std::ios::binary) << s;
    }
    // Every entry of a folder, so a left-over temporary file shows up.
    static std::vector<std::string> entries(const fs::path& d) {
        // Directory iteration has no defined order, so the names are sorted; expected lists must
        // be in byte order too, where names with a leading dot come before letters.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits. stat follows
    // links, so a link reports its target's mode. EXPECT is used because ASSERT cannot return from
    // a function with a value; after a failed stat the result is 0.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    ScopedTempDir temp_{"fswrite"};

    fs::path dir_;
};

TEST_F(WriteFileAtomic, CreatesAndReplacesWithoutLeftovers) {
    const fs::path f = dir_ / "a.json";
    ASSERT_TRUE(write_file_atomic(f, "first").ok());
    EXPECT_EQ(read(f), "first");
    ASSERT_TRUE(write_file_atomic(f, "second, longer than the first").ok());
    EXPECT_EQ(read(f), "second, longer than the first");
    // Empty content is a valid write: the file must remain with length zero, not vanish or keep
    // its old bytes.
    ASSERT_TRUE(write_file_atomic(f, "").ok());
    EXPECT_EQ(read(f), "");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"a.json"});
}

TEST_F(WriteFileAtomic, NewFileFollowsUmask) {
    // The temporary file is opened with 0666, and 0666 without the bits of 027 gives 0640. The
    // umask belongs to the whole process, so it is put back before the first ASSERT, which could
    // leave the test early.
    const mode_t old = ::umask(027);
    auto r = write_file_atomic(dir_ / "n", "x");
    ::umask(old);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(mode_of(dir_ / "n"), 0640u);
}

TEST_F(WriteFileAtomic, KeepsPermissionsOfExistingFile) {
    // 0755 can only come from copying the old mode, since creation with 0666 gives no execute bit.
    // 0664 shows that the copied mode is not narrowed by a umask such as 022.
    for (unsigned mode : {0600u, 0644u, 0755u, 0664u}) {
        SCOPED_TRACE(mode);
        const fs::path f = dir_ / "p";
        write_plain(f, "old");
        ASSERT_EQ(::chmod(f.c_str(), mode), 0);
        ASSERT_TRUE(write_file_atomic(f, "new").ok());
        EXPECT_EQ(read(f), "new");
        EXPECT_EQ(mode_of(f), mode);
        fs::remove(f);
    }
}

TEST_F(WriteFileAtomic, WritesThroughSymlinks) {
    fs::create_directory(dir_ / "real");
    const fs::path target = dir_ / "real" / "settings.json";
    write_plain(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // A relative link to a relative link, as dotfile managers set them up.
    fs::create_symlink("real/settings.json", dir_ / "hop");
    fs::create_symlink("hop", dir_ / "link.json");

    // The walk goes from link.json to hop, then to real/settings.json, each relative to the folder
    // of its link. The rename then lands on the real file, so both links survive.
    ASSERT_TRUE(write_file_atomic(dir_ / "link.json", "new").ok());
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "hop"));
    EXPECT_EQ(fs::read_symlink(dir_ / "link.json"), "hop");
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(mode_of(target), 0640u);
    // The temporary file is made beside the resolved target, so a left-over would show in real,
    // not next to the link.
    EXPECT_EQ(entries(dir_ / "real"), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"hop", "link.json", "real"}));
}

TEST_F(WriteFileAtomic, DanglingSymlinkCreatesItsTarget) {
    fs::create_symlink(dir_ / "made.json", dir_ / "link.json");
    // lstat on the missing made.json ends the link walk with that path, which is then created like
    // any new file.
    ASSERT_TRUE(write_file_atomic(dir_ / "link.json", "{}").ok());
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(read(dir_ / "made.json"), "{}");
}

TEST_F(WriteFileAtomic, FailureLeavesNoTemporaryFile) {
    // A folder where the file should be: the rename cannot replace it.
    fs::create_directory(dir_ / "busy");
    // The directory check answers before a temporary file is created. The message has the form of
    // a step, the searched marker and the system's text.
    auto r = write_file_atomic(dir_ / "busy", "x");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("失败: "), std::string::npos) << r.error();
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"busy"});
    EXPECT_TRUE(fs::is_empty(dir_ / "busy"));

    // A missing folder is not created.
    EXPECT_FALSE(write_file_atomic(dir_ / "none" / "f", "x").ok());
    EXPECT_FALSE(fs::exists(dir_ / "none"));

    // A link loop is refused, not followed for ever.
    fs::create_symlink("loop2", dir_ / "loop1");
    fs::create_symlink("loop1", dir_ / "loop2");
    // The two links point at each other, so the walk uses up its 40 hops and reports an error.
    EXPECT_FALSE(write_file_atomic(dir_ / "loop1", "x").ok());
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"busy", "loop1", "loop2"}));
}

// What an open for writing would refuse stays refused; a file with other
// names, and one in a folder that takes no new entry, is written in place.
TEST_F(WriteFileAtomic, ReadOnlyFilesStayAndLinkedFilesKeepTheirLinks) {
    const fs::path ro = dir_ / "ro.json";
    write_plain(ro, "mine");
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    // Mode 0444 has no write bit, and that alone refuses the write, so the outcome is the same
    // when the test runs as root.
    auto r = write_file_atomic(ro, "new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("打开文件失败: ") + std::strerror(EACCES));
    EXPECT_EQ(read(ro), "mine");
    EXPECT_EQ(mode_of(ro), 0444u);

    const fs::path linked = dir_ / "linked.json";
    const fs::path other = dir_ / "other-name.json";
    // The old content is 34 bytes and the new one 3, so a rewrite without truncation would leave a
    // visible tail.
    write_plain(linked, "old, and longer than the new bytes");
    ASSERT_EQ(::link(linked.c_str(), other.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::stat(linked.c_str(), &before), 0);
    ASSERT_TRUE(write_file_atomic(linked, "new"));
    struct stat after {};
    ASSERT_EQ(::stat(linked.c_str(), &after), 0);
    // The same inode proves the rewrite happened in place. A rename would put a new inode under
    // this name and leave the other name with the old bytes.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(read(other), "new");
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"linked.json", "other-name.json", "ro.json"}));
}
// Writers racing on one file, and a reader watching it: the reader only ever
// sees one writer's whole content, and the file ends with one of them.
TEST_F(WriteFileAtomic, ConcurrentWritersNeverMix) {
    const fs::path f = dir_ / "shared.json";
    constexpr int kWriters = 4;
    std::vector<std::string> contents;
    // All contents have the same length and a single repeated letter each, so a mix of two writers
    // shows as a string equal to none of them.
    for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(256 * 1024, char('a' + i)));
    // The file exists before the reader starts; since a rename replaces it in one step, the reader
    // should never find it missing or empty, and either would count as torn.
    ASSERT_TRUE(write_file_atomic(f, contents[0]).ok());

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::string s = read(f);
            bool whole = false;
            for (const auto& c : contents) whole = whole || s == c;
            if (!whole) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop changes it while threads run; the rest
        // is shared by reference and outlives them through the joins below.
        writers.emplace_back([&, i] {
            for (int n = 0; n < 25; ++n)
                if (!write_file_atomic(f, contents[i]).ok()) ++failures;
        });
    }
    // Writers are joined before stop is set, so the reader keeps watching through all 100
    // rewrites.
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();

    // Each call also sweeps the folder for stale temporary files, so zero failures also shows that
    // no writer lost a live one to another's sweep.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    const std::string last = read(f);
    EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end());
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"shared.json"});
}

// Written in place (a second name), writers of different lengths take
// turns on the file's lock: it ends as one of them whole, never cut or
// padded, and no restorable copy stays.
TEST_F(WriteFileAtomic, InPlaceWritersTakeTurns) {
    const fs::path f = dir_ / "linked.json";
    const fs::path copies = dir_ / "copies";
    std::vector<std::string> contents;
    // The lengths are 16384, 12289, 8194 and 4099 bytes, so successive writers both grow and
    // shrink the file, and a missed truncation changes the final length.
    for (int i = 0; i < 4; ++i) contents.push_back(std::string(4096 * (4 - i) + i, char('a' + i)));
    write_plain(f, contents[3]);
    // The second name raises the link count to 2, which sends every write down the in-place path.
    fs::create_hard_link(f, dir_ / "other-name");
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&, i] {
            for (int n = 0; n < 8; ++n)
                if (!write_file_atomic(f, contents[i], copies).ok()) ++failures;
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string last = read(f);
    EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end()) << last.size();
    EXPECT_EQ(read(dir_ / "other-name"), last);
    // is_empty throws for a missing path, so this also requires that the folder for copies was
    // made.
    EXPECT_TRUE(fs::is_empty(copies));
}

// A FIFO or a socket is no file's content: it stays, and the write fails
// at once.
TEST_F(WriteFileAtomic, NonRegularFilesStay) {
    const fs::path fifo = dir_ / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir_ / "link.json");
    for (const fs::path& p : {fifo, dir_ / "link.json"}) {
        // The type check comes from stat, before any open. A blocking open for writing on a FIFO
        // without a reader would wait and hang the test.
        auto r = write_file_atomic(p, "x");
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("不是普通文件"), std::string::npos) << r.error();
        EXPECT_TRUE(fs::is_fifo(fifo));
    }
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"fifo.json", "link.json"}));
}

TEST_F(WriteFileAtomic, StaleTemporaryFilesOfKilledWritersGo) {
    const fs::path file = dir_ / "settings.json";
    const time_t old = ::time(nullptr) - 120;
    // Planted files are closed and hold no lock, so to the sweep their writer is gone. Only age
    // and name then decide: 120 seconds is past the two-second grace, a file made just now is not.
    auto plant = [&](const std::string& name, bool stale) {
        write_plain(dir_ / name, "x");
        if (stale) {
            struct timespec times[2] = {{old, 0}, {old, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
        }
    };
    plant(".settings.json.tmp-123-0-deadbeef", true);  // a killed save
    plant(".settings.json.tmp-456-1-cafebabe", false);  // a save still running
    plant(".settings.json.tmp-notes", true);            // not our pattern
    plant(".other.json.tmp-1-2-0000abcd", true);        // another file's
    // Names that only begin like ours belong to someone else.
    const std::vector<std::string> lookalikes = {
        ".settings.json.tmp-1-2-abc.keep", ".settings.json.tmp-1-2-deadbeef.keep", ".settings.json.tmp-1-2-deadbeef~",
        ".settings.json.tmp-1-2-DEADBEEF", ".settings.json.tmp-1-2-deadbee",   ".settings.json.tmp-1-deadbeef",
        ".settings.json.tmp-1-2-3-deadbeef", ".settings.json.tmp--2-deadbeef", "settings.json.tmp-1-2-deadbeef"};
    for (const auto& n : lookalikes) plant(n, true);
    // The sweep is part of the write itself and runs before the new temporary file is created.
    ASSERT_TRUE(write_file_atomic(file, "new"));
    std::vector<std::string> kept = {".other.json.tmp-1-2-0000abcd", ".settings.json.tmp-456-1-cafebabe",
                                     ".settings.json.tmp-notes", "settings.json"};
    // Every lookalike is old and unlocked, so nothing but the name check keeps it.
    kept.insert(kept.end(), lookalikes.begin(), lookalikes.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entries(dir_), kept);
    // Only the folder and file name of the path matter here; other.json itself need not exist. The
    // planted file is 120 seconds old, over the limit of 60.
    remove_stale_temp_files(dir_ / "other.json", std::chrono::seconds(60));
    EXPECT_FALSE(fs::exists(dir_ / ".other.json.tmp-1-2-0000abcd"));
}

TEST(TempFileName, OnlyTheWritersOwnNames) {
    using V = std::string_view;
    EXPECT_TRUE(is_temp_file_name<char>(".a.json.tmp-123-0-deadbeef", "a.json"));
    // These are the largest 32-bit and 64-bit unsigned values, so the number fields must accept 10
    // and 20 digits.
    EXPECT_TRUE(is_temp_file_name<char>(".a.json.tmp-4294967295-18446744073709551615-00000000", "a.json"));
    // Each name breaks the pattern in its own way: extra text, seven or nine hex digits, an
    // upper-case digit, a process field that is no number, an empty counter, another file's name,
    // or missing parts.
    for (V n : {".a.json.tmp-123-0-deadbeef.keep", ".a.json.tmp-123-0-deadbee", ".a.json.tmp-123-0-deadbeef0",
                ".a.json.tmp-123-0-Deadbeef", ".a.json.tmp-x-0-deadbeef", ".a.json.tmp-123--deadbeef",
                ".b.json.tmp-123-0-deadbeef", ".a.json.tmp-", ".a.json", "", ".a.jsonxtmp-1-2-deadbeef"})
        EXPECT_FALSE(is_temp_file_name<char>(n, "a.json")) << n;
    EXPECT_TRUE(is_temp_file_name<wchar_t>(L".a.tmp-1-2-0123abcd", L"a"));
    EXPECT_FALSE(is_temp_file_name<wchar_t>(L".a.tmp-1-2-0123abcd.bak", L"a"));
}

TEST_F(WriteFileAtomic, ExclusiveCreationNeverReplaces) {
    // With umask 077 a plain creation would give 0600; the requested 0644 is reached only because
    // the mode is set again on the open file.
    const mode_t old = ::umask(077);
    auto made = create_file_exclusive(dir_ / "copy", "old bytes", 0644);
    ::umask(old);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_TRUE(*made);
    EXPECT_EQ(read(dir_ / "copy"), "old bytes");
    EXPECT_EQ(mode_of(dir_ / "copy"), 0644u);  // the umask does not narrow it

    // A second copy, a file or a link of any kind at the path: left as it is.
    auto again = create_file_exclusive(dir_ / "copy", "new bytes", 0600);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_EQ(read(dir_ / "copy"), "old bytes");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    // Exclusive creation does not follow the link, so its missing target is not created either.
    auto through = create_file_exclusive(dir_ / "dangling", "x", 0600);
    ASSERT_TRUE(through.ok());
    EXPECT_FALSE(*through);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

    // A missing parent folder is a real error, unlike an entry that already exists.
    EXPECT_FALSE(create_file_exclusive(dir_ / "none" / "f", "x", 0600).ok());
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"copy", "dangling"}));
}

}  // namespace
}  // namespace tovik::platform
