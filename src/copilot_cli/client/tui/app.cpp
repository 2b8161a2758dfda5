/*
 * Turns terminal events into changes of one shared TuiApp and tells the caller, through the
 * returned TuiAction, when to quit, reconnect or send. An event enters at handle_tui_event, which
 * passes it to handle_event; keys go on to key_event, which picks by view, then to key_in_input
 * and, on Enter, to input_command. The caller frames this with begin_exchange when a summary
 * arrives, record_submission once an answer is out, and end_exchange when the exchange is over.
 * The input box and attachments outlive an exchange, so an unsent draft can be answered with later
 * or saved to disk.
 */
#include "copilot_cli/client/tui/app.h"

#include <algorithm>
#include <ctime>

#include "base/ascii.h"
#include "copilot_cli/client/clipboard_image.h"
#include "copilot_cli/client/tui/screens.h"
#include "copilot_cli/client/ui_helpers.h"
#include "util/utf8.h"

namespace tovik::copilot_cli {
namespace {

using termkit::KeyCode;
using termkit::KeyEvent;


void attach_clipboard_image(TuiApp& app) {
    // An empty std::function throws when called, so a TuiApp built without new_tui_app falls back
    // to the real loader.
    auto r = app.capture_clipboard ? app.capture_clipboard() : capture_clipboard_image();
    if (!r) {
        set_status_message(app, "❌ " + r.error());
        return;
    }
    // The message is built before the push, because the move takes the name out of the result.
    std::string msg = "✅ 已从剪贴板附加: " + r->name + " (" + std::to_string(r->size) + " bytes)";
    app.attachments.push_back(std::move(*r));
    set_status_message(app, std::move(msg));
}

void attach_image_file(TuiApp& app, std::string_view path) {
    auto r = app.load_image ? app.load_image(path) : load_image_attachment(path);
    if (!r) {
        set_status_message(app, "❌ " + r.error());
        return;
    }
    std::string msg = "✅ 已附加: " + r->name + " (" + std::to_string(r->size) + " bytes)";
    app.attachments.push_back(std::move(*r));
    set_status_message(app, std::move(msg));
}

// Ctrl+X: the newest attachment goes again, before it is sent.
void remove_attachment(TuiApp& app) {
    if (app.attachments.empty()) {
        set_status_message(app, "无已附加图片");
        return;
    }
    // The name is copied into the message first; pop_back destroys the attachment that holds it.
    std::string msg = "🗑 已移除图片: " + app.attachments.back().name;
    app.attachments.pop_back();
    set_status_message(app, std::move(msg));
}

// Where Esc or q from the help and the history pages goes back to.
TuiView back_view(const TuiApp& app) { return app.answering ? TuiView::Input : TuiView::Waiting; }

// Leaves the input box alone, so F1 keeps a typed draft. The /help command has to reset the box
// itself.
void open_help(TuiApp& app) {
    app.view = TuiView::Help;
    app.help_scroll = 0;
}

void open_history(TuiApp& app) {
    app.view = TuiView::History;
    // Opens on the last page, where the newest records are, since records are appended at the
    // back.
    app.history_page = history_page_count(app);
    reset_input(app);
}

// Enter in the input view.
TuiAction input_command(TuiApp& app) {
    const std::string text = utf8::sanitize(app.input.text());
    // A view into text, so text must live as long as t is used.
    const std::string_view t = utf8::trim(text);

    // The bare command matches in either case, but the form with an argument only in lower case:
    // "/HIS 2" is sent as an answer. The argument is not read, so "/his 2" opens the last page
    // too.
    if (ascii_iequals(t, "/his") || t.starts_with("/his ")) {
        open_history(app);
        return {};
    }
    if (ascii_iequals(t, "/help")) {
        open_help(app);
        reset_input(app);
        return {};
    }
    // /quit on the box's last line leaves and keeps what is above it as the
    // draft: a draft need not be cleared to type the command.
    const std::vector<std::string>& lines = app.input.lines();
    const std::string_view last = utf8::trim(lines.back());
    if (ascii_iequals(last, "/quit") || ascii_iequals(last, "/exit")) {
        std::string above = app.input.text();
        // Cuts the last line by its raw byte length, not the trimmed one, then drops the line
        // break before it. "two lines\nof draft\n /QUIT " loses the 7 bytes of " /QUIT " and one
        // '\n', leaving "two lines\nof draft". With /quit alone, nothing is left and the box ends
        // up empty.
        above.resize(above.size() - lines.back().size());
        if (!above.empty() && above.back() == '\n') above.pop_back();
        set_input_text(app.input, above);
        return TuiAction{TuiAction::Kind::Quit, {}, {}};
    }
    if (ascii_iequals(t, "/ss") || ascii_iequals(t, "/paste") || ascii_iequals(t, "/screenshot")) {
        attach_clipboard_image(app);
        reset_input(app);
        return {};
    }
    if (ascii_iequals(t, "/images")) {
        if (app.attachments.empty()) {
            set_status_message(app, "无已附加图片");
        } else {
            std::string names;
            for (size_t i = 0; i < app.attachments.size(); ++i) {
                if (i) names += ", ";
                names += app.attachments[i].name;
            }
            set_status_message(app, names);
        }
        reset_input(app);
        return {};
    }
    if (t.starts_with("@image:")) {
        // 7 is the length of "@image:", so "@image: pic.jpg " gives the path "pic.jpg".
        std::string path(utf8::trim(t.substr(7)));
        attach_image_file(app, path);
        reset_input(app);
        return {};
    }
    // Images alone make an answer; only a blank box without any is ignored.
    if (t.empty() && app.attachments.empty()) return {};
    // This test comes after the commands, so they also work from a draft while no exchange is
    // open.
    if (!app.answering) {
        // Nothing asks for an answer now: the draft waits for the next summary.
        set_status_message(app, std::string(kNoExchangeNotice));
        return {};
    }

    // The box keeps its text here: record_submission empties it once the answer is out. Until then
    // the text still counts as a draft.
    submit_input(app.history, text);
    TuiAction a;
    a.kind = TuiAction::Kind::Submit;
    a.feedback = text;
    a.images = std::move(app.attachments);
    // A moved-from vector has an unspecified content, so it is cleared explicitly.
    app.attachments.clear();
    return a;
}

// Modifiers are ignored, so Alt+q counts as well; a capital Q does not.
bool is_q(const KeyEvent& k) { return k.code == KeyCode::Char && k.ch == 'q'; }
bool is_ctrl_c(const KeyEvent& k) { return k.code == KeyCode::Char && k.ch == 'c' && k.ctrl(); }

TuiAction quit() { return TuiAction{TuiAction::Kind::Quit, {}, {}}; }

// Moves the cursor one screen row of the box up (-1) or down (+1), at the
// same column as far as the row goes; false on the box's first or last row.
bool move_by_row(TuiApp& app, int dir) {
    // The width is 0 until the first drawing has measured the box; 78 serves until then.
    const uint16_t width = app.box_width ? app.box_width : 78;
    const size_t at = app.input.cursor_row();
    // One step can reach no further than a neighbouring line, so only the cursor's line and those
    // beside it are laid out.
    const InputLayout lay = layout_input(app.input, width, at > 0 ? at - 1 : 0, at + 1);
    if (dir < 0 ? lay.cursor_row == 0 : lay.cursor_row + 1 >= lay.rows.size()) return false;
    // With 25 characters at width 10 the rows hold 10, 10 and 5. From column 25 (row 2, column 5)
    // Up goes to 15, then to 5; the next Up returns false and the caller turns to the history.
    const size_t row = dir < 0 ? lay.cursor_row - 1 : lay.cursor_row + 1;
    const size_t line = lay.starts[row].line;
    app.input.set_cursor(line, layout_col_at(app.input, lay, row, lay.cursor_col));
    return true;
}

void scroll_summary(TuiApp& app, int rows) {
    // The sum is taken as int, so that scrolling up near the top goes negative and is clamped: 1 -
    // 3 gives 0 instead of wrapping to a huge uint16_t.
    const int to = std::clamp<int>(static_cast<int>(app.summary_scroll) + rows, 0, app.summary_scroll_max);
    app.summary_scroll = static_cast<uint16_t>(to);
}

// Rows a page key moves the summary: the panel's height less one, so that
// one row of the last page stays in sight.
int summary_page(const TuiApp& app) { return std::max<int>(1, static_cast<int>(app.summary_height) - 1); }

constexpr int kWheelRows = 3;

// Serves the Input view and also the Waiting view while a draft is there. A case that returns has
// used the key up; one that breaks hands it to the text area at the end.
TuiAction key_in_input(TuiApp& app, const KeyEvent& k) {
    const bool plain = !k.alt() && !k.ctrl();
    switch (k.code) {
    case KeyCode::Enter:
        if (k.alt()) {
            app.input.insert_newline();
            return {};
        }
        return input_command(app);
    case KeyCode::Up:
        if (plain) {
            // History is recalled only when the cursor has no screen row left to move to, so
            // arrows inside a wrapped line never replace the text.
            if (!move_by_row(app, -1)) history_prev(app.history, app.input);
            return {};
        }
        break;
    case KeyCode::Down:
        if (plain) {
            if (!move_by_row(app, 1)) history_next(app.history, app.input);
            return {};
        }
        break;
    case KeyCode::PageUp: scroll_summary(app, -summary_page(app)); return {};
    case KeyCode::PageDown: scroll_summary(app, summary_page(app)); return {};
    case KeyCode::WheelUp: scroll_summary(app, -kWheelRows); return {};
    case KeyCode::WheelDown: scroll_summary(app, kWheelRows); return {};
    case KeyCode::Home:
    case KeyCode::End:
        // The summary's ends: with Ctrl, or while the box is empty.
        if (k.ctrl() || input_is_blank(app)) {
            app.summary_scroll = k.code == KeyCode::Home ? 0 : app.summary_scroll_max;
            return {};
        }
        break;
    case KeyCode::F:
        if (k.fn == 1) {
            open_help(app);
            return {};
        }
        if (k.fn == 2) {
            attach_clipboard_image(app);
            return {};
        }
        break;
    case KeyCode::Esc:
        // One undo step: Ctrl+Z brings the text back.
        if (!input_is_blank(app)) app.input.clear();
        // Returns even when nothing was cleared, so a box of spaces stays as it is and the text
        // area does not see Esc.
        return {};
    case KeyCode::Char:
        if (k.ctrl() && k.ch == 'v') {
            attach_clipboard_image(app);
            return {};
        }
        if (k.ctrl() && k.ch == 'x') {
            remove_attachment(app);
            return {};
        }
        if (is_ctrl_c(k)) return quit();
        break;
    default: break;
    }
    app.input.input(k);
    return {};
}

TuiAction key_event(TuiApp& app, const KeyEvent& k) {
    switch (app.view) {
    case TuiView::Waiting:
        // Must come before the quit test: with a draft in the box, q is a letter to type.
        if (has_draft(app)) return key_in_input(app, k);
        if (is_ctrl_c(k) || is_q(k)) return quit();
        // A draft cleared with Esc comes back, and its box with it.
        if (k.code == KeyCode::Char && k.ctrl() && k.ch == 'z') app.input.undo();
        return {};
    case TuiView::Help: {
        if (is_ctrl_c(k)) return quit();
        if (k.code == KeyCode::Esc || is_q(k)) app.view = back_view(app);
        // A help taller than the popup scrolls.
        int step = 0;
        if (k.code == KeyCode::Up || k.code == KeyCode::WheelUp) step = -1;
        if (k.code == KeyCode::Down || k.code == KeyCode::WheelDown) step = 1;
        if (k.code == KeyCode::PageUp) step = -5;
        if (k.code == KeyCode::PageDown) step = 5;
        // On the key that closes the help, step is 0 and this only clamps the offset again.
        app.help_scroll = static_cast<uint16_t>(std::clamp<int>(app.help_scroll + step, 0, app.help_scroll_max));
        return {};
    }
    case TuiView::History: {
        if (is_ctrl_c(k)) return quit();
        const bool prev = k.code == KeyCode::Left || (k.code == KeyCode::Char && k.ch == 'p');
        const bool next = k.code == KeyCode::Right || (k.code == KeyCode::Char && k.ch == 'n');
        // The page stays between 1 and the page count: with 7 records, Right stops at 3 and Left
        // at 1.
        if (prev && app.history_page > 1) --app.history_page;
        else if (next && app.history_page < history_page_count(app)) ++app.history_page;
        else if (k.code == KeyCode::Esc || is_q(k)) app.view = back_view(app);
        return {};
    }
    case TuiView::Input: return key_in_input(app, k);
    }
    return {};
}

}  // namespace

TuiApp new_tui_app(std::string project_name, uint16_t port, InputHistory history) {
    TuiApp app;
    app.project_name = std::move(project_name);
    app.port = port;
    app.history = std::move(history);
    app.capture_clipboard = capture_clipboard_image;
    app.load_image = [](std::string_view p) { return load_image_attachment(p); };
    return app;
}

void reset_input(TuiApp& app) {
    // A fresh TextArea has no undo steps, so unlike Esc this can't be taken back with Ctrl+Z. Its
    // revision may equal the old one's; the generation counter makes the replacement visible to
    // handle_tui_event.
    app.input = termkit::TextArea();
    ++app.box_generation;
}

bool input_is_blank(const TuiApp& app) {
    // A visible ASCII character anywhere settles it without a copy of the
    // text (this runs on every drawing).
    for (const std::string& line : app.input.lines())
        for (char c : line)
            if (c > ' ' && c < 0x7F) return false;
    // Reached when no visible ASCII was found. The bytes of a text such as "中" fail the test above
    // whether char is signed or not, so the full text decides here.
    std::string t = utf8::sanitize(app.input.text());
    return utf8::trim(t).empty();
}

bool has_draft(const TuiApp& app) { return !app.attachments.empty() || !input_is_blank(app); }

Draft current_draft(const TuiApp& app) {
    // A box holding only blanks is stored as an empty draft.
    if (!has_draft(app)) return Draft{};
    return Draft{app.input.text(), app.attachments};
}

void restore_draft(TuiApp& app) {
    auto kept = app.drafts.load();
    if (!kept) return;
    // Replaces whatever the box and the attachments held, so it belongs before the user's first
    // key.
    set_input_text(app.input, kept->text);
    app.attachments = std::move(kept->images);
    set_status_message(app, std::string(kDraftRestoredNotice));
}

void save_draft_now(TuiApp& app) { app.drafts.save(current_draft(app)); }

void save_draft_if_due(TuiApp& app) {
    if (app.drafts.due()) save_draft_now(app);
}

void end_exchange(TuiApp& app) {
    // Input and attachments are left in place; has_draft then keeps the box usable in the Waiting
    // view.
    app.answering = false;
    app.view = TuiView::Waiting;
}

void set_status_message(TuiApp& app, std::string text) {
    app.status_message = std::move(text);
    app.status_since = std::chrono::steady_clock::now();
}

void begin_exchange(TuiApp& app, std::string summary, PeerFlag flag) {
    app.summary = std::move(summary);
    // Counted for every summary, so one with the same text as the last is still seen as new.
    ++app.summary_count;
    app.peer_connected = std::move(flag);
    app.view = TuiView::Input;
    app.answering = true;
    if (!input_is_blank(app) || !app.attachments.empty()) {
        set_status_message(app, std::string(kDraftKeptNotice));
    } else {
        reset_input(app);
        // An earlier exchange's notice would speak of a draft not there.
        if (app.status_message == kDraftKeptNotice) app.status_message.reset();
    }
    app.summary_scroll = 0;
}

void record_submission(TuiApp& app, std::string summary, std::string feedback) {
    // Dropping the oldest first keeps the size at kMaxRecords: after 201 answers f0 to f200, the
    // front is f1.
    if (app.records.size() >= kMaxRecords) app.records.pop_front();
    app.records.push_back(
        SubmissionRecord{std::move(summary), std::move(feedback), format_local_time(std::time(nullptr), "%m-%d %H:%M")});
    reset_input(app);
    app.drafts.remove();
}

uint64_t history_page_count(const TuiApp& app) {
    size_t n = std::max<size_t>(app.records.size(), 1);
    // Rounds up: 7 records give (7 + 2) / 3 = 3 pages, and none count as 1, giving one page.
    return (n + kRecordsPerPage - 1) / kRecordsPerPage;
}

namespace {

TuiAction handle_event(TuiApp& app, const TuiEvent& ev) {
    if (std::holds_alternative<TickEvent>(ev)) {
        ++app.tick;
        // Expiry is checked only on ticks, so a message stays until the first tick after its 3
        // seconds.
        if (app.status_message && std::chrono::steady_clock::now() - app.status_since > std::chrono::seconds(3))
            app.status_message.reset();
        save_draft_if_due(app);
        return {};
    }
    if (std::holds_alternative<DisconnectedEvent>(ev)) return TuiAction{TuiAction::Kind::Disconnected, {}, {}};
    if (std::holds_alternative<TerminalGoneEvent>(ev)) return quit();
    if (auto* p = std::get_if<termkit::PasteEvent>(&ev)) {
        // Accepts a paste only where keys would go into the box; the help, the history and an
        // empty Waiting view drop it.
        if (app.view != TuiView::Input && !(app.view == TuiView::Waiting && has_draft(app))) return {};
        std::string text = paste_line_ends(utf8::sanitize(p->text));
        if (utf8::trim(text).empty()) attach_clipboard_image(app);
        else app.input.insert_text(text);
        return {};
    }
    // KeyEvent is the only alternative left. A new event type needs its own branch above, or
    // std::get throws.
    return key_event(app, std::get<KeyEvent>(ev));
}

}  // namespace

TuiAction handle_tui_event(TuiApp& app, const TuiEvent& ev) {
    // Three marks are compared around the event: edits show in the revision, a replaced box in the
    // generation, images in their count. The count is enough because one event adds one image,
    // removes one or takes all.
    const uint64_t revision = app.input.revision(), generation = app.box_generation;
    const size_t images = app.attachments.size();
    TuiAction a = handle_event(app, ev);
    // A changed draft is written a moment later; a way out writes it now.
    if (app.input.revision() != revision || app.box_generation != generation || app.attachments.size() != images)
        app.drafts.changed();
    // Saved after the event is handled, so /quit has already been cut from the text.
    if (a.kind == TuiAction::Kind::Quit) save_draft_now(app);
    return a;
}

}  // namespace tovik::copilot_cli
