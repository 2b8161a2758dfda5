// The line-mode client's line editor: raw mode while a line is edited,
// typed characters echoed (flushed once no further key waits), Backspace
// erasing the columns the character took, pastes (their line ends as LF),
// and Enter with a 300 ms continuation window: a key within it adds a line
// break and goes on, silence completes the line.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "copilot_cli/client/line_mode/print.h"
#include "termkit/terminal.h"

namespace tovik::copilot_cli::line_mode {

inline constexpr std::chrono::milliseconds kContinuationWindow{300};
inline constexpr std::chrono::milliseconds kIdleWait{500};

// Every LF and every CR replaced by "↵" (a CR LF pair gives two).
std::string mark_line_breaks(std::string_view text);

// Keys and pastes from standard input, with one event of lookahead.
class TerminalInput {
public:
    explicit TerminalInput(int fd = 0) : fd_(fd), reader_(fd) {}
    int fd() const { return fd_; }
    termkit::InputReader::Polled poll(std::chrono::milliseconds timeout);
    // Whether another event is already there (looks for at most 1 ms).
    bool event_waiting();

private:
    int fd_;
    termkit::InputReader reader_;
    std::optional<termkit::InputReader::Polled> stash_;
};

// Raw mode and bracketed paste for the time a line is edited (or the pager
// waits for a key). restore() puts both back and flushes; it runs once.
class RawSession {
public:
    // The system's error text when raw mode is refused.
    static Result<std::unique_ptr<RawSession>> begin(Output& out, int fd, bool bracketed_paste);
    ~RawSession() { restore(); }
    void restore();

private:
    RawSession(Output& out, std::unique_ptr<termkit::RawMode> raw, bool paste)
        : out_(out), raw_(std::move(raw)), paste_(paste) {}
    Output& out_;
    std::unique_ptr<termkit::RawMode> raw_;
    bool paste_;
    bool done_ = false;
};

struct EditedLine {
    enum class Kind {
        Line,          // a complete line: `text`
        SendNow,       // Ctrl+D: `text` as it stands is the answer (empty too)
        Disconnected,  // the server went away while nobody typed
        Quit,          // Ctrl+C
        TerminalGone,  // raw mode refused or the terminal unreadable: `error`
    };
    Kind kind = Kind::Line;
    std::string text;
    std::string error;
};

// Prints the prompt "> " and edits one line, starting with `draft` (an
// answer kept from before, shown after the prompt). `connected` is looked
// at after every 500 ms without input (may be null: no watcher). A line
// the server's going away ends (Disconnected) keeps its text. `keep` (may
// be empty) is given the line's text after a pause that follows a change,
// and as the line ends by Ctrl+C or a terminal gone: the draft kept on
// disk.
EditedLine edit_line(Output& out, TerminalInput& in, const std::atomic<bool>* connected, std::string draft = {},
                     const std::function<void(const std::string&)>& keep = {});

// Removes the last character of `text` as the screen shows it (a
// character with the zero-width ones after it, an emoji sequence tied by
// joiners whole) and gives the columns it took: a line break shows as one arrow, a tab as four blanks, the rest by
// the width measure of the full-screen client.
size_t erase_last_shown_char(std::string& text);

}  // namespace tovik::copilot_cli::line_mode
