// What the line-mode client prints: its output buffer, the terminal width,
// rules, the banner, the summary, the help and the history pager.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "copilot_cli/client/line_mode/ansi.h"
#include "copilot_cli/client/tui/app.h"

namespace tovik::copilot_cli::line_mode {

// Standard output, buffered until flush(). With fd -1 the flushed bytes
// are kept (tests read them with text()).
class Output {
public:
    explicit Output(int fd = 1) : fd_(fd) {}
    void raw(std::string_view bytes) { buf_.append(bytes); }
    void text(std::string_view s) { append_clean(buf_, s); }
    void styled(std::string_view s, Style st) { append_styled(buf_, s, st); }
    // Writes what is buffered; false when the write failed.
    bool flush();
    // Everything printed so far (fd -1 only).
    std::string text() const { return kept_ + buf_; }
    void clear() {
        kept_.clear();
        buf_.clear();
    }

private:
    int fd_;
    std::string buf_;
    std::string kept_;
};

// Columns of the terminal on standard output; 60 when it cannot be read.
size_t terminal_width();

// Width of a rule: min(width, 80) - 4, not below 0.
size_t rule_width(size_t terminal_width);

void print_rule(Output& out, size_t terminal_width);
// A rule that ends in `text` near the rule's end: the text counts 1 column
// per character below U+0080 and 2 per other character.
void print_hint_rule(Output& out, size_t terminal_width, std::string_view text);
void print_banner(Output& out, std::string_view project_name);
// The summary at min(width, 78) columns, as the Markdown printer gives it.
void print_summary_markdown(Output& out, size_t terminal_width, std::string_view summary);
void print_legacy_help(Output& out, size_t terminal_width);

// One key for the pager: a character (whatever its modifiers), '\n' for
// Enter, ' ' for any other key; nothing to leave at once (Ctrl+C, or the
// terminal could not be read).
using PagerKeyReader = std::function<std::optional<char32_t>()>;

// Pages of 3 records, the newest last. Starts on the last page, or on the
// page the command "/his N" names when it exists; p/n (also </a, >/d) turn,
// 1-9 jump, q or Enter leave. Printed below each other, flushed before
// each key.
void show_history_pager(Output& out, const std::function<size_t()>& width,
                        const std::deque<SubmissionRecord>& records, std::string_view command,
                        const PagerKeyReader& read_key);

// The answer as a record shows it: at most 500 bytes, cut at a character
// boundary, with "..." when cut.
std::string pager_answer_preview(std::string_view feedback);

}  // namespace tovik::copilot_cli::line_mode
