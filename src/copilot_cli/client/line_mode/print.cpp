/*
 * Builds what the client shows as styled bytes in an Output, which holds them until flush(). The
 * printers for rules, banner, summary and help only append, so their caller has to flush before
 * anything appears. The history pager flushes by itself: it prints a page, flushes, reads a key
 * and starts again with the page that key selects. Widths arrive as plain numbers, except that the
 * pager takes a function and asks it again for each page.
 */
#include "copilot_cli/client/line_mode/print.h"

#include "copilot_cli/client/line_mode/markdown.h"
#include "termkit/terminal.h"
#include "platform/terminal_io.h"
#include "copilot_cli/client/ui_helpers.h"

namespace tovik::copilot_cli::line_mode {
namespace {

// n counts copies, not bytes: "─" takes three bytes in UTF-8, hence the product in reserve().
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Counts UTF-8 lead bytes and skips continuation bytes (10xxxxxx), so "中a" gives 2 + 1 = 3.
size_t hint_width(std::string_view text) {
    size_t w = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) w += b < 0x80 ? 1 : 2;
    }
    return w;
}

// A text of blanks alone gives an empty view, which parse_unsigned then turns into no number.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

// "12", "+12": the number; anything else (also an overflow): nothing.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap silently.
        // 18446744073709551615 still passes; with a last digit of 6 the limit drops by one and the
        // number is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

constexpr std::string_view kBanner[6] = {
    "#####  ###  #   # ### #   #",
    "  #   #   # #   #  #  #  #",
    "  #   #   # #   #  #  ###",
    "  #   #   #  # #   #  # #",
    "  #   #   #  # #   #  #  #",
    "  #    ###    #   ### #   #",
};

}  // namespace

// The buffer is emptied even when the write fails, so those bytes are not sent again by the next
// flush. An empty buffer causes no write and counts as success.
bool Output::flush() {
    if (fd_ < 0) {
        kept_ += buf_;
        buf_.clear();
        return true;
    }
    bool ok = true;
    if (!buf_.empty()) ok = static_cast<bool>(platform::write_terminal(fd_, buf_));
    buf_.clear();
    return ok;
}

size_t terminal_width() {
    auto s = termkit::terminal_size(1);
    // A reported width of 0 is treated like a failed query.
    if (!s || s->width == 0) return 60;
    return s->width;
}

size_t rule_width(size_t terminal_width) {
    size_t w = std::min<size_t>(terminal_width, 80);
    // Avoids unsigned wrap-around on tiny terminals: 80 columns give 76, 4 or fewer give 0.
    return w > 4 ? w - 4 : 0;
}

void print_rule(Output& out, size_t tw) {
    out.raw("  ");
    out.styled(repeat("─", rule_width(tw)), fg(Color::DarkGray));
    out.raw("\n");
}

void print_hint_rule(Output& out, size_t tw, std::string_view text) {
    size_t w = rule_width(tw);
    // The extra column is the space between rule and text. At 80 columns, "abc" uses 4 of 76 and
    // leaves 72 dashes; a text too long for the rule gets no dashes but is still printed whole.
    size_t used = hint_width(text) + 1;
    out.raw("  ");
    out.styled(repeat("─", w > used ? w - used : 0), fg(Color::DarkGray));
    out.raw(" ");
    out.styled(text, fg(Color::DarkGray));
    out.raw("\n");
}

void print_banner(Output& out, std::string_view project_name) {
    out.raw("\n");
    for (auto line : kBanner) {
        out.raw("   ");
        out.styled(line, fg(Color::Yellow));
        out.raw("\n");
    }
    out.raw("\n   ");
    out.styled("v" TOVIK_VERSION, bold());
    out.raw(" ");
    out.styled("·", fg(Color::DarkGray));
    out.raw("  ");
    out.styled(project_name, fg(Color::DarkGray));
    out.raw("\n\n");
}

void print_summary_markdown(Output& out, size_t tw, std::string_view summary) {
    // raw() because the rendered text already carries its SGR codes.
    out.raw(render_markdown(summary, std::min<size_t>(tw, 78)));
}

void print_legacy_help(Output& out, size_t tw) {
    const Style cyan = fg(Color::Cyan);
    out.raw("\n");
    print_rule(out, tw);
    out.raw("\n  ");
    out.styled("操作方式", bold());
    out.raw("\n\n");
    // The descriptions bring their own padding: "/his" with 8 spaces and "/help" with 7 both start
    // theirs 12 columns in, so a new entry must be aligned by hand.
    auto item = [&](std::string_view key, std::string_view rest) {
        out.raw("    ");
        out.styled(key, cyan);
        out.raw(rest);
        out.raw("\n");
    };
    item("Enter", "  提交反馈");
    item("Ctrl+C", "  退出终端");
    out.raw("\n  ");
    out.styled("快捷命令", bold());
    out.raw("\n\n");
    item("/his", "        查看提交历史（可翻页）");
    item("/his N", "      跳转到第 N 页");
    item("/images", "     查看已附加的图片列表");
    item("/help", "       显示此帮助");
    item("/quit", "       退出终端");
    item("@image:路径", "  附加图片文件");
    out.raw("\n");
    print_rule(out, tw);
    out.raw("\n");
}

