#include "platform/process_watch.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace tovik::platform {
namespace {

TEST(ProcessWatch, ThisProcessAndItsParentRun) {
    for (pid_t pid : {::getpid(), ::getppid()}) {
        auto w = ProcessWatch::open_elder(static_cast<std::uint64_t>(pid));
        ASSERT_TRUE(w.has_value()) << pid;
        EXPECT_FALSE(w->ended()) << pid;
    }
}

TEST(ProcessWatch, NoWatchOfWhatIsNoRunningElder) {
    for (std::uint64_t pid : {0ull, 1ull << 40, 0x7fffffffull}) EXPECT_FALSE(ProcessWatch::open_elder(pid)) << pid;
    // An ended child that nobody reaped yet is no running process either.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(ProcessWatch::open_elder(static_cast<std::uint64_t>(child)));
    ::waitpid(child, nullptr, 0);
}

// Clock ticks since boot, as process start times are counted.
unsigned long long ticks_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    const long hz = ::sysconf(_SC_CLK_TCK);
    return static_cast<unsigned long long>(ts.tv_sec) * hz + static_cast<unsigned long long>(ts.tv_nsec) * hz / 1000000000;
}

unsigned long long own_start_ticks() {
    std::ifstream in("/proc/self/stat");
    std::string line((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 22; ++i) rest >> field;
    unsigned long long start = 0;
    rest >> start;
    return start;
}

TEST(ProcessWatch, AYoungerProcessWithTheIdIsNotTheOneMeant) {
    // The id of a process that ended may go to a new one: a process that
    // started after this one cannot be the one that started it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ticks_now() <= own_start_ticks() + 1 && std::chrono::steady_clock::now() < deadline) {
    }
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        ::close(hold[1]);
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(hold[0]);
    EXPECT_FALSE(ProcessWatch::open_elder(static_cast<std::uint64_t>(child)));
    ::close(hold[1]);
    ::waitpid(child, nullptr, 0);
}

TEST(ProcessWatch, SeesItsElderEnd) {
    // A child starts a grandchild, which watches the child (its elder);
    // the child ends, the grandchild reports what it saw. This process
    // takes the orphaned grandchild in, so that it is reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2], go[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const pid_t elder = ::getpid();
        if (::fork() == 0) {
            auto w = ProcessWatch::open_elder(static_cast<std::uint64_t>(elder));
            char seen = !w ? 'n' : w->ended() ? 'e' : 'r';
            (void)!::write(go[1], "x", 1);  // the elder may end now
            if (w && seen == 'r') {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!w->ended() && std::chrono::steady_clock::now() < until) ::usleep(1000);
                seen = w->ended() ? 'E' : 'R';
            }
            (void)!::write(report[1], &seen, 1);
            ::_exit(0);
        }
        char c;
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[1]);
    ::waitpid(child, nullptr, 0);
    char seen = 0;
    ASSERT_EQ(::read(report[0], &seen, 1), 1);
    EXPECT_EQ(seen, 'E') << "n: no watch, e: ended at once, R: never saw the end";
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    ::close(report[0]);
    ::close(go[0]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tovik::platform
