/*
 * Turns the state in TuiApp into one Frame of styled cells. render_tui picks the screen from
 * `app.view`, each screen splits the buffer's area into strips, and each strip is filled with
 * Lines built from Spans. Summary text goes through cleaning, line styling and a cache before it
 * is drawn; the input goes through a layout that wraps it into rows and finds the cursor. Although
 * the app comes in as const, drawing writes measurements back into it (box width, summary height,
 * scroll limits, summary cache). The cursor is cleared at the start of each frame, and only the
 * input box sets it again.
 */
#include "copilot_cli/client/tui/screens.h"

#include <algorithm>

#include "termkit/layout.h"
#include "termkit/width.h"
#include "copilot_cli/client/ui_helpers.h"

namespace tovik::copilot_cli {
namespace {

using termkit::Color;
using termkit::Constraint;
using termkit::Direction;
using termkit::Line;
using termkit::Rect;
using termkit::Span;
using termkit::Style;
namespace colors = termkit::colors;
using termkit::fg;
using termkit::kBold;
using termkit::kCrossedOut;
using termkit::kItalic;
using termkit::kUnderlined;

// Indexed modulo 6 by the waiting screen; a change in the number of colours has to be carried into
// those index expressions and into the animation period there.
constexpr Color kPalette[6] = {Color::rgb(80, 200, 255),  Color::rgb(100, 180, 255), Color::rgb(140, 160, 255),
                               Color::rgb(180, 140, 255), Color::rgb(200, 120, 255), Color::rgb(220, 140, 200)};
// One frame per tick, picked with `tick % 10`, so the divisor and the array size have to stay
// equal.
constexpr std::string_view kSpinner[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
// Padded to three columns each, so the label keeps its width from tick to tick.
constexpr std::string_view kDots[4] = {"   ", ".  ", ".. ", "..."};
constexpr std::string_view kPlaceholder = "输入反馈内容，Enter 提交...";

// Body text in the terminal's own foreground colour: readable on a dark
// background and on a light one alike. The accents (headings, code, marks)
// are the terminal's named colours.
const Style kBody{};

Span span(std::string_view text, Style style = {}) { return Span{std::string(text), style}; }

// The widget holds a pointer to `lines`, not a copy; it is rendered before this returns, so a
// caller's local vector lives long enough. `scroll` counts rows skipped from the top.
void paragraph(Frame& f, Rect area, const std::vector<Line>& lines, bool wrap, uint32_t scroll = 0) {
    termkit::Paragraph p;
    p.lines = &lines;
    p.wrap = wrap;
    p.scroll = scroll;
    termkit::render_paragraph(f.buffer, area, p);
}


// The result is a view into `s` and must not outlive the text behind it. Text of nothing but white
// space gives an empty view.
std::string_view trim_ascii_ws(std::string_view s) {
    // Unicode white space would need valid UTF-8; the lines are cleaned, so
    // use the same trim as everywhere else.
    size_t a = 0, b = s.size();
    // The range 0x09 to 0x0D takes in tab, line feed, vertical tab, form feed and carriage return.
    auto ws = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    while (a < b && ws(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && ws(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// A "*" with no "*" right before or after it.
bool lone_star(std::string_view l, size_t i) {
    return l[i] == '*' && (i == 0 || l[i - 1] != '*') && (i + 1 >= l.size() || l[i + 1] != '*');
}

// Looks for two lone stars, which is what italic text needs: "a *b* c" has them, while "2 * 3" has
// one and "**a**" none.
bool has_star_pair(std::string_view l) {
    for (size_t i = 0; i + 1 < l.size(); ++i) {
        if (!lone_star(l, i)) continue;
        for (size_t j = i + 1; j < l.size(); ++j)
            if (lone_star(l, j)) return true;
        // The first lone star found no partner in the rest of the line, so no later start could
        // find one either.
        return false;
    }
    return false;
}

// Decides whether inline_line runs at all. A single backtick is enough, but single stars must come
// in a pair: inline_line styles an unclosed star to the end of the line, which would turn "2 * 3"
// half italic.
bool needs_inline(std::string_view l) {
    return l.find("**") != std::string_view::npos || l.find('`') != std::string_view::npos ||
           l.find("~~") != std::string_view::npos || has_star_pair(l);
}

// "12. rest" (after trimming): the number with its dot, and the rest.
bool numbered_item(std::string_view t, std::string_view& number, std::string_view& rest) {
    size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // Refuses text without a leading digit and text that ends at the dot, and the size test comes
    // first so that `t[i + 1]` is not read past the end. The outputs are written only on success.
    if (i == 0 || i + 1 >= t.size() || t[i] != '.' || t[i + 1] != ' ') return false;
    // For "12. rest" `i` stops at 2, so the number is "12." and the rest starts at index 4.
    number = t.substr(0, i + 1);
    rest = t.substr(i + 2);
    return true;
}

// Styles one line by the first form that matches, so the order of the tests is the rule: fences
// and code come before everything else, which keeps a "# x" inside a code block literal. `in_code`
// belongs to the caller and carries the open fence from line to line. Inline marks are read only
// in lines that match no other form; headings, quotes and list items show them as written.
Line summary_line(std::string_view l, bool& in_code) {
    if (l.starts_with("```")) {
        // The fence line itself is shown, with any language name after it. A fence that is not
        // closed leaves all following lines styled as code.
        in_code = !in_code;
        return Line(std::string(l), fg(colors::DarkGray));
    }
    if (in_code) return Line("  " + std::string(l), fg(colors::Green));
    // Only the rule and numbered-item tests use the trimmed text; headings, quotes and bullets are
    // matched against the line with its indentation.
    std::string_view t = trim_ascii_ws(l);
    if (t == "---" || t == "***" || t == "___") {
        std::string rule;
        // The rule has a fixed 40 columns, since the panel's width is not known here and the
        // styled lines are cached across width changes.
        for (int i = 0; i < 40; ++i) rule += "─";
        return Line(rule, fg(colors::DarkGray));
    }
    if (l.starts_with("### ")) return Line(std::string(l.substr(4)), fg(colors::Cyan).with(kBold));
    if (l.starts_with("## ")) return Line(std::string(l.substr(3)), fg(colors::Cyan).with(kBold | kUnderlined));
    if (l.starts_with("# ")) return Line(std::string(l.substr(2)), fg(colors::Yellow).with(kBold | kUnderlined));
    if (l.starts_with("> "))
        return Line({span("  ▎ ", fg(colors::DarkGray)), span(l.substr(2), kBody.with(kItalic))});
    if (l.starts_with("- ") || l.starts_with("* "))
        return Line({span("  • ", fg(colors::Cyan)), span(l.substr(2), kBody)});
    if (l.starts_with("  - ") || l.starts_with("  * "))
        return Line({span("    ◦ ", fg(colors::DarkGray)), span(l.substr(4), kBody)});
    std::string_view number, rest;
    // The number comes from the trimmed text, so the item's own indentation is replaced by two
    // spaces.
    if (numbered_item(t, number, rest))
        return Line({span("  " + std::string(number) + " ", fg(colors::Cyan)), span(rest, kBody)});
    if (needs_inline(l)) return inline_line(l);
    return Line(std::string(l), kBody);
}

// The waiting label: a spinner while something can still arrive; none once
// the server has ended (the status names that).
std::string status_bar_label_waiting(const TuiApp& app) {
    // An empty label makes render_status_bar leave out the field together with its separator.
    if (app.server_gone) return {};
    return std::string(kSpinner[app.tick % 10]) + " 等待中";
}

void render_waiting(Frame& f, const TuiApp& app) {
    Rect area = f.buffer.area();
    auto chunks = termkit::split(area, Direction::Vertical, {Constraint::length(1), Constraint::min(0)});
    // No exchange is open on this screen, so the connection is passed as true and only
    // `server_gone` can turn the mark red. The values are positional and follow the field order of
    // StatusBarInfo.
    render_status_bar(f, chunks[0],
                      StatusBarInfo{status_bar_label_waiting(app), app.records.size(), 0, app.port, true,
                                    app.server_gone});

    std::vector<Line> lines;
    lines.emplace_back();
    lines.emplace_back();
    // The period is a multiple of the palette's six colours, so the step from 11 back to 0 shows
    // no jump: 11 % 6 is 5, and the next tick gives 0.
    const uint64_t shift = app.tick % 12;
    for (std::string_view art : banner_art()) {
        Line l;
        // `i` counts characters for the colour while `b` counts bytes for the cutting. Five
        // neighbouring characters share a colour: with a shift of 3, character 12 gets (12 / 5 +
        // 3) % 6 = 5.
        size_t i = 0;
        for (size_t b = 0; b < art.size();) {
            size_t start = b;
            // Moves `b` past one character, which is also what ends the loop.
            termkit::next_char(art, b);
            l.spans.push_back(span(art.substr(start, b - start), fg(kPalette[(i / 5 + shift) % 6]).with(kBold)));
            ++i;
        }
        lines.push_back(std::move(l));
    }
    lines.emplace_back();
    lines.push_back(Line({span("  ✦ ", fg(Color::rgb(180, 140, 255))),
                          span(std::string("Tovik v") + TOVIK_VERSION, fg(Color::rgb(200, 200, 255)).with(kBold)),
                          span("  ·  ", fg(colors::DarkGray)),
                          span(termkit::clean_line_for_display(app.project_name), fg(Color::rgb(140, 180, 255)))}));
    lines.emplace_back();
    {
        Line rule;
        const uint16_t w = std::min<uint16_t>(area.width, 60);
        // One span per column, because a span has a single style; the bands here are ten columns
        // wide and move with the banner's shift.
        for (uint16_t i = 0; i < w; ++i) rule.spans.push_back(span("─", fg(kPalette[(i / 10 + shift) % 6])));
        lines.push_back(std::move(rule));
    }
    lines.emplace_back();
    if (app.server_gone) {
        lines.push_back(Line({span("  ○ 服务已退出", fg(colors::Red).with(kBold))}));
    } else {
        lines.push_back(Line({span("  " + std::string(kSpinner[app.tick % 10]) + " ", fg(Color::rgb(100, 200, 255))),
                              span("等待 AI 发送任务" + std::string(kDots[app.tick % 4]), fg(Color::rgb(150, 200, 255)))}));
    }
    lines.emplace_back();
    const Style key = fg(Color::rgb(140, 160, 255));
    const Style dim = fg(colors::DarkGray);
    lines.push_back(
        Line({span("  ", dim), span("Ctrl+C", key), span(" 退出  ", dim), span("F1", key), span(" 帮助", dim)}));
    if (!app.records.empty()) {
        lines.emplace_back();
        lines.push_back(Line("  📋 " + std::to_string(app.records.size()) + " 条历史记录", dim));
    }
    paragraph(f, chunks[1], lines, true);
}

// A status message takes the whole line; the key hints come back once it is unset.
void render_bottom_line(Frame& f, Rect area, const TuiApp& app) {
    std::vector<Line> one;
    if (app.status_message) {
        one.push_back(Line(" " + termkit::clean_line_for_display(*app.status_message) + " ", fg(colors::Yellow)));
    } else {
        const Style c = fg(colors::Cyan);
        Line hints({span(" Enter", c), span(" 提交  "), span("Alt+Enter", c), span(" 换行  ")});
        // With a picture attached, the key that takes it off again.
        if (app.attachments.empty()) hints.spans.insert(hints.spans.end(), {span("F2", c), span(" 粘贴图片  ")});
        else hints.spans.insert(hints.spans.end(), {span("Ctrl+X", c), span(" 移除图片  ")});
        hints.spans.insert(hints.spans.end(), {span("↑↓", c), span(" 历史  "), span("PgUp/PgDn", c), span(" 翻页  "),
                                               span("Esc", c), span(" 清空")});
        one.push_back(std::move(hints));
    }
    paragraph(f, area, one, false);
}

void render_input_view(Frame& f, const TuiApp& app) {
    Rect area = f.buffer.area();
    // The two columns are the box's borders. The test keeps the unsigned subtraction from wrapping
    // on a screen narrower than that.
    uint16_t inner_w = area.width >= 2 ? static_cast<uint16_t>(area.width - 2) : 0;
    // Counting stops soon after passing 12, so the returned height can lie above it; the clamp
    // brings it back and also gives a short input five rows.
    uint16_t h = std::clamp<uint16_t>(input_box_height(app.input, inner_w, 12), 5, 12);
    // The four heights add up to the screen's height, so the strips below leave no gap and need no
    // further fitting. A strip may get zero rows.
    const InputViewRows r = input_view_rows(area.height, h);
    auto chunks = termkit::split(area, Direction::Vertical,
                             {Constraint::length(r.status), Constraint::length(r.summary), Constraint::length(r.box),
                              Constraint::length(r.bottom)});
    // Without an open exchange (a draft waits for the next summary) the
    // status says so, still: nothing is redrawn while nothing changes.
    const std::string label = app.answering ? "交互中" : app.server_gone ? "" : "⏳ 等待中";
    // `peer_connected` may be null, so it is tested before the load. Outside an exchange its value
    // is not used: the bar is then given true.
    const bool connected = app.answering && app.peer_connected && app.peer_connected->load();
    render_status_bar(f, chunks[0],
                      StatusBarInfo{label, app.records.size(), app.attachments.size(), app.port,
                                    app.answering ? connected : true, app.server_gone});
    render_summary_panel(f, chunks[1], app);
    draw_input_box(app, f, chunks[2]);
    render_bottom_line(f, chunks[3], app);
}

void render_history(Frame& f, const TuiApp& app) {
    Rect area = f.buffer.area();
    // The middle strip takes what the one-row status bar and footer leave.
    auto chunks =
        termkit::split(area, Direction::Vertical, {Constraint::length(1), Constraint::min(0), Constraint::length(1)});
    render_status_bar(f, chunks[0],
                      StatusBarInfo{"历史记录", app.records.size(), 0, app.port,
                                    app.peer_connected ? app.peer_connected->load() : false, app.server_gone});
    const Style dim = fg(colors::DarkGray);
    if (app.records.empty()) {
        std::vector<Line> one{Line("  暂无历史记录", dim)};
        paragraph(f, chunks[1], one, false);
        return;
    }
    const uint64_t len = app.records.size();
    // Rounds up: with pages of 5, 11 records would give (11 + 4) / 5 = 3. The early return above
    // guarantees at least one record, hence at least one page, which the clamp below needs for its
    // bounds to be in order.
    const uint64_t pages = (len + kRecordsPerPage - 1) / kRecordsPerPage;
    // A page number of 0 or one past the end shows the nearest page; `app.history_page` itself is
    // left as it is.
    const uint64_t p = std::clamp<uint64_t>(app.history_page, 1, pages);
    std::vector<Line> lines;
    lines.emplace_back();
    lines.push_back(Line({span("  ▌ ", fg(colors::Magenta)),
                          span("历史记录 [" + std::to_string(p) + "/" + std::to_string(pages) + "]",
                               fg(colors::Magenta).with(kBold))}));
    lines.emplace_back();
    // `k` counts from 0 over all records, so the number shown is `k + 1` and runs on across pages.
    // The minimum lets the last page be shorter than the others.
    for (uint64_t k = kRecordsPerPage * (p - 1); k < std::min<uint64_t>(kRecordsPerPage * p, len); ++k) {
        const SubmissionRecord& r = app.records[k];
        lines.push_back(Line({span("  #" + std::to_string(k + 1) + " ", fg(colors::Cyan).with(kBold)),
                              span(termkit::clean_line_for_display(r.time), dim)}));
        // Kept in a named string because the loop reads its pieces through string_views, which
        // need the text to stay alive until the loop ends.
        const std::string preview = truncate_preview(r.summary, 2, 150);
        for (std::string_view pl : split_lines(preview)) lines.push_back(Line("    " + termkit::clean_line_for_display(pl), dim));
        lines.push_back(Line({span("    → ", fg(colors::Green)),
                              span(termkit::clean_line_for_display(cut_bytes_with_dots(r.feedback, 200)))}));
        lines.emplace_back();
    }
    paragraph(f, chunks[1], lines, true);
    const Style c = fg(colors::Cyan);
    std::vector<Line> footer{Line({span(" p/←", c), span(" 上一页  "), span("n/→", c), span(" 下一页  "),
                                   span("q/Esc", c), span(" 返回")})};
    paragraph(f, chunks[2], footer, false);
}

// Columns a character of the input takes where it stands: a tab as four,
// as it is drawn; a character joined to an emoji sequence none.
int input_char_width(termkit::WidthRun& run, char32_t c) { return c == '\t' ? 4 : run.add(c); }

}  // namespace

// Built on the first call and kept for the life of the program; the views point at string
// literals, so the reference and its contents stay valid for callers.
const std::vector<std::string_view>& banner_art() {
    static const std::vector<std::string_view> art = {
        R"( _______                   _   _    )",
        R"(|__   __|                 (_) | |   )",
        R"(   | |      ___   __   __  _  | | __)",
        R"(   | |     / _ \  \ \ / / | | | |/ /)",
        R"(   | |    | (_) |  \ V /  | | |   < )",
        R"(   |_|     \___/    \_/   |_| |_|\_\)",
    };
    return art;
}

// One pass from left to right: plain bytes gather in `buf`, and each mark flushes them before
// adding its own span, which keeps the spans in text order. Marks do not nest; what stands between
// an opening and its closing mark is taken literally, so "**a `b`**" is one bold span that
// includes the backticks.
termkit::Line inline_line(std::string_view l) {
    Line out;
    std::string buf;
    auto flush = [&] {
        // Two marks side by side leave nothing in between, and no empty span is added for that.
        if (!buf.empty()) {
            out.spans.push_back(Span{buf, kBody});
            buf.clear();
        }
    };
    // Start of the line's last character.
    size_t last = l.size();
    if (!l.empty()) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so that a cut at `last` cannot split
        // a character. For a line that is one three-byte character it goes from 2 to 0.
        last = l.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(l[last]) & 0xC0) == 0x80) --last;
    }
    const size_t n = l.size();
    size_t i = 0;
    while (i < n) {
        const char c = l[i];
        const bool next_same = i + 1 < n && l[i + 1] == c;
        if (c == '`') {
            flush();
            size_t end = l.find('`', i + 1);
            // Without a closing backtick the code runs to the end of the line.
            size_t stop = end == std::string_view::npos ? n : end;
            out.spans.push_back(Span{std::string(l.substr(i + 1, stop - i - 1)),
                                     fg(colors::Green).with_bg(Color::rgb(30, 30, 30))});
            i = end == std::string_view::npos ? n : end + 1;
            continue;
        }
        // Has to come before the single-star rule, which would read "**" as an empty italic pair
        // and drop the bold. A single "~" matches no rule and stays plain text.
        if ((c == '*' || c == '~') && next_same) {
            flush();
            const std::string_view mark = c == '*' ? "**" : "~~";
            const Style style = c == '*' ? kBody.with(kBold) : fg(colors::DarkGray).with(kCrossedOut);
            size_t end = l.find(mark, i + 2);
            if (end != std::string_view::npos) {
                // For "**ab**" the closing mark is at 4, so bytes 2 and 3 become the span and
                // reading goes on at 6.
                out.spans.push_back(Span{std::string(l.substr(i + 2, end - i - 2)), style});
                i = end + 2;
            } else {
                // Unclosed: up to the line's last character, which the rules
                // then take on their own.
                size_t stop = std::max(i + 2, last);
                // For "**abc" `last` is 4: "ab" becomes the span and "c" is read again as plain
                // text. The maximum keeps the length from going below zero when the mark ends the
                // line.
                out.spans.push_back(Span{std::string(l.substr(i + 2, stop - (i + 2))), style});
                // Moves at least one byte on, so the loop ends even for a line that is just "**".
                i = std::max(i + 1, last);
            }
            continue;
        }
        if (c == '*') {
            flush();
            size_t end = l.find('*', i + 1);
            size_t stop = end == std::string_view::npos ? n : end;
            // An empty pair adds no span; its stars are still consumed.
            if (stop > i + 1) out.spans.push_back(Span{std::string(l.substr(i + 1, stop - i - 1)), kBody.with(kItalic)});
            i = end == std::string_view::npos ? n : end + 1;
            continue;
        }
        // Going byte by byte keeps longer characters whole: the marks are ASCII, and no byte of a
        // multi-byte UTF-8 character has an ASCII value.
        buf += c;
        ++i;
    }
    flush();
    return out;
}

std::vector<termkit::Line> summary_lines(std::string_view summary) {
    // Cleaned before splitting, so the styling rules see only displayable text. The string is a
    // local because the loop reads it through views.
    const std::string clean = termkit::clean_for_display(summary);
    std::vector<Line> out;
    bool in_code = false;
    for (std::string_view l : split_lines(clean)) out.push_back(summary_line(l, in_code));
    return out;
}

void render_status_bar(Frame& f, Rect area, const StatusBarInfo& info) {
    const Style sep = fg(colors::DarkGray);
    Line l;
    l.spans.push_back(span(" "));
    // The end of the server outranks the connection flag, whatever that says.
    if (info.server_gone) l.spans.push_back(span("○ 服务已退出", fg(colors::Red).with(kBold)));
    else if (info.connected) l.spans.push_back(span("● 已连接", fg(colors::Green).with(kBold)));
    else l.spans.push_back(span("○ 断开", fg(colors::Red).with(kBold)));
    l.spans.push_back(span(" │ ", sep));
    l.spans.push_back(span("⚡ " + std::to_string(info.port), fg(colors::Cyan)));
    l.spans.push_back(span(" │ ", sep));
    l.spans.push_back(span("📋 " + std::to_string(info.record_count), kBody));
    // The attachment count, like the label, takes its separator with it when there is nothing to
    // show.
    if (info.attachment_count > 0) {
        l.spans.push_back(span(" │ ", sep));
        l.spans.push_back(span("🖼️ " + std::to_string(info.attachment_count), fg(colors::Yellow).with(kBold)));
    }
    if (!info.label.empty()) {
        l.spans.push_back(span(" │ ", sep));
        l.spans.push_back(span(info.label, fg(colors::Cyan)));
    }
    std::vector<Line> one{std::move(l)};
    paragraph(f, area, one, false);
}

// Draws the current summary from a cache, since styling and wrapping a long text on each turn
// would be repeated work. The cache has two stages: styled lines, redone when the summary changes,
// and the count of wrapped rows, redone when the lines or the panel's width change.
void render_summary_panel(Frame& f, Rect area, const TuiApp& app) {
    termkit::Block block;
    block.border_style = fg(colors::Cyan);
    std::string title = " AI 摘要 #" + std::to_string(app.summary_count) + " ";
    if (!app.answering) title = app.server_gone ? " ○ 服务已退出 " : " 等待 AI 发送任务 ";
    block.title = Line(title, fg(colors::Cyan).with(kBold));
    Rect inner = termkit::render_block(f.buffer, area, block);
    SummaryCache& cache = app.summary_cache;
    // A summary is recognised by its number and its size in bytes, so whoever replaces the text
    // has to change at least one of them to get it restyled.
    if (cache.count != app.summary_count || cache.size != app.summary.size()) {
        cache.lines = summary_lines(app.summary);
        cache.count = app.summary_count;
        cache.size = app.summary.size();
        // Zero differs from the width of any panel that has columns, which forces the row count
        // below to run again for the new lines.
        cache.wrap_width = 0;
    }
    if (cache.wrap_width != inner.width) {
        cache.wrap_width = inner.width;
        cache.wrapped_rows = 0;
        for (const Line& l : cache.lines)
            cache.wrapped_rows += inner.width ? static_cast<uint32_t>(termkit::wrap_line(l, inner.width).size()) : 1;
    }
    // The last page ends with the summary's last row: no scrolling past it.
    app.summary_height = inner.height;
    // With 30 wrapped rows in a panel of 12 the limit is 18, where row 30 is the last one shown.
    // The cap at UINT16_MAX comes before the narrowing cast, which would otherwise wrap round.
    app.summary_scroll_max =
        static_cast<uint16_t>(std::min<uint32_t>(cache.wrapped_rows > inner.height ? cache.wrapped_rows - inner.height : 0, UINT16_MAX));
    // The scroll position is limited for this drawing only; `app.summary_scroll` is not changed
    // here.
    paragraph(f, inner, cache.lines, true, std::min(app.summary_scroll, app.summary_scroll_max));
}

// Wraps by character and column, not by word. `rows` and `starts` grow together, so an index into
// one fits the other. Rows are counted from line `first`, while `starts` holds line numbers of the
// whole text. If the cursor's line lies outside the range, the cursor stays at row 0, column 0.
InputLayout layout_input(const termkit::TextArea& input, uint16_t width, size_t first, size_t last) {
    InputLayout out;
    const auto& lines = input.lines();
    for (size_t li = first; li < lines.size() && li <= last; ++li) {
        const std::string& line = lines[li];
        const bool cursor_line = li == input.cursor_row();
        // Each text line opens a row of its own, so an empty line still takes one.
        out.rows.emplace_back();
        out.starts.push_back(InputLayout::Start{li, 0});
        uint32_t row_w = 0;
        size_t ci = 0;
        bool placed = false;
        termkit::WidthRun run;
        for (size_t b = 0; b < line.size(); ++ci) {
            size_t start = b;
            char32_t c = termkit::next_char(line, b);
            int cw = input_char_width(run, c);
            // A character that does not fit moves to the next row whole: at width 10 with 9
            // columns used, a two-column character wraps and leaves the last column blank. The
            // test for `row_w > 0` lets one wider than the row stay in an empty row instead of
            // opening another.
            if (row_w > 0 && row_w + static_cast<uint32_t>(cw) > width) {
                out.rows.emplace_back();
                out.starts.push_back(InputLayout::Start{li, ci});
                row_w = 0;
            }
            // Checked after the wrap, so a cursor before a wrapped character appears at the start
            // of the new row and not at the end of the old one.
            if (cursor_line && ci == input.cursor_col()) {
                out.cursor_row = out.rows.size() - 1;
                out.cursor_col = row_w;
                placed = true;
            }
            // Control and bidi characters are left out of the drawn text, but `ci` still counts
            // them, so `starts` and the cursor keep matching the positions in the TextArea.
            if (c == '\t') out.rows.back() += "    ";
            else if (!(c < 32 || (c >= 127 && c <= 159) || termkit::is_bidi_control(c))) out.rows.back().append(line, start, b - start);
            row_w += static_cast<uint32_t>(cw);
        }
        // The loop visits only positions before a character; a cursor at the end of the line, or
        // in an empty line, is placed here.
        if (cursor_line && !placed) {
            out.cursor_row = out.rows.size() - 1;
            out.cursor_col = row_w;
        }
    }
    return out;
}

// The way back from a screen position to a text position. `row` must be a row of `layout`, and
// `layout` must come from this same, unchanged input. The result counts characters from the start
// of the text line, not of the row.
size_t layout_col_at(const termkit::TextArea& input, const InputLayout& layout, size_t row, size_t x) {
    const InputLayout::Start at = layout.starts[row];
    const bool last_of_line = row + 1 >= layout.starts.size() || layout.starts[row + 1].line != at.line;
    const std::string& line = input.lines()[at.line];
    size_t b = 0;
    // `at.col` counts characters, so the byte offset is found by stepping over them one by one.
    for (size_t k = 0; k < at.col && b < line.size(); ++k) termkit::next_char(line, b);
    size_t col = at.col, w = 0;
    const size_t end_col = last_of_line ? SIZE_MAX : layout.starts[row + 1].col;
    termkit::WidthRun run;
    while (b < line.size() && col < end_col) {
        size_t next = b;
        const size_t cw = static_cast<size_t>(input_char_width(run, termkit::next_char(line, next)));
        // Stops at the character that covers column `x`: with two-column characters, x = 3 passes
        // the first (columns 0 and 1) and ends on the second, which fills 2 and 3.
        if (w + cw > x) break;
        w += cw;
        b = next;
        ++col;
    }
    // A wrapped row's end is the next row's start: stay before it.
    if (!last_of_line && col == end_col && col > at.col) --col;
    return col;
}

// Counts rows without building them. At width 10 a line of 25 one-column characters wraps at the
// 11th and the 21st, giving three rows and, with the borders, a height of 5.
uint16_t input_box_height(const termkit::TextArea& input, uint16_t width, uint32_t most) {
    if (width == 0) return 5;
    if (input.lines().empty()) return 3;
    uint32_t rows = 0;
    for (const std::string& line : input.lines()) {
        rows += 1;
        uint32_t run = 0;
        termkit::WidthRun widths;
        for (size_t b = 0; b < line.size();) {
            int cw = input_char_width(widths, termkit::next_char(line, b));
            if (run + static_cast<uint32_t>(cw) > width) {
                // Past `most` the exact height no longer matters to the caller, so a long paste is
                // not measured to its end.
                if (++rows + 2 > most) break;
                run = static_cast<uint32_t>(cw);
            } else {
                run += static_cast<uint32_t>(cw);
            }
        }
        // The same stop between lines; the fixed bound ends the count before the total outgrows
        // the 16-bit result.
        if (rows > 60000 || rows + 2 > most) break;
    }
    return static_cast<uint16_t>(std::min<uint32_t>(rows + 2, 65535));
}

void draw_input_box(const TuiApp& app, Frame& f, Rect area) {
    termkit::Block block;
    block.border_style = fg(colors::Cyan);
    block.title = Line(" 反馈输入 ", fg(colors::Cyan).with(kBold));
    // The pictures that go with the answer, named on the border.
    for (const ImageAttachment& image : app.attachments)
        block.title.spans.push_back(span("🖼️ " + termkit::clean_line_for_display(image.name) + " (" +
                                             format_byte_size(image.size) + ") ",
                                         fg(colors::Yellow)));
    Rect inner = termkit::render_block(f.buffer, area, block);
    // Stored before the early return, so the app holds the width of the latest drawing even when
    // the box has no room for text.
    app.box_width = inner.width;
    if (inner.width == 0 || inner.height == 0) return;
    if (input_is_blank(app)) {
        std::vector<Line> one{Line(std::string(kPlaceholder), fg(colors::DarkGray))};
        paragraph(f, inner, one, false);
        // With no text to lay out, the cursor goes to the first cell, on top of the placeholder.
        f.cursor = termkit::Position{inner.x, inner.y};
        return;
    }
    // The rows shown end with the cursor's: the lines around it suffice
    // (each line takes a row at least).
    const size_t at = app.input.cursor_row();
    // The subtraction is guarded because both values are unsigned and the cursor is often nearer
    // to the top than one box height.
    InputLayout lay = layout_input(app.input, inner.width, at >= inner.height ? at - inner.height : 0, at + inner.height);
    // Scrolls just far enough: with the cursor in row 7 and five rows of space, `s` is 3 and rows
    // 3 to 7 are drawn.
    size_t s = lay.cursor_row >= inner.height ? lay.cursor_row - inner.height + 1 : 0;
    for (size_t r = s; r < lay.rows.size() && r < s + inner.height; ++r)
        f.buffer.set_string(inner.x, static_cast<uint16_t>(inner.y + (r - s)), lay.rows[r], Style{}, inner.width);
    if (lay.cursor_row >= s && lay.cursor_row - s < inner.height)
        f.cursor = termkit::Position{static_cast<uint16_t>(inner.x + lay.cursor_col),
                                 static_cast<uint16_t>(inner.y + (lay.cursor_row - s))};
}

// The branches run from the roomiest screen to the smallest, and each adds up to `height`. With a
// box that wants 8, a height of 24 gives 1/14/8/1, 14 gives 1/5/7/1, 10 gives 1/3/5/1, 6 gives
// 1/0/4/1, 4 gives 1/0/3/0, and 3 leaves the box alone on the screen.
InputViewRows input_view_rows(uint16_t height, uint16_t box_rows) {
    constexpr uint32_t kSummaryRows = 5, kBoxRows = 5, kBoxLeast = 3;
    const uint32_t h = height;
    const uint32_t want = std::max<uint32_t>(box_rows, kBoxRows);
    auto rows = [](uint32_t status, uint32_t summary, uint32_t box, uint32_t bottom) {
        return InputViewRows{static_cast<uint16_t>(status), static_cast<uint16_t>(summary), static_cast<uint16_t>(box),
                             static_cast<uint16_t>(bottom)};
    };
    if (h >= 2 + kSummaryRows + want) return rows(1, h - 2 - want, want, 1);
    if (h >= 2 + kSummaryRows + kBoxRows) return rows(1, kSummaryRows, h - 2 - kSummaryRows, 1);
    if (h >= 2 + kBoxRows) return rows(1, h - 2 - kBoxRows, kBoxRows, 1);
    if (h >= 2 + kBoxLeast) return rows(1, 0, h - 2, 1);
    if (h >= 1 + kBoxLeast) return rows(1, 0, kBoxLeast, 0);
    return rows(0, 0, h, 0);
}

void render_help_popup(Frame& f, const TuiApp& app) {
    const Style key = fg(colors::Cyan);
    const Style head = kBody.with(kBold);
    auto row = [&](std::string_view k, std::string_view d) { return Line({span(k, key), span(d)}); };
    const std::vector<Line> lines = {
        Line("  操作方式", head),
        Line(),
        row("    F1          ", "显示帮助"),
        row("    Enter       ", "提交反馈"),
        row("    Alt+Enter   ", "换行（多行输入）"),
        row("    Ctrl+C      ", "退出终端"),
        row("    F2 / Ctrl+V ", "粘贴剪贴板截图"),
        row("    ↑ / ↓       ", "上下移动 / 首尾行翻阅输入历史"),
        row("    PgUp / PgDn ", "翻阅摘要（Ctrl+Home/End 到首尾）"),
        row("    Ctrl+X      ", "移除最后附加的图片"),
        row("    Esc         ", "清空输入（Ctrl+Z 撤销）/ 关闭帮助"),
        Line(),
        Line("  快捷命令", head),
        Line(),
        row("    /his        ", "查看提交历史"),
        row("    /help       ", "显示此帮助"),
        row("    /images     ", "查看已附加的图片"),
        row("    /screenshot ", "粘贴剪贴板截图"),
        row("    /quit       ", "退出终端"),
        row("    @image:路径 ", "附加图片文件"),
    };
    const Rect screen = f.buffer.area();
    Rect popup = termkit::centered(screen, 60, 70);
    // Wide enough for the longest line, tall enough for all of them, as far
    // as the screen goes.
    size_t widest = 0;
    for (const Line& l : lines) widest = std::max(widest, l.width());
    // Two columns are added for the borders, and the screen's width is the upper limit.
    const uint16_t want_w = static_cast<uint16_t>(std::min<size_t>(widest + 2, screen.width));
    if (popup.width < want_w) {
        popup.width = want_w;
        popup.x = static_cast<uint16_t>(screen.x + (screen.width - want_w) / 2);
    }
    const uint16_t inner_w = popup.width >= 2 ? static_cast<uint16_t>(popup.width - 2) : 0;
    // Counted only after the width is settled, because a narrower popup wraps lines into more
    // rows.
    size_t total = 0;
    for (const Line& l : lines) total += inner_w ? termkit::wrap_line(l, inner_w).size() : 1;
    // The 20 lines, if none wraps, want 22 rows; on a screen of 30 a popup of 21 grows to 22 and
    // moves to 4 rows below the top.
    const uint16_t want_h = static_cast<uint16_t>(std::min<size_t>(total + 2, screen.height));
    if (popup.height < want_h) {
        popup.height = want_h;
        popup.y = static_cast<uint16_t>(screen.y + (screen.height - want_h) / 2);
    }

    // Another view has already been drawn under the popup; its cells have to go before the frame
    // and text are put there.
    termkit::render_clear(f.buffer, popup);
    termkit::Block block;
    block.border_style = fg(colors::Magenta);
    block.title = Line(" 帮助 (Esc 关闭) ", fg(colors::Magenta));
    Rect inner = termkit::render_block(f.buffer, popup, block);
    const size_t max_scroll = total > inner.height ? total - inner.height : 0;
    // Handed back to the app as the limit for scrolling; the next line applies it to this drawing
    // without changing `app.help_scroll`.
    app.help_scroll_max = static_cast<uint16_t>(std::min<size_t>(max_scroll, UINT16_MAX));
    const uint16_t scroll = std::min(app.help_scroll, app.help_scroll_max);
    paragraph(f, inner, lines, true, scroll);
    // Drawn after the block, since it overwrites part of the bottom border; the size tests leave
    // room for the corners.
    if (max_scroll > 0 && popup.width > 2 && popup.height > 1)
        termkit::render_line(f.buffer, static_cast<uint16_t>(popup.x + 1), static_cast<uint16_t>(popup.bottom() - 1),
                         inner_w, Line(" ↑↓ 滚动 ", fg(colors::Magenta)));
}

void render_tui(Frame& f, const TuiApp& app) {
    // Screens without an input box set no cursor, so one left over from an earlier drawing would
    // otherwise stay visible.
    f.cursor.reset();
    switch (app.view) {
    case TuiView::Waiting:
        // A draft keeps its box on the screen until the next summary.
        if (has_draft(app)) render_input_view(f, app);
        else render_waiting(f, app);
        break;
    case TuiView::Input: render_input_view(f, app); break;
    case TuiView::Help:
        // Picks the same background that was on the screen before the help opened: the input view
        // for an open exchange or a draft, else the waiting screen. The popup has to be drawn last
        // to lie on top.
        if (app.answering || has_draft(app)) render_input_view(f, app);
        else render_waiting(f, app);
        render_help_popup(f, app);
        break;
    case TuiView::History: render_history(f, app); break;
    }
}

}  // namespace tovik::copilot_cli
