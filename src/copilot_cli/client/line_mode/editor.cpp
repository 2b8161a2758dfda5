/*
 * Edits one line in raw mode, echoing what is typed, and returns the text with the way the line
 * ended. edit_line drives it: it opens a RawSession, shows the prompt and the draft, then takes
 * events from TerminalInput one at a time and applies each to the text and the screen together.
 * Backspace works from the widths in shown_columns, so these must match what the echo puts on
 * screen. Once raw mode is on, each way out goes through finish or gone, which restore the
 * terminal before the closing line feed.
 */
#include "copilot_cli/client/line_mode/editor.h"

#include <optional>

#include "termkit/width.h"
#include "copilot_cli/client/draft_store.h"
#include "copilot_cli/client/ui_helpers.h"

namespace tovik::copilot_cli::line_mode {
namespace {

using Polled = termkit::InputReader::Polled;
using Status = termkit::InputReader::Status;
using clock = std::chrono::steady_clock;

std::string failure_text(const Polled& p) {
    if (p.status == Status::Closed) return "end of input";
    return p.error.empty() ? "read error" : p.error;
}

std::string char_text(char32_t c) {
    std::string s;
    termkit::append_utf8(s, c);
    return s;
}

// Columns one character of the text takes as it is echoed.
size_t shown_columns(char32_t c) {
    // A break is echoed as an arrow, so the arrow's measured width counts, not that of the control
    // character.
    if (c == '\n' || c == '\r') return termkit::text_width("↵");
    if (c == '\t') return 4;
    // Zero for a character that shows nothing; erase_last_shown_char then goes on to the one
    // before.
    return static_cast<size_t>(termkit::char_width(c));
}

}  // namespace

namespace {

// The last character of `text`, whole, or none.
std::optional<char32_t> last_char(const std::string& text, size_t& start) {
    if (text.empty()) return std::nullopt;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: for "é", C3 A9, start
    // ends on C3.
    start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    const char32_t c = termkit::next_char(text, i);
    // The bytes from start on are not one whole character. start is set even so; callers use it
    // only when a character is returned.
    if (i != text.size()) return std::nullopt;
    return c;
}

// An emoji sequence shows as one: the joiner before a removed character and
// the characters it tied go with it.
void erase_joined(std::string& text) {
    size_t at = 0;
    // With man, joiner, woman, joiner left after the last emoji went, the first pass takes a
    // joiner and the woman, the second a joiner and the man.
    while (last_char(text, at) == U'\u200D') {
        text.erase(at);
        if (last_char(text, at)) text.erase(at);
    }
}

}  // namespace

size_t erase_last_shown_char(std::string& text) {
    while (!text.empty()) {
        size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        size_t i = start;
        char32_t c = termkit::next_char(text, i);
        if (i != text.size()) {
            // Not one whole character: the last byte alone, as the screen
            // shows it (a replacement character).
            start = text.size() - 1;
            c = 0xFFFD;
        }
        text.erase(start);
        // Zero-width characters go without ending the loop: for "e" plus a combining accent, the
        // accent goes first, then the e, and 1 is returned.
        if (size_t w = shown_columns(c)) {
            erase_joined(text);
            return w;
        }
    }
    return 0;
}

std::string mark_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Byte by byte is enough: LF and CR cannot occur inside a multi-byte UTF-8 sequence.
    for (char c : text) {
        if (c == '\n' || c == '\r') out += "↵";
        else out += c;
    }
    return out;
}

Polled TerminalInput::poll(std::chrono::milliseconds timeout) {
    // What event_waiting read ahead comes first, whatever the timeout, so input keeps its order.
    if (stash_) {
        Polled p = std::move(*stash_);
        stash_.reset();
        return p;
    }
    return reader_.poll(timeout);
}

bool TerminalInput::event_waiting() {
    if (!stash_) {
        Polled p = reader_.poll(std::chrono::milliseconds(1));
        // A timeout is not stashed; the next poll would return it at once as if a full wait had
        // passed.
        if (p.status == Status::Timeout) return false;
        stash_ = std::move(p);
    }
    // A closed or failed read stays stashed but counts as no event: the echo is flushed and the
    // next poll reports it.
    return stash_->status == Status::Event;
}

Result<std::unique_ptr<RawSession>> RawSession::begin(Output& out, int fd, bool bracketed_paste) {
    auto raw = termkit::RawMode::enable(fd, termkit::RawMode::Options{.keep_output_processing = true});
    // Nothing has been written yet, so a refusal leaves no paste mode to undo.
    if (!raw) return make_error(raw.error());
    out.flush();
    if (bracketed_paste) {
        out.raw(termkit::seq::kEnableBracketedPaste);
        out.flush();
    }
    // The constructor is private, out of make_unique's reach.
    return std::unique_ptr<RawSession>(new RawSession(out, std::move(*raw), bracketed_paste));
}

void RawSession::restore() {
    if (done_) return;
    // edit_line restores early and the destructor calls again; the flag makes the second call do
    // nothing.
    done_ = true;
    if (paste_) out_.raw(termkit::seq::kDisableBracketedPaste);
    out_.flush();
    if (raw_) (void)raw_->restore();
}

