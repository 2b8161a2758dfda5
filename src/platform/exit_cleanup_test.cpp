#include "platform/exit_cleanup.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "base/scoped_temp_dir.h"
#include "platform/program.h"

namespace tovik::platform {
namespace {

// Each case runs in a process of its own (a death test started afresh), so
// that every registration starts from none.
class ExitCleanupDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void say(const char* text) { (void)::write(2, text, std::strlen(text)); }

void restore_step() { say("restored\n"); }

// The file the end looks at: removed before the end runs.
char g_file[4096];

void end_process() {
    say(::access(g_file, F_OK) == 0 ? "file still there\n" : "file gone\n");
    ::_exit(7);
}

// A file of the death test's own, registered for removal.
void register_file(const ScopedTempDir& dir) {
    const std::string path = (dir / "token").string();
    std::ofstream(path) << "x";
    std::strncpy(g_file, path.c_str(), sizeof g_file - 1);
    remove_at_exit(path);
}

TEST_F(ExitCleanupDeathTest, TheRestoreStepsTheFilesAndTheEndRunInThatOrder) {
    EXPECT_EXIT(
        {
            ScopedTempDir dir;
            register_file(dir);
            restore_at_exit(restore_step);
            restore_at_exit(restore_step);  // one step, however often registered
            end_on_termination(end_process);
            ::raise(SIGTERM);
        },
        ::testing::ExitedWithCode(7), "^restored\nfile gone\n$");
}

TEST_F(ExitCleanupDeathTest, WithoutAnEndTheSignalEndsTheProcessAfterTheSteps) {
    struct C {
        int sig;
        bool ignored_before;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, true}, {SIGQUIT, false}, {SIGABRT, false}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.ignored_before) ::signal(c.sig, SIG_IGN);
                restore_at_exit(restore_step);
                ::raise(c.sig);
                say("not ended\n");
                ::_exit(0);
            },
            ::testing::KilledBySignal(c.sig), "^restored\n$")
            << c.sig;
    }
}

TEST_F(ExitCleanupDeathTest, AnIgnoredSignalStaysIgnoredWithoutARestoreStep) {
    EXPECT_EXIT(
        {
            ScopedTempDir dir;
            ::signal(SIGHUP, SIG_IGN);
            register_file(dir);
            ::raise(SIGHUP);
            say(::access(g_file, F_OK) == 0 ? "still here, file kept\n" : "still here, file gone\n");
            ::_exit(3);
        },
        ::testing::ExitedWithCode(3), "^still here, file kept\n$");
}

TEST_F(ExitCleanupDeathTest, ExitNowRunsTheStepsAndRemovesTheFiles) {
    EXPECT_EXIT(
        {
            ScopedTempDir dir;
            register_file(dir);
            restore_at_exit(restore_step);
            end_on_termination(end_process);  // not told to end: not run
            exit_now(5);
        },
        ::testing::ExitedWithCode(5), "^restored\n$");
}

// A thread still at work when the process ends: once the end has begun it
// starts no child (one it did start now would outlive the process, the
// registered children being killed already) and it can tell.
void late_worker() {
    say(exit_begun() ? "begun, " : "not begun, ");
    auto r = run_program("/bin/sh", {"-c", "exit 0"});
    say(r ? "child started, " : "no child, ");
    // One started by other means just before, registered only now: ended
    // at once, as the children were ended already.
    pid_t pid = -1;
    char sh[] = "/bin/sh", c[] = "-c", body[] = "sleep 60";
    char* argv[] = {sh, c, body, nullptr};
    if (::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) return say("spawn failed\n");
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
    end_child_at_exit(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    say(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "late child killed\n" : "late child ran on\n");
}

TEST_F(ExitCleanupDeathTest, OnceTheEndHasBegunNoChildIsStarted) {
    EXPECT_EXIT(
        {
            say(exit_begun() ? "begun early\n" : "");
            restore_at_exit(late_worker);
            exit_now(4);
        },
        ::testing::ExitedWithCode(4), "^begun, no child, late child killed\n$");
}

}  // namespace
}  // namespace tovik::platform
