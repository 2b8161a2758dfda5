/*
 * Checks how a terminal is chosen and opened on POSIX: which starts are built from a TerminalEnv,
 * where their programs are looked up, and how the list is run until one start succeeds. The
 * fixture fills a temporary folder with stub scripts, and the lookup tests search that folder
 * instead of the machine's PATH, so installed terminals don't change the result. The launch tests
 * add scripts whose exit status and output decide the error text. The last test runs a real xterm
 * on a virtual X server and skips itself where either program is not found.
 */
#include "platform/terminal_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/scoped_temp_dir.h"

namespace fs = std::filesystem;

namespace tovik::platform {
namespace {

class TerminalStarts : public ::testing::Test {
protected:
    // A program that isn't found keeps its bare name in the start, so each name the tests expect
    // as a path needs a stub here.
    void SetUp() override {
        bin_ = temp_.path();
        for (const char* p : {"tmux", "xterm", "konsole", "gnome-terminal", "x-terminal-emulator", "myterm"}) tool(p);
    }
    // The stream is a temporary, closed at the end of its statement, so the chmod works on a
    // complete file. It is needed because a new file gets no execute bits; 0644 makes a tool that
    // the lookup has to pass over.
    void tool(const std::string& name, mode_t mode = 0755) {
        std::ofstream(bin_ / name) << "#!/bin/sh\n";
        ::chmod((bin_ / name).c_str(), mode);
    }
    ScopedTempDir temp_{"term"};
    fs::path bin_;
    // To tmux "#(q)" in a window name would be a command to run. The same text in the client's
    // arguments has to come through unchanged.
    const std::vector<std::string> cmd_{"/x/tovik", "cli-feedback", "--session-id", "7", "--project-name", "p#(q)"};
};

TEST_F(TerminalStarts, TmuxFirstThenEmulatorsWithADisplay) {
    TerminalEnv env;
    env.tmux = "/tmp/tmux-0/default,1,0";
    env.display = ":1";
    env.terminal = "myterm";
    // The relative entry comes first and must be skipped, so the programs are found in bin_.
    env.path = "relative:" + bin_.string();
    env.temp_dir = "/tmp/t";
    env.runtime_dir = "/run/user/7";
    auto s = terminal_starts(env, "🐭 Tovik - p#(q)", cmd_);
    // tmux, then $TERMINAL, x-terminal-emulator, gnome-terminal, konsole and xterm.
    ASSERT_EQ(s.size(), 6u);
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), cmd_.begin(), cmd_.end());
        return head;
    };
    EXPECT_EQ(s[0].program, (bin_ / "tmux").string());
    // Only the title after -n has its '#' doubled, "p#(q)" to "p##(q)"; the command after "--"
    // keeps the single one.
    EXPECT_EQ(s[0].args, with({"new-window", "-P", "-F", "#{pane_pid}", "-n", "🐭 Tovik - p##(q)", "-e",
                                 "TMPDIR=/tmp/t", "-e", "XDG_RUNTIME_DIR=/run/user/7", "--"}));
    EXPECT_TRUE(s[0].wait);
    EXPECT_EQ(s[1].program, (bin_ / "myterm").string());
    EXPECT_EQ(s[1].args, with({"-e"}));
    EXPECT_EQ(s[2].args, with({"-T", "🐭 Tovik - p#(q)", "-e"}));
    EXPECT_EQ(s[3].args, with({"--title", "🐭 Tovik - p#(q)", "--"}));
    EXPECT_EQ(s[4].args, with({"-p", "tabtitle=🐭 Tovik - p#(q)", "-e"}));
    EXPECT_EQ(s[5].program, (bin_ / "xterm").string());
    EXPECT_EQ(s[5].args, with({"-T", "🐭 Tovik - p#(q)", "-e"}));
    // Only the tmux client is run to its end. An emulator may live as long as its window, so its
    // start counts as done once it is spawned.
    for (size_t i = 1; i < s.size(); ++i) EXPECT_FALSE(s[i].wait);
}

