// The terminal as the operating system offers it: raw mode and putting it
// back, waiting for input and reading it, writing to it, and its size. A
// POSIX terminal is a descriptor with termios; a Windows console is a pair
// of handles with console modes, whose key records are read here and
// handed on as the byte sequences a terminal would have sent, so that one
// key decoder serves both. Nothing here knows keys, screens or frames.
//
// One raw mode at a time: the modes saved by the last enable are the ones
// restore_raw_mode_now puts back. On Windows every write goes through one
// lock, which hold_other_output keeps for the calling thread until the
// process ends; POSIX writes take no lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::platform {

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
    explicit RawMode(std::unique_ptr<Saved> saved);
    // The system's part of restore(): the saved modes back.
    static Result<void> put_back(const Saved& saved);
    std::unique_ptr<Saved> saved_;
    bool active_ = true;
};

// Puts back the modes of the raw mode in force, if any, from anywhere: a
// signal handler (async-signal-safe on POSIX), a console-control handler, a
// crash handler. Safe to call more than once.
void restore_raw_mode_now();

// Reads what a terminal in raw mode sends.
class TerminalReader {
public:
    explicit TerminalReader(int fd) : fd_(fd) {}

    enum class Status {
        Bytes,    // `bytes` came (on Windows possibly none: records without keys)
        Nothing,  // the wait ended without input (time-out, interruption)
        Closed,   // the terminal is gone (end of input or a hang-up)
        Failed,   // `error` holds the system's text
    };
    struct Read {
        Status status = Status::Nothing;
        std::string bytes;
        std::string error;
    };

    // Waits up to `limit` for input and reads what is there.
    Read read(std::chrono::milliseconds limit);

private:
    int fd_;
    // Windows: a high surrogate that waits for its partner.
    std::wstring pending_;
};

// Writes all of `bytes` to the terminal (or whatever `fd` is); the system's
// error text on failure ("write zero" for a write that took nothing). Text
// to a Windows console goes as UTF-16, whatever its code page.
Result<void> write_terminal(int fd, std::string_view bytes);

// The same from a signal or console-control handler: async-signal-safe on
// POSIX, failures ignored.
void write_terminal_now(int fd, std::string_view bytes);

// From now on only the calling thread writes to the terminal: a write of
// any other thread waits at its next piece, until the process ends. For a
// handler that ends the process while the main thread may still be
// printing (Windows runs console-control handlers on a thread of their
// own; a POSIX signal handler interrupts the thread it runs on, so there it
// does nothing).
void hold_other_output();

struct TerminalSize {
    std::uint16_t width = 0, height = 0;
};

// The size of the terminal on `fd`, when it is one and tells a size that
// is not zero.
std::optional<TerminalSize> terminal_size(int fd);

}  // namespace tovik::platform