EditedLine edit_line(Output& out, TerminalInput& in, const std::atomic<bool>* connected, std::string draft,
                     const std::function<void(const std::string&)>& keep) {
    EditedLine result;
    result.text = std::move(draft);
    // Raw mode before the prompt: keys typed once it shows are never
    // echoed by the terminal itself.
    auto raw = RawSession::begin(out, in.fd(), true);
    if (!raw) {
        result.kind = EditedLine::Kind::TerminalGone;
        result.error = raw.error();
        return result;
    }
    std::string& text = result.text;
    out.raw("> ");
    out.text(mark_line_breaks(text));
    out.flush();
    // Whether the text changed since `keep` last saw it.
    bool unkept = false;
    // Also clears the mark, so one pause saves the text once.
    auto keep_now = [&] {
        if (keep) keep(text);
        unkept = false;
    };
    // Only Quit empties the text, and only after it was kept; the other endings hand it to the
    // caller.
    auto finish = [&](EditedLine::Kind kind) {
        (*raw)->restore();
        out.raw("\n");
        out.flush();
        result.kind = kind;
        if (kind == EditedLine::Kind::Quit) {
            keep_now();  // the client ends: what was typed waits for the next window
            text.clear();
        }
        return result;
    };
    auto gone = [&](const Polled& p) {
        keep_now();
        (*raw)->restore();
        out.raw("\n");
        out.flush();
        // A fresh result without the text: on this path the draft goes to keep alone.
        EditedLine g;
        g.kind = EditedLine::Kind::TerminalGone;
        g.error = failure_text(p);
        return g;
    };

    for (;;) {
        // An unsaved change shortens or lengthens the wait to the save delay; saving and the
        // connection check both happen only when a wait runs out.
        Polled p = in.poll(unkept ? kDraftSaveDelay : kIdleWait);
        if (p.status == Status::Timeout) {
            out.flush();
            if (unkept) keep_now();
            if (connected && !connected->load()) return finish(EditedLine::Kind::Disconnected);
            continue;
        }
        if (p.status != Status::Event) return gone(p);
        unkept = true;

        if (auto* paste = std::get_if<termkit::PasteEvent>(&p.event)) {
            const std::string pasted = paste_line_ends(paste->text);
            // A pasted line break is text, not Enter: "a", LF, "b" is added whole and echoed as
            // a↵b.
            text += pasted;
            out.text(mark_line_breaks(pasted));
            out.flush();
            continue;
        }
        const termkit::KeyEvent& key = std::get<termkit::KeyEvent>(p.event);
        // The Ctrl keys are tested before plain characters, or their letter would be added to the
        // text.
        if (key.code == termkit::KeyCode::Char && key.ctrl() && key.ch == 'c') return finish(EditedLine::Kind::Quit);
        if (key.code == termkit::KeyCode::Char && key.ctrl() && key.ch == 'd')
            return finish(EditedLine::Kind::SendNow);
        if (key.code == termkit::KeyCode::Char) {
            std::string c = char_text(key.ch);
            text += c;
            out.text(c);
            // While more keys wait the echo stays buffered, so a burst goes out together.
            if (!in.event_waiting()) out.flush();
            continue;
        }
        if (key.code == termkit::KeyCode::Backspace) {
            if (!text.empty()) {
                const size_t columns = erase_last_shown_char(text);
                // One step back, a blank over the cell, and back again for each column: twice for
                // 中.
                for (size_t k = 0; k < columns; ++k) out.raw("\b \b");
                out.flush();
            }
            continue;
        }
        if (key.code != termkit::KeyCode::Enter) continue;

        // Enter: a key or a paste within the window continues the line.
        const auto window_end = clock::now() + kContinuationWindow;
        // One event is enough to go on, and the next Enter opens a new window: a, Enter, b within
        // 300 ms, Enter, silence gives "a", LF, "b".
        bool goes_on = false;
        while (!goes_on) {
            // Rounded up, so 0.4 ms left still polls for 1 ms instead of counting as none.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(window_end - clock::now());
            if (left.count() <= 0) break;
            Polled q = in.poll(left);
            if (q.status != Status::Event) break;
            if (auto* paste = std::get_if<termkit::PasteEvent>(&q.event)) {
                const std::string pasted = paste_line_ends(paste->text);
                text += '\n';
                text += pasted;
                out.raw("↵");
                out.text(mark_line_breaks(pasted));
            } else {
                const termkit::KeyEvent& k = std::get<termkit::KeyEvent>(q.event);
                // The break for the first Enter is added only now that something follows, so a
                // completed line does not end in it.
                text += '\n';
                if (k.code == termkit::KeyCode::Enter) {
                    out.raw("↵");
                } else if (k.code == termkit::KeyCode::Char) {
                    std::string c = char_text(k.ch);
                    text += c;
                    out.raw("↵");
                    out.text(c);
                }
            }
            out.flush();
            goes_on = true;
        }
        if (!goes_on) return finish(EditedLine::Kind::Line);
    }
}

}  // namespace tovik::copilot_cli::line_mode
