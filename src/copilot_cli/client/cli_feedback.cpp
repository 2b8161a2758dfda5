#include "copilot_cli/client/cli_feedback.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "copilot_cli/client/input_history.h"
#include "copilot_cli/tcp.h"
#include "termkit/terminal.h"
#include "copilot_cli/client/tui/app.h"
#include "copilot_cli/client/link.h"
#include "copilot_cli/client/tui/screens.h"
#include "util/console.h"

namespace tovik::copilot_cli {
namespace {

// A fault inside the loop: the terminal is put back before it goes on.
struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void draw(termkit::Terminal& term, const TuiApp& app) {
    Frame f{term.new_frame(), std::nullopt};
    render_tui(f, app);
    if (!term.draw(f.buffer, f.cursor)) throw Panic("渲染失败");
}

// The wait for a key when nothing else falls due.
constexpr std::chrono::milliseconds kTick{150};

// Whether a tick changes what the screen shows: the waiting screen's
// animation, a status message that has run out, a new size. Nothing else
// is drawn while nothing happens (a large draft costs nothing idle).
bool tick_shows_change(const termkit::Terminal& term, const TuiApp& app, bool had_status, termkit::Size& drawn) {
    const termkit::Size now = term.size();
    const bool resized = now.width != drawn.width || now.height != drawn.height;
    drawn = now;
    return resized || had_status != app.status_message.has_value() ||
           (app.view == TuiView::Waiting && !has_draft(app));
}

// The next event, and the drawing it calls for.
TuiAction next_action(termkit::Terminal& term, TuiApp& app, EventPoller& poller, termkit::Size& drawn) {
    const bool had_status = app.status_message.has_value();
    // A draft's save falls due between ticks: the wait ends then.
    poller.tick_interval = kTick;
    if (auto due = app.drafts.due_at()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        poller.tick_interval = std::clamp(left, std::chrono::milliseconds(1), kTick);
    }
    const TuiEvent ev = poll_tui_event(poller, term.input());
    TuiAction action = handle_tui_event(app, ev);
    if (!std::holds_alternative<TickEvent>(ev) || tick_shows_change(term, app, had_status, drawn)) draw(term, app);
    return action;
}

enum class ExchangeEnd { Waiting, Quit };

// Whether the server still runs. Once it has ended the screen says so, and
// the exit no longer removes a port file: this client's is gone already,
// and the name may be a later server's.
bool server_running(TuiApp& app, ClientLink& link) {
    if (link.serving()) return true;
    app.server_gone = true;
    return false;
}

// One exchange on an accepted connection, from its summary frame to the
// answer (or the end of the connection, or the user quitting).
ExchangeEnd run_exchange(termkit::Terminal& term, TuiApp& app, EventPoller& poller, ClientLink& link, SocketHandle fd) {
    platform::set_send_timeout(fd, std::chrono::seconds(10));
    auto text = read_summary_frame(fd, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (!text) {
        platform::close_socket(fd);
        return ExchangeEnd::Waiting;
    }
    auto watch = watch_connection(fd);
    if (!watch) throw Panic(watch.error());
    begin_exchange(app, std::move(*text), watch->connected);
    poller.peer_flag = watch->connected;
    termkit::Size drawn = term.size();
    draw(term, app);

    for (;;) {
        // A server that has ended cannot take the answer, even when its
        // connection is still held open by a process it left behind.
        if (!server_running(app, link)) {
            end_connection(fd);
            return ExchangeEnd::Waiting;
        }
        TuiAction action = next_action(term, app, poller, drawn);
        switch (action.kind) {
        case TuiAction::Kind::None: continue;
        case TuiAction::Kind::Quit: end_connection(fd); return ExchangeEnd::Quit;
        case TuiAction::Kind::Disconnected:
            // As at a deadline the box keeps what was typed; when the agent
            // stopped waiting, the user is told.
            if (watch->withdrawn->load()) set_status_message(app, "⚠ " + std::string(kAgentLeftNotice));
            end_connection(fd);
            return ExchangeEnd::Waiting;
        case TuiAction::Kind::Submit: break;
        }
        CliFeedbackResult answer{std::move(action.feedback), std::move(action.images)};
        const EncodedAnswer encoded = encode_answer(answer);
        if (encoded.status == EncodedAnswer::Status::Unencodable) {
            app.attachments = std::move(answer.images);  // kept with the draft for the next summary
            end_connection(fd);
            return ExchangeEnd::Waiting;
        }
        if (encoded.status == EncodedAnswer::Status::TooLarge) {
            // The server would refuse it: keep everything for a smaller try.
            app.attachments = std::move(answer.images);
            set_status_message(app, answer_too_large_text(encoded.body.size()));
            draw(term, app);
            continue;
        }
        if (!write_frame(fd, encoded.body)) {
            // Not sent: the text is still in the box; the images go back
            // beside it, and both meet the next summary.
            app.attachments = std::move(answer.images);
            end_connection(fd);
            return ExchangeEnd::Waiting;
        }
        record_submission(app, app.summary, std::move(answer.feedback));
        end_connection(fd);
        return ExchangeEnd::Waiting;
    }
}

void main_loop(termkit::Terminal& term, TuiApp& app, ClientLink& link) {
    EventPoller poller;
    termkit::Size drawn = term.size();
    bool fresh = true;  // the waiting view is to be drawn whole
    for (;;) {
        if (fresh) end_exchange(app);
        poller.peer_flag.reset();
        const bool was_gone = app.server_gone;
        server_running(app, link);
        if (fresh || was_gone != app.server_gone) draw(term, app);
        fresh = false;
        // Only this user's connections come through; once the server has
        // ended none at all, and the screen says so until the user quits.
        auto accepted = link.next_connection(std::chrono::milliseconds(0));
        if (!accepted) return;
        if (!*accepted) {
            auto action = next_action(term, app, poller, drawn);
            if (action.kind == TuiAction::Kind::Quit) return;
            continue;
        }
        fresh = true;
        const SocketHandle fd = **accepted;
        if (run_exchange(term, app, poller, link, fd) == ExchangeEnd::Quit) return;
    }
}

}  // namespace

void run_feedback_tui(const std::string& session_id, const std::string& project_name) {
    auto opened = ClientLink::open(session_id);
    if (!opened) {
        eprintln(opened.error());
        return;
    }
    ClientLink& link = *opened;
    termkit::install_exit_signal_handlers();
    auto term = termkit::Terminal::open(0, 1);
    if (!term) {
        link.close();
        eprintln("❌ 初始化终端失败: " + term.error());
        return;
    }
    TuiApp app = new_tui_app(project_name, link.port(), load_input_history(cli_history_path()));
    app.drafts = DraftStore(DraftStore::path_for(project_name));
    restore_draft(app);

    auto teardown = [&] {
        // Whatever ends the client, the draft is kept for the next window.
        save_draft_now(app);
        (*term)->restore();
        link.close();
    };
    try {
        main_loop(**term, app, link);
    } catch (...) {
        teardown();
        eprintln("❌ TUI 崩溃，终端已恢复");
        std::abort();
    }
    teardown();
    term->reset();
}

}  // namespace tovik::copilot_cli
