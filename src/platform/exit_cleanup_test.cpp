#include "platform/exit_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "base/scoped_temp_dir.h"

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

}  // namespace
}  // namespace tovik::platform
