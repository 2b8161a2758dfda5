/*
 * Checks which folder user_temp_dir picks and in what state it leaves it. The fixture points
 * TMPDIR at a fresh folder, so the fallback path is known in advance, and each test then arranges
 * XDG_RUNTIME_DIR or the fallback itself before calling. Modes and owners are read back from the
 * file system, so a right path with wrong permissions still fails. The part about another user's
 * folder runs only as root.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/scoped_env.h"
#include "base/scoped_temp_dir.h"
#include "platform/private_file.h"
namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

// TMPDIR and XDG_RUNTIME_DIR set for one test, put back after it.
class UserTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
        ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);  // as a shared temporary folder is
        env_.set("TMPDIR", root_.string());
        env_.unset("XDG_RUNTIME_DIR");
        fallback_ = root_ / ("tovik-" + std::to_string(::geteuid()));
    }
    // lstat describes a link itself, which lets a test tell a planted link from the folder it
    // points to.
    static struct stat stat_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st;
    }
    ScopedTempDir temp_{"usertemp"};
    fs::path root_, fallback_;
    ScopedEnv env_;
};

TEST_F(UserTempDir, TheRuntimeFolderWhenItIsOursAlone) {
    const fs::path run = root_ / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    EXPECT_EQ(user_temp_dir(), run);
    EXPECT_FALSE(fs::exists(fallback_));
}

TEST_F(UserTempDir, ElseAPrivateFolderOfOursInTheTemporaryFolder) {
    const fs::path open_run = root_ / "open";
    ASSERT_EQ(::mkdir(open_run.c_str(), 0700), 0);
    // Set by chmod because the umask would trim a mode given to mkdir.
    ASSERT_EQ(::chmod(open_run.c_str(), 0755), 0);
    const fs::path link = root_ / "link";
    const fs::path closed = root_ / "closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    fs::create_directory_symlink(closed, link);
    // env_dir drops the unset, empty and relative values; is_private_dir turns down the open
    // folder, the link and the missing one. The first round creates the fallback, later rounds
    // find it there.
    const std::optional<std::string> runtimes[] = {std::nullopt, "", "relative/run", open_run.string(),
                                                   link.string(), (root_ / "missing").string()};
    for (const auto& run : runtimes) {
        if (run) ::setenv("XDG_RUNTIME_DIR", run->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(user_temp_dir(), fallback_) << run.value_or("(unset)");
        const auto st = stat_of(fallback_);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
}

TEST_F(UserTempDir, OursIsClosedToOthersAnotherUsersIsLeftAndRefused) {
    ASSERT_EQ(::mkdir(fallback_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(fallback_.c_str(), 0777), 0);
    EXPECT_EQ(user_temp_dir(), fallback_);
    EXPECT_EQ(stat_of(fallback_).st_mode & 07777, 0700u);
    EXPECT_TRUE(is_private_dir(fallback_));

    // A link planted in its place is not followed, made or changed.
    ASSERT_EQ(::rmdir(fallback_.c_str()), 0);
    const fs::path elsewhere = root_ / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
    fs::create_directory_symlink(elsewhere, fallback_);
    EXPECT_EQ(user_temp_dir(), fallback_);
    EXPECT_TRUE(S_ISLNK(stat_of(fallback_).st_mode));
    // Still 0777: a chmod that went through the link would have made this 0700.
    EXPECT_EQ(stat_of(elsewhere).st_mode & 07777, 0777u);
    EXPECT_FALSE(is_private_dir(fallback_));

    // Giving a folder to another user needs root, so this case is skipped for ordinary users.
    if (::geteuid() == 0) {
        fs::remove(fallback_);
        ASSERT_EQ(::mkdir(fallback_.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(fallback_.c_str(), 0777), 0);
        ASSERT_EQ(::chown(fallback_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(user_temp_dir(), fallback_);
        const auto st = stat_of(fallback_);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_FALSE(is_private_dir(fallback_));
    }
}

}  // namespace
}  // namespace tovik::platform