std::string pager_answer_preview(std::string_view feedback) { return cut_bytes_with_dots(feedback, 500); }

void show_history_pager(Output& out, const std::function<size_t()>& width,
                        const std::deque<SubmissionRecord>& records, std::string_view command,
                        const PagerKeyReader& read_key) {
    const Style grey = fg(Color::DarkGray);
    if (records.empty()) {
        out.raw("\n  ");
        out.styled("○", grey);
        out.raw(" ");
        out.styled("暂无历史记录", grey);
        out.raw("\n\n");
        out.flush();
        return;
    }
    // Rounds up: 7 records at 3 per page make 3 pages. The list is not empty here, so there is at
    // least one page.
    const uint64_t pages = (records.size() + kRecordsPerPage - 1) / kRecordsPerPage;
    uint64_t page = pages;
    if (command.substr(0, 4) == "/his") {
        std::string_view rest = trim(command.substr(4));
        // A missing, malformed or out-of-range number leaves the last page selected.
        if (auto n = parse_unsigned(rest); n && *n >= 1 && *n <= pages) page = *n;
    }
    for (;;) {
        // Asked on every round, so a resized terminal takes effect with the next page.
        const size_t tw = width();
        out.raw("\n");
        print_rule(out, tw);
        out.raw("\n  ");
        out.styled("▌", fg(Color::Magenta));
        out.raw(" ");
        out.styled("历史记录 [" + std::to_string(page) + "/" + std::to_string(pages) + "]", bold(Color::Magenta));
        out.raw("\n\n");
        // Pages count from 1, records from 0. Page 3 of 7 records starts at index 6, and the
        // minimum below ends it at 7 instead of 9.
        const size_t first = static_cast<size_t>((page - 1) * kRecordsPerPage);
        const size_t last = std::min(records.size(), first + kRecordsPerPage);
        for (size_t i = first; i < last; ++i) {
            const SubmissionRecord& r = records[i];
            out.raw("  ");
            out.styled("#" + std::to_string(i + 1), bold(Color::Cyan));
            out.raw(" ");
            out.styled(r.time, grey);
            out.raw("\n");
            const std::string preview = truncate_preview(r.summary, 3, 200);
            for (auto line : split_lines(preview)) {
                out.raw("    ");
                out.styled(line, grey);
                out.raw("\n");
            }
            out.raw("    ");
            out.styled("→", fg(Color::Green));
            out.raw(" ");
            out.text(pager_answer_preview(r.feedback));
            out.raw("\n");
            // Blank line between records only; the one after the last record is printed below the
            // loop.
            if (i + 1 < last) out.raw("\n");
        }
        out.raw("\n");
        print_rule(out, tw);
        std::string keys;
        // The separator goes in front of every part but the first, so leaving out "p" or "n" on an
        // end page leaves no stray bar.
        auto part = [&](std::string_view key, std::string_view label) {
            if (!keys.empty()) keys += "  |  ";
            keys += sgr(bold());
            keys += key;
            keys += kReset;
            keys += " ";
            keys += label;
        };
        if (page > 1) part("p", "上一页");
        if (page < pages) part("n", "下一页");
        part("q", "返回");
        out.raw("  ");
        out.raw(keys);
        out.raw("\n");
        out.flush();

        auto key = read_key();
        // The page is already flushed, so leaving here prints nothing more.
        if (!key) return;
        char32_t k = *key;
        if (k == '<' || k == 'a' || k == 'p') {
            if (page > 1) --page;
            else out.raw("  (已是第一页)\n");
        } else if (k == '>' || k == 'd' || k == 'n') {
            if (page < pages) ++page;
            else out.raw("  (已是最后一页)\n");
        } else if (k >= '1' && k <= '9') {
            // Digits start at 1 and are checked against pages, which keeps page within 1..pages. A
            // digit beyond the last page, like an unknown key, prints the same page again.
            uint64_t n = static_cast<uint64_t>(k - '0');
            if (n <= pages) page = n;
        } else if (k == 'q' || k == '\n') {
            out.raw("\n");
            out.flush();
            return;
        }
    }
}

}  // namespace tovik::copilot_cli::line_mode
