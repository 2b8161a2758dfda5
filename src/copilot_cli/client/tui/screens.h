// The screens of the full-screen terminal client, drawn whole from its
// state once per loop turn: the waiting screen, the input view (status
// bar, summary panel, input box, hints or status line), the help popup and
// the pages of earlier answers.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "termkit/buffer.h"
#include "termkit/textarea.h"
#include "termkit/widgets.h"
#include "copilot_cli/client/tui/app.h"

namespace tovik::copilot_cli {

// A frame being drawn: the cells and where the cursor goes (none: hidden).
struct Frame {
    termkit::Buffer buffer;
    std::optional<termkit::Position> cursor;
};

void render_tui(Frame& frame, const TuiApp& app);

struct StatusBarInfo {
    std::string label;
    size_t record_count = 0;
    size_t attachment_count = 0;
    uint16_t port = 0;
    bool connected = true;
    bool server_gone = false;  // shown in place of the connection
};

void render_status_bar(Frame& frame, termkit::Rect area, const StatusBarInfo& info);
void render_summary_panel(Frame& frame, termkit::Rect area, const TuiApp& app);
void draw_input_box(const TuiApp& app, Frame& frame, termkit::Rect area);
// The help over the input view: 60 % by 70 % of the screen, larger where
// that lets it show every line; when even the whole screen is too small it
// scrolls (app.help_scroll) and says so on its bottom border.
void render_help_popup(Frame& frame, const TuiApp& app);

// Rows of the input view from the top: status bar, summary panel, input
// box, bottom line. The box wants `box_rows` (5 to 12); the summary keeps
// five rows while the box can have five. On a smaller screen the summary
// gives way first, then the box down to three rows (one line of text,
// where the cursor is), then the bottom line, then the status bar.
struct InputViewRows {
    uint16_t status = 0, summary = 0, box = 0, bottom = 0;
    bool operator==(const InputViewRows&) const = default;
};
InputViewRows input_view_rows(uint16_t height, uint16_t box_rows);

// The summary's lines with their styles: headings, quotes, bullets,
// numbered items, rules, code fences and the inline marks. Control
// characters are gone.
std::vector<termkit::Line> summary_lines(std::string_view summary);

// One line by the inline rules (code, bold, crossed out, italic).
termkit::Line inline_line(std::string_view line);

// Rows the bordered input box wants at `width` columns; counting stops
// above `most`.
uint16_t input_box_height(const termkit::TextArea& input, uint16_t width, uint32_t most = 65535);

// The input laid out in rows of `width` columns: each row's text, and the
// cursor's row and column.
struct InputLayout {
    struct Start {
        size_t line = 0, col = 0;  // the text's line and character a row begins with
    };
    std::vector<std::string> rows;
    std::vector<Start> starts;  // one per row
    size_t cursor_row = 0;
    size_t cursor_col = 0;
};
// Only the text's lines `first` to `last` (counted from 0) are laid out
// when given: what a drawing or a cursor move needs near the cursor, so
// that a long draft costs nothing far from it.
InputLayout layout_input(const termkit::TextArea& input, uint16_t width, size_t first = 0, size_t last = SIZE_MAX);

// The character of the text's `line` that sits at column `x` of screen row
// `row` of the layout (the row's last place when it is shorter).
size_t layout_col_at(const termkit::TextArea& input, const InputLayout& layout, size_t row, size_t x);

// The six lines of the waiting screen's banner.
const std::vector<std::string_view>& banner_art();

}  // namespace tovik::copilot_cli
