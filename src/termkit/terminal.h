// The terminal itself: raw mode, the alternate screen, bracketed paste,
// mouse reports (for the wheel), the cursor, its size, reading keys with a time-out, and putting all of it
// back when the program ends (also on SIGHUP, SIGTERM and a crash).
//
// The pieces stand alone: a line-mode program takes RawMode and
// InputReader for the time it edits a line, a full-screen one a Terminal.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "termkit/buffer.h"
#include "termkit/keys.h"
#include "base/result.h"
#include "platform/terminal_io.h"

namespace tovik::termkit {

// Raw mode on a terminal (see platform/terminal_io.h).
using platform::RawMode;

namespace seq {
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kEnableBracketedPaste = "\x1b[?2004h";
inline constexpr std::string_view kDisableBracketedPaste = "\x1b[?2004l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kAutowrapOff = "\x1b[?7l";
inline constexpr std::string_view kAutowrapOn = "\x1b[?7h";
inline constexpr std::string_view kResetStyle = "\x1b[0m";
// Button presses (the wheel among them) reported in the SGR form.
inline constexpr std::string_view kEnableMouse = "\x1b[?1000h\x1b[?1006h";
}  // namespace seq

using Size = platform::TerminalSize;
using platform::terminal_size;

// Reads keys and pastes from a terminal in raw mode.
class InputReader {
public:
    explicit InputReader(int fd = 0, std::chrono::milliseconds esc_delay = std::chrono::milliseconds(40));

    enum class Status { Event, Timeout, Closed, Failed };
    struct Polled {
        Status status = Status::Timeout;
        InputEvent event;
        std::string error;  // Failed: the system's text
    };

    // Waits up to `timeout` for one event. Closed: the terminal is gone
    // (end of input or a hang-up).
    Polled poll(std::chrono::milliseconds timeout);

private:
    platform::TerminalReader source_;
    std::chrono::milliseconds esc_delay_;
    KeyDecoder decoder_;
    std::chrono::steady_clock::time_point last_byte_{};
};

// A full-screen terminal: raw mode, the alternate screen, bracketed paste,
// the cursor hidden, line wrap off; frames drawn as differences.
class Terminal {
public:
    // Takes the steps in order. A failure of raw mode, the alternate screen
    // or the output undoes what succeeded and gives the system's error
    // text; a failure to switch on bracketed paste alone is ignored.
    static Result<std::unique_ptr<Terminal>> open(int in_fd = 0, int out_fd = 1);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The current size (80x24 when the terminal cannot tell).
    Size size() const;

    // A blank frame of the current size to draw into.
    Buffer new_frame() const;

    // Writes the frame; the cursor shown at `cursor`, or hidden.
    Result<void> draw(const Buffer& frame, std::optional<Position> cursor);

    InputReader& input() { return input_; }

    // Bracketed paste off, alternate screen left, cursor shown, line wrap
    // on, raw mode off; each step is taken whatever the one before gave.
    // Runs once; the destructor calls it too.
    void restore();

private:
    Terminal(int in_fd, int out_fd, std::unique_ptr<RawMode> raw);
    int in_fd_, out_fd_;
    std::unique_ptr<RawMode> raw_;
    InputReader input_;
    ScreenWriter writer_;
    bool restored_ = false;
};

// SIGHUP and SIGTERM (the window closed), the crash signals and, on
// Windows, the console's control events put the terminal back (the steps
// of Terminal::restore, with async-signal-safe calls only) before the
// process ends: registered with the process's one owner of those
// (platform/exit_cleanup.h).
void install_exit_signal_handlers();

// Puts the terminal back from anywhere (a panic handler): the same as the
// signal path, without ending the process. Safe to call more than once.
void emergency_restore();

}  // namespace tovik::termkit
