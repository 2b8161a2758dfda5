// The terminal itself: raw mode, the alternate screen, bracketed paste,
// the cursor, its size, reading keys with a time-out, and putting all of it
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

namespace tovik::termkit {

// Raw mode on a terminal: no echo, no line editing, no signals from keys,
// every byte as it comes. Put back by restore() or the destructor.
class RawMode {
public:
    struct Options {
        // Keep the output's line-feed translation (a line-mode program
        // prints "\n" and means a new line).
        bool keep_output_processing = false;
    };
    // Fails with the system's error text when `fd` is no terminal.
    static Result<std::unique_ptr<RawMode>> enable(int fd, Options options);
    static Result<std::unique_ptr<RawMode>> enable(int fd = 0) { return enable(fd, Options{}); }
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;
    Result<void> restore();

private:
    struct Saved;
    explicit RawMode(int fd, std::unique_ptr<Saved> saved);
    int fd_;
    std::unique_ptr<Saved> saved_;
    bool active_ = true;
};

// Writes all of `bytes` to `fd`; the system's error text on failure.
Result<void> write_all(int fd, std::string_view bytes);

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
}  // namespace seq

struct Size {
    uint16_t width = 0, height = 0;
};

// The size of the terminal on `fd`, when it is one.
std::optional<Size> terminal_size(int fd);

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

    // An fd whose readability also ends a wait (with Timeout), or -1.
    void set_wake_fd(int fd) { wake_fd_ = fd; }

    // The keys that a leading Esc makes Alt+key (KeyDecoder::set_alt_keys).
    void set_alt_keys(std::vector<KeyEvent> keys) { decoder_.set_alt_keys(std::move(keys)); }

private:
    int fd_;
    int wake_fd_ = -1;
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

// SIGHUP and SIGTERM (the window closed), and the crash signals, put the
// terminal back (the steps of Terminal::restore, with async-signal-safe
// calls only), remove the file named by set_exit_cleanup_file and then end
// the process by the same signal.
void install_exit_signal_handlers();

// A file to remove when the process ends by one of those signals (empty:
// none).
void set_exit_cleanup_file(const std::string& path);

// Puts the terminal back from anywhere (a panic handler): the same as the
// signal path, without ending the process. Safe to call more than once.
void emergency_restore();

// From now on only the calling thread writes to the terminal: a write of
// any other thread waits at its next piece, until the process ends. For a
// handler that ends the process while the main thread may still be
// printing (Windows runs console-control handlers on a thread of their
// own; a POSIX signal handler interrupts the thread it runs on, so there it
// does nothing).
void hold_other_output();

}  // namespace tovik::termkit
