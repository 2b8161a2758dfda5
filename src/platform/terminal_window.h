// Opening a terminal window that runs a program: a new tmux window when
// this process runs inside tmux, else, with a display, the first terminal
// emulator that starts. Programs get argument lists, never a shell line.
// On Windows: a new tab of Windows Terminal, else a new console window
// through cmd's start; there every program gets one command line, built
// for the parsers it goes through.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik::platform {

// What the choice of a terminal looks at.
struct TerminalEnv {
    std::optional<std::string> tmux;             // TMUX
    std::optional<std::string> display;          // DISPLAY
    std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
    std::optional<std::string> terminal;         // TERMINAL: one program name or absolute path
    std::optional<std::string> path;             // PATH
    std::string temp_dir;                        // handed to a tmux window as TMPDIR
    std::string runtime_dir;                     // XDG_RUNTIME_DIR (empty: none), handed on as well
    // An installed font family that has Chinese characters, for xterm (whose
    // own fonts have none); none when no known one is installed.
    std::optional<std::string> cjk_font;
};

// The environment of this process.
TerminalEnv terminal_env();

// One way to start the window.
struct TerminalStart {
    std::string program;            // as looked up: an absolute path, or the bare name when not found
    std::vector<std::string> args;  // without the program itself
    bool wait = false;              // a short client command: its exit status tells success
    std::string command_line;       // Windows: the whole command line, program name first
    std::string refused;            // Windows: why this start cannot be made safely (then it is skipped)
};

// Text as it can travel through every terminal start: on Windows without
// '"' and '%', which cmd cannot carry as plain text inside quotes; as it is
// elsewhere.
std::string terminal_plain_text(std::string_view text);

// A title as a tmux window name: tmux expands formats there ("#{...}",
// "#(command)"), so every "#" is doubled.
std::string tmux_window_name(std::string_view title);

// The ways to try, in order: with TMUX, `tmux new-window -P` printing its
// pane's process id (its window gets
// the tmux server's environment, so this process's TMPDIR and
// XDG_RUNTIME_DIR go with it: the program then finds the same per-user
// folder as this one); then, only with
// a display, $TERMINAL, x-terminal-emulator, gnome-terminal, konsole, xterm.
// On Windows: `wt new-tab --title TITLE cmd /c LINE`, then `cmd /c start
// TITLE PROGRAM ARGS...`. `command` is the program to run and its arguments.
std::vector<TerminalStart> terminal_starts(const TerminalEnv& env, const std::string& title,
                                           const std::vector<std::string>& command);

// `name` looked up in the absolute entries of `path` (relative entries,
// the current folder among them, are skipped); an absolute `name` is taken
// as it is when executable. A name with a "/" that is not absolute is never
// found.
std::optional<std::string> find_program(std::string_view name, const std::optional<std::string>& path);

// What a start left running, ended with this process for as long as it is
// held (POSIX): the started program with its process group (a terminal
// emulator; a launcher and whatever it started), and the program of the
// tmux window it opened. Letting go of it (its end) leaves them to live on
// by themselves; a process that ended by itself is let go as well.
class LaunchedWindow {
public:
    LaunchedWindow() = default;
    explicit LaunchedWindow(std::vector<std::shared_ptr<void>> held) : held_(std::move(held)) {}

private:
    std::vector<std::shared_ptr<void>> held_;
};

// Tries the starts in order until one succeeds: the program started (and,
// for a waited one, ended with status 0 within 5 s). Children run in their
// own session with standard streams on /dev/null and are always reaped.
// Fails with the last start's cause. Blocks for at most 5 s per waited
// start. A waited start's first line of output, where it is a process id,
// names the window's program (tmux prints its pane's).
Result<LaunchedWindow> open_terminal_window(const std::vector<TerminalStart>& starts);

}  // namespace tovik::platform
