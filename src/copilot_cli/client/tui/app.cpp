#include "copilot_cli/client/tui/app.h"

#include <algorithm>
#include <ctime>

#include "base/ascii.h"
#include "copilot_cli/client/clipboard_image.h"
#include "copilot_cli/client/ui_helpers.h"
#include "util/utf8.h"

namespace tovik::copilot_cli {
namespace {

using termkit::KeyCode;
using termkit::KeyEvent;


void attach_clipboard_image(TuiApp& app) {
    auto r = app.capture_clipboard ? app.capture_clipboard() : capture_clipboard_image();
    if (!r) {
        set_status_message(app, "❌ " + r.error());
        return;
    }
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

void open_help(TuiApp& app) {
    app.view = TuiView::Help;
    app.help_scroll = 0;
}

void open_history(TuiApp& app) {
    app.view = TuiView::History;
    app.history_page = history_page_count(app);
    reset_input(app);
}

// Enter in the input view.
TuiAction input_command(TuiApp& app) {
    const std::string text = utf8::sanitize(app.input.text());
    const std::string_view t = utf8::trim(text);

    if (ascii_iequals(t, "/his") || t.starts_with("/his ")) {
        open_history(app);
        return {};
    }
    if (ascii_iequals(t, "/help")) {
        open_help(app);
        reset_input(app);
        return {};
    }
    if (ascii_iequals(t, "/quit") || ascii_iequals(t, "/exit")) return TuiAction{TuiAction::Kind::Quit, {}, {}};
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
        std::string path(utf8::trim(t.substr(7)));
        attach_image_file(app, path);
        reset_input(app);
        return {};
    }
    if (t.empty() && app.attachments.empty()) return {};

    submit_input(app.history, text);
    TuiAction a;
    a.kind = TuiAction::Kind::Submit;
    a.feedback = text;
    a.images = std::move(app.attachments);
    app.attachments.clear();
    return a;
}

bool is_q(const KeyEvent& k) { return k.code == KeyCode::Char && k.ch == 'q'; }
bool is_ctrl_c(const KeyEvent& k) { return k.code == KeyCode::Char && k.ch == 'c' && k.ctrl(); }

TuiAction quit() { return TuiAction{TuiAction::Kind::Quit, {}, {}}; }

TuiAction key_in_input(TuiApp& app, const KeyEvent& k) {
    switch (k.code) {
    case KeyCode::Enter:
        if (k.alt()) {
            app.input.insert_newline();
            return {};
        }
        return input_command(app);
    case KeyCode::Up:
        if (app.input.lines().size() <= 1) {
            history_prev(app.history, app.input);
            return {};
        }
        break;
    case KeyCode::Down:
        if (app.input.lines().size() <= 1) {
            history_next(app.history, app.input);
            return {};
        }
        break;
    case KeyCode::PageUp:
        app.summary_scroll = app.summary_scroll >= 5 ? static_cast<uint16_t>(app.summary_scroll - 5) : 0;
        return {};
    case KeyCode::PageDown:
        app.summary_scroll = app.summary_scroll <= 65535 - 5 ? static_cast<uint16_t>(app.summary_scroll + 5) : 65535;
        return {};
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
        if (!input_is_blank(app)) reset_input(app);
        return {};
    case KeyCode::Char:
        if (k.ctrl() && k.ch == 'v') {
            attach_clipboard_image(app);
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
        if (is_ctrl_c(k) || is_q(k)) return quit();
        return {};
    case TuiView::Help: {
        if (is_ctrl_c(k)) return quit();
        if (k.code == KeyCode::Esc || is_q(k)) app.view = TuiView::Input;
        // A help taller than the popup scrolls.
        int step = 0;
        if (k.code == KeyCode::Up) step = -1;
        if (k.code == KeyCode::Down) step = 1;
        if (k.code == KeyCode::PageUp) step = -5;
        if (k.code == KeyCode::PageDown) step = 5;
        app.help_scroll = static_cast<uint16_t>(std::clamp<int>(app.help_scroll + step, 0, app.help_scroll_max));
        return {};
    }
    case TuiView::History: {
        if (is_ctrl_c(k)) return quit();
        const bool prev = k.code == KeyCode::Left || (k.code == KeyCode::Char && k.ch == 'p');
        const bool next = k.code == KeyCode::Right || (k.code == KeyCode::Char && k.ch == 'n');
        if (prev && app.history_page > 1) --app.history_page;
        else if (next && app.history_page < history_page_count(app)) ++app.history_page;
        else if (k.code == KeyCode::Esc || is_q(k)) app.view = TuiView::Input;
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

void reset_input(TuiApp& app) { app.input = termkit::TextArea(); }

bool input_is_blank(const TuiApp& app) {
    std::string t = utf8::sanitize(app.input.text());
    return utf8::trim(t).empty();
}

void set_status_message(TuiApp& app, std::string text) {
    app.status_message = std::move(text);
    app.status_since = std::chrono::steady_clock::now();
}

void begin_exchange(TuiApp& app, std::string summary, PeerFlag flag) {
    app.summary = std::move(summary);
    ++app.summary_count;
    app.peer_connected = std::move(flag);
    app.view = TuiView::Input;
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
    if (app.records.size() >= kMaxRecords) app.records.pop_front();
    app.records.push_back(
        SubmissionRecord{std::move(summary), std::move(feedback), format_local_time(std::time(nullptr), "%m-%d %H:%M")});
    reset_input(app);
}

std::vector<termkit::KeyEvent> tui_alt_keys() {
    std::vector<termkit::KeyEvent> keys = termkit::TextArea::alt_keys();
    keys.push_back(termkit::KeyEvent{KeyCode::Enter, 0, 0, 0});
    return keys;
}

uint64_t history_page_count(const TuiApp& app) {
    size_t n = std::max<size_t>(app.records.size(), 1);
    return (n + kRecordsPerPage - 1) / kRecordsPerPage;
}

TuiAction handle_tui_event(TuiApp& app, const TuiEvent& ev) {
    if (std::holds_alternative<TickEvent>(ev)) {
        ++app.tick;
        if (app.status_message && std::chrono::steady_clock::now() - app.status_since > std::chrono::seconds(3))
            app.status_message.reset();
        return {};
    }
    if (std::holds_alternative<DisconnectedEvent>(ev)) return TuiAction{TuiAction::Kind::Disconnected, {}, {}};
    if (std::holds_alternative<TerminalGoneEvent>(ev)) return quit();
    if (auto* p = std::get_if<termkit::PasteEvent>(&ev)) {
        if (app.view != TuiView::Input) return {};
        std::string text = paste_line_ends(utf8::sanitize(p->text));
        if (utf8::trim(text).empty()) attach_clipboard_image(app);
        else app.input.insert_text(text);
        return {};
    }
    return key_event(app, std::get<KeyEvent>(ev));
}

}  // namespace tovik::copilot_cli