TEST_F(TerminalStarts, XtermGetsAnInstalledCjkFont) {
    TerminalEnv env;
    env.display = ":1";
    env.path = bin_.string();
    // Set by hand, not through terminal_env, so the fonts of the machine play no part.
    env.cjk_font = "Noto Sans Mono CJK SC";
    auto s = terminal_starts(env, "t", cmd_);
    ASSERT_FALSE(s.empty());
    std::vector<std::string> want{"-T", "t", "-fa", "Noto Sans Mono CJK SC", "-e"};
    want.insert(want.end(), cmd_.begin(), cmd_.end());
    EXPECT_EQ(s.back().program, (bin_ / "xterm").string());
    EXPECT_EQ(s.back().args, want);
    // The other emulators choose their own fonts.
    EXPECT_EQ(s[0].args[0], "-T");
}

TEST_F(TerminalStarts, NothingWithoutTmuxOrDisplay) {
    TerminalEnv env;
    env.path = bin_.string();
    EXPECT_TRUE(terminal_starts(env, "t", cmd_).empty());
    // With no starts to try, the cause set before the loop is what comes back.
    auto r = open_terminal_window({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "没有可用的终端（未设置 TMUX，也没有图形显示）");
    // Either kind of display is enough for the emulators; without $TERMINAL four are left.
    env.wayland_display = "wayland-0";
    EXPECT_EQ(terminal_starts(env, "t", cmd_).size(), 4u);  // no $TERMINAL
}

TEST_F(TerminalStarts, ProgramsOnlyFromAbsolutePathEntries) {
    const std::string path = "relative:" + bin_.string();
    EXPECT_EQ(find_program("xterm", path), (bin_ / "xterm").string());
    // None of these entries is absolute: "relative", "." and the empty one after the last colon,
    // which a shell would take for the current folder.
    EXPECT_EQ(find_program("xterm", std::string("relative:.:")), std::nullopt);
    // Joined to bin_ this would reach the stub, yet a relative name with a slash must give
    // nothing.
    EXPECT_EQ(find_program("./xterm", path), std::nullopt);
    // An absolute name is checked by itself, so it needs no search path.
    EXPECT_EQ(find_program((bin_ / "xterm").string(), std::nullopt), (bin_ / "xterm").string());
    tool("noexec", 0644);
    EXPECT_EQ(find_program("noexec", path), std::nullopt);
    EXPECT_EQ(find_program("missing", path), std::nullopt);
    EXPECT_EQ(find_program("", path), std::nullopt);
}

TEST_F(TerminalStarts, FirstStartThatSucceedsWins) {
    auto write = [&](const char* name, const std::string& body) {
        std::ofstream(bin_ / name) << "#!/bin/sh\n" << body;
        ::chmod((bin_ / name).c_str(), 0755);
    };
    // The message goes to stderr, which shares the pipe with stdout, so its first line becomes the
    // cause.
    write("fails", "echo 'no server running on /x' >&2\nexit 1\n");
    // Prints nothing, so the cause falls back to the exit status.
    write("quiet-fail", "exit 3\n");
    write("marks", "touch \"$1\"\n");
    const std::string mark = (bin_ / "started").string();
    // A failed waited start, a missing program, then a start that works.
    auto r = open_terminal_window({{(bin_ / "fails").string(), {}, true},
                                   {"gnome-terminal", {}, false},
                                   {(bin_ / "marks").string(), {mark}, true}});
    EXPECT_TRUE(r) << r.error();
    // No polling is needed: this start is waited for, so the script has ended by now.
    EXPECT_TRUE(fs::exists(mark));
    // Each failure replaces the cause before it, so the error is that of the last start tried.
    r = open_terminal_window({{(bin_ / "quiet-fail").string(), {}, true}, {(bin_ / "fails").string(), {}, true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fails: no server running on /x");
    r = open_terminal_window({{(bin_ / "quiet-fail").string(), {}, true}});
    EXPECT_EQ(r.error(), "quiet-fail: 退出状态 3");
    // Opening does no search of its own: a name that isn't an absolute path fails at once.
    r = open_terminal_window({{"xterm", {}, false}});
    EXPECT_EQ(r.error(), "xterm: 未找到该程序");
}

TEST_F(TerminalStarts, AFailedStartsWholeCauseIsKeptThoughItEndedFirst) {
    // More than one read's worth of text, written just before the client
    // ends: what is still in the pipe once it has ended belongs to the cause.
    const std::string cause(2000, 'c');
    // With its newline this is 2001 bytes: at least four reads of 512, and below the 4096 at which
    // run_client stops collecting.
    std::ofstream(bin_ / "long-fail") << "#!/bin/sh\nprintf '%s\\n' '" << cause << "' >&2\nexit 1\n";
    ::chmod((bin_ / "long-fail").c_str(), 0755);
    // Whether the end is noticed before or after the first reads is a matter of timing, so one
    // round could miss a lost tail.
    for (int i = 0; i < 20; ++i) {
        auto r = open_terminal_window({{(bin_ / "long-fail").string(), {}, true}});
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error(), "long-fail: " + cause) << "round " << i;
    }
}

// A virtual X server on a display it picks itself.
struct VirtualDisplay {
    VirtualDisplay() {
        int p[2];
        // Not close-on-exec: the write end must stay open across the exec for Xvfb to write its
        // display number to.
        if (::pipe(p) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(p[0]);
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            std::string fd = std::to_string(p[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[1]);
        // The parent's write end is closed by now, so a server that fails to start gives end of
        // file here instead of a read that blocks for good, and display stays empty.
        std::string num;
        char c;
        while (::read(p[0], &c, 1) == 1 && c != '\n') num += c;
        ::close(p[0]);
        if (!num.empty()) display = ":" + num;
    }
    // The check matters: pid is -1 when the pipe or the fork failed, and kill with -1 signals
    // every process it may. The wait leaves no zombie behind.
    ~VirtualDisplay() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st;
            ::waitpid(pid, &st, 0);
        }
    }
    pid_t pid = -1;
    std::string display;
};

// Looks only at existence, so the writer has to put the file in place complete, by a rename.
bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(p)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_F(TerminalStarts, XtermRunsTheCommandUnderAVirtualDisplay) {
    const char* path = std::getenv("PATH");
    if (!find_program("Xvfb", path ? std::optional<std::string>(path) : std::nullopt) ||
        !find_program("xterm", path ? std::optional<std::string>(path) : std::nullopt))
        GTEST_SKIP() << "needs Xvfb and xterm";
    VirtualDisplay x;
    ASSERT_FALSE(x.display.empty());
    ::setenv("DISPLAY", x.display.c_str(), 1);

    TerminalEnv env;
    // This only makes terminal_starts offer the emulators; xterm itself finds the server by the
    // DISPLAY set above, which it inherits.
    env.display = x.display;
    env.path = path;
    // The script gets this path as $0. It writes args.tmp and renames it, so args is complete once
    // it appears, and removes args after args.done exists.
    const fs::path mark = bin_ / "args";
    // The command records its arguments, then waits until the test is done.
    const std::vector<std::string> cmd{
        "/bin/sh", "-c",
        "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; while [ ! -e \"$0.done\" ]; do sleep 0.05; done; rm \"$0\"",
        mark.string(), "a b", "#(touch x)", "$(touch y)", "-e", "\"q\";&"};
    const std::string title = "🐭 Tovik - p";
    std::vector<TerminalStart> xterm;
    // Other emulators installed on the machine are left out, so the one tested is the one that
    // opens.
    for (auto& s : terminal_starts(env, title, cmd))
        if (s.program.size() >= 6 && s.program.compare(s.program.size() - 6, 6, "/xterm") == 0) xterm.push_back(s);
    ASSERT_EQ(xterm.size(), 1u);
    auto r = open_terminal_window(xterm);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(wait_for_file(mark, std::chrono::seconds(30)));
    std::ifstream in(mark);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "a b\n#(touch x)\n$(touch y)\n-e\n\"q\";&\n");
    EXPECT_FALSE(fs::exists(bin_ / "x"));
    EXPECT_FALSE(fs::exists("y"));

    if (find_program("xdotool", std::string(path))) {
        std::string out;
        // The command may run before the window can be found by its title, so the search is
        // repeated, with up to five seconds of pauses.
        for (int i = 0; i < 100 && out.empty(); ++i) {
            FILE* f = ::popen(("xdotool search --name '^" + title + "$' 2>/dev/null").c_str(), "r");
            char buf[256];
            while (f && std::fgets(buf, sizeof buf, f)) out += buf;
            if (f) ::pclose(f);
            if (out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_FALSE(out.empty()) << "no window titled " << title;
    }
    // Ends the script's loop; args disappearing within about twelve seconds shows that the command
    // was still alive to remove it.
    std::ofstream(mark.string() + ".done") << "";
    for (int i = 0; i < 600 && fs::exists(mark); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(mark)) << "the command ended";
}

}  // namespace
}  // namespace tovik::platform
