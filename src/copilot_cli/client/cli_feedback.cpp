#include "copilot_cli/client/cli_feedback.h"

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
    auto flag = watch_connection(fd);
    if (!flag) throw Panic(flag.error());
    begin_exchange(app, std::move(*text), *flag);
    poller.peer_flag = *flag;

    for (;;) {
        draw(term, app);
        // A server that has ended cannot take the answer, even when its
        // connection is still held open by a process it left behind.
        if (!server_running(app, link)) {
            end_connection(fd);
            return ExchangeEnd::Waiting;
        }
        TuiAction action = handle_tui_event(app, poll_tui_event(poller, term.input()));
        switch (action.kind) {
        case TuiAction::Kind::None: continue;
        case TuiAction::Kind::Quit: end_connection(fd); return ExchangeEnd::Quit;
        case TuiAction::Kind::Disconnected: end_connection(fd); return ExchangeEnd::Waiting;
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
    for (;;) {
        app.view = TuiView::Waiting;
        poller.peer_flag.reset();
        server_running(app, link);
        draw(term, app);
        // Only this user's connections come through; once the server has
        // ended none at all, and the screen says so until the user quits.
        auto accepted = link.next_connection(std::chrono::milliseconds(0));
        if (!accepted) return;
        if (!*accepted) {
            auto action = handle_tui_event(app, poll_tui_event(poller, term.input()));
            if (action.kind == TuiAction::Kind::Quit) return;
            continue;
        }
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
    (*term)->input().set_alt_keys(tui_alt_keys());
    TuiApp app = new_tui_app(project_name, link.port(), load_input_history(cli_history_path()));

    auto teardown = [&] {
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
