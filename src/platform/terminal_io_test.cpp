/*
 * Runs the POSIX terminal code against real pseudo-terminals, so no interactive terminal is
 * needed. Each test opens its own pair, hands the slave to the code under test and either types on
 * the master or inspects the slave's modes. The last test also uses a pipe, as a descriptor that
 * can be written to but has no size.
 */
#include "platform/terminal_io.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tovik::platform {
namespace {

// A pseudo-terminal: the test types on the master side and reads what the
// program writes there.
struct Pty {
    // -1 marks an end that is not open; a test that closes one itself must set it back to -1, or
    // the destructor closes that number again.
    int master = -1, slave = -1;
    Pty() {
        winsize ws{};
        ws.ws_col = 100;
        ws.ws_row = 30;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    termios modes() const {
        termios t{};
        ::tcgetattr(slave, &t);
        return t;
    }
};

TEST(TerminalIo, RawModeAndItsRestoreByTheObjectAndFromAnywhere) {
    Pty pty;
    const termios before = pty.modes();
    ASSERT_TRUE(before.c_lflag & ECHO);
    // Both ways back must give the same local modes, and each pass enables raw mode afresh after
    // the previous one was undone.
    for (bool from_anywhere : {false, true}) {
        auto raw = RawMode::enable(pty.slave, RawMode::Options{.keep_output_processing = true});
        ASSERT_TRUE(raw) << raw.error();
        const termios in_raw = pty.modes();
        EXPECT_FALSE(in_raw.c_lflag & (ECHO | ICANON | ISIG));
        EXPECT_TRUE(in_raw.c_oflag & OPOST) << "output processing kept";
        if (from_anywhere) {
            restore_raw_mode_now();
            restore_raw_mode_now();  // a second time does nothing
        } else {
            EXPECT_TRUE((*raw)->restore());
        }
        EXPECT_EQ(pty.modes().c_lflag, before.c_lflag) << from_anywhere;
        // This resets the unique_ptr inside the Result and so destroys the RawMode. After
        // restore_raw_mode_now its active_ is still true, so the destructor sets the saved modes
        // once more, with the same outcome.
        raw->reset();  // the destructor finds nothing left to do
        EXPECT_EQ(pty.modes().c_lflag, before.c_lflag) << from_anywhere;
    }
    auto raw = RawMode::enable(pty.slave);
    ASSERT_TRUE(raw);
    EXPECT_FALSE(pty.modes().c_oflag & OPOST);
    EXPECT_FALSE(RawMode::enable(-1)) << "no terminal";
}

TEST(TerminalIo, ReadsWhatComesWaitsForNothingElseAndSeesTheHangUp) {
    Pty pty;
    auto raw = RawMode::enable(pty.slave);
    ASSERT_TRUE(raw);
    TerminalReader reader(pty.slave);
    // A limit of 0 makes poll return at once, so an idle terminal gives Nothing without delay.
    EXPECT_EQ(reader.read(std::chrono::milliseconds(0)).status, TerminalReader::Status::Nothing);
    ASSERT_EQ(::write(pty.master, "a\x1b[A", 4), 4);
    std::string got;
    // The four bytes (a, ESC, [ and A) may come in more than one read, so they are gathered until
    // complete. The 30 seconds only bound a hang.
    while (got.size() < 4) {
        auto r = reader.read(std::chrono::seconds(30));
        ASSERT_EQ(r.status, TerminalReader::Status::Bytes);
        got += r.bytes;
    }
    EXPECT_EQ(got, "a\x1b[A");
    ::close(pty.master);
    pty.master = -1;
    EXPECT_EQ(reader.read(std::chrono::seconds(30)).status, TerminalReader::Status::Closed);
}

TEST(TerminalIo, WritesAndTheSize) {
    Pty pty;
    auto size = terminal_size(pty.slave);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 100);
    EXPECT_EQ(size->height, 30);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_FALSE(terminal_size(pipe_fds[1])) << "no terminal";
    EXPECT_TRUE(write_terminal(pipe_fds[1], "frame"));
    write_terminal_now(pipe_fds[1], "!");
    char buf[16] = {};
    // 5 bytes of "frame" and 1 of "!" wait in the pipe together; the zeroed buffer ends the string
    // for the comparison below.
    EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "frame!");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_FALSE(write_terminal(-1, "x")) << "no descriptor";
}

}  // namespace
}  // namespace tovik::platform
