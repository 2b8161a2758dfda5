/*
 * Runs real commands through run_shell_command and checks the captured streams, the exit code, the
 * working folder and the start failure.
 */
#include "platform/shell.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tovik::platform {
namespace {

TEST(Shell, CapturesBothStreamsAndTheExitCode) {
    auto r = run_shell_command("printf out; printf err >&2; exit 3", "/");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->exit_code, 3);
}

TEST(Shell, RunsInTheGivenFolderWithEmptyInput) {
    auto r = run_shell_command("pwd; cat", "/tmp");
    ASSERT_TRUE(r.ok());
    // cat adds nothing and returns at once, which shows that its input is empty.
    EXPECT_EQ(r->out, "/tmp\n");
}

TEST(Shell, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // 300000 bytes exceed the usual 65536-byte Linux pipe, so reading one stream to its end before
    // the other would hang.
    auto r = run_shell_command("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2", "/");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Shell, CommandGetsNoDescriptorOfOurs) {
    // An inheritable descriptor, as the server's sockets are.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // dup2 leaves close-on-exec off on the new descriptor, and the fixed number lets the command
    // name it.
    ASSERT_EQ(::dup2(fds[1], 57), 57);
    auto r = run_shell_command("[ -e /proc/self/fd/57 ] && echo leaked; exit 0", "/");
    ::close(57);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "");
}

TEST(Shell, MissingFolderFailsToStart) {
    auto r = run_shell_command("true", "/nonexistent/folder");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace tovik::platform
