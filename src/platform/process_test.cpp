/*
 * Runs real small programs through spawn_process and checks exit codes, literal arguments, reaping
 * and inherited descriptors, then the refusal of addresses that are not web ones. Tests that need
 * the child's end poll for it with wait_exit.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace tovik::platform {
namespace {

bool wait_exit(const ChildProcess& c) {
    // At most 500 rounds of 10 ms, about 5 seconds, so a hung child fails the test instead of
    // blocking it.
    for (int i = 0; i < 500 && !c.has_exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return c.has_exited();
}

TEST(Process, StartsWithoutShellAndReportsTheEnd) {
    auto c = spawn_process("sh", {"-c", "exit 3"});
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(wait_exit(*c));
    EXPECT_EQ(c->exit_code(), 3);

    // Arguments reach the child as they are: no shell expands them.
    auto d = spawn_process("test", {"$HOME", "=", "$HOME"});
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(wait_exit(*d));
    EXPECT_EQ(d->exit_code(), 0);
}

TEST(Process, ChildIsReapedAfterTheHandleIsDropped) {
    int pid = 0;
    {
        auto c = spawn_process("true", {});
        ASSERT_TRUE(c.ok());
        pid = c->pid();
    }
    // With the handle gone there is nothing to poll, so the watcher thread gets a fixed time to
    // reap.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A reaped child no longer exists, not even as a zombie.
    EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0);
}

TEST(Process, ChildGetsOnlyTheStandardStreams) {
    // A descriptor the parent leaves inheritable (as sockets are).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // dup2 leaves the copy without close-on-exec. The number 57 is high enough not to clash with
    // descriptors that `ls` opens itself.
    ASSERT_EQ(dup2(fds[1], 57), 57);
    const std::string out = ::testing::TempDir() + "/tovik-fds-" + std::to_string(getpid());
    // With `sh -c`, the first argument after the script becomes $0, here the output file.
    auto c = spawn_process("sh", {"-c", "ls /proc/self/fd > \"$0\"", out});
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(wait_exit(*c));
    std::ifstream in(out);
    std::set<std::string> seen;
    for (std::string fd; in >> fd;) seen.insert(fd);
    std::remove(out.c_str());
    close(57);
    close(fds[0]);
    close(fds[1]);
    // `ls` has a descriptor of its own open on the folder it lists, so the set is not compared for
    // equality.
    EXPECT_TRUE(seen.count("0") && seen.count("1") && seen.count("2"));
    EXPECT_FALSE(seen.count("57"));
}

// The failure must come from the spawn itself, not later as an exit code.
TEST(Process, MissingProgramFails) { EXPECT_FALSE(spawn_process("/nonexistent/program", {}).ok()); }

TEST(Process, BrowserOnlyOpensWebAddresses) {
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x/", "--help", ""})
        EXPECT_FALSE(open_in_browser(url).ok()) << url;
}

}  // namespace
}  // namespace tovik::platform
