// The line-mode client (`cli-feedback --legacy`): the same link as the
// full-screen client, served as a scrolling dialogue on the main screen.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "copilot_cli/client/cli_feedback.h"
#include "base/ascii.h"
#include "copilot_cli/client/line_mode/close.h"
#include "copilot_cli/client/line_mode/editor.h"
#include "copilot_cli/client/line_mode/print.h"
#include "copilot_cli/tcp.h"
#include "copilot_cli/client/tui/app.h"
#include "copilot_cli/client/draft_store.h"
#include "copilot_cli/client/link.h"
#include "copilot_cli/types.h"
#include "copilot_cli/client/ui_helpers.h"
#include "util/console.h"
#include "util/utf8.h"
#include "platform/exit_cleanup.h"

namespace tovik::copilot_cli {
namespace lm = line_mode;

namespace {

// The end by /quit, /exit or Ctrl+C: the farewell line, the port file
// gone (no server should look for this client any more), status 0. The
// draft was kept before.
[[noreturn]] void quit(lm::Output& out, ClientLink& link) {
    out.raw(lm::kQuitLine);
    out.flush();
    link.close();
    platform::exit_now(0);
}

void print_waiting_prompt(lm::Output& out) {
    out.raw("\n  ");
    out.styled("●", lm::fg(lm::Color::Cyan));
    out.raw(" ");
    out.styled("等待 AI 发送任务...", lm::fg(lm::Color::DarkCyan));
    out.raw("\n");
    out.flush();
}

// The summary of a frame: its "text" when that is a string, else empty.
// Nothing when the frame is unreadable, empty, too long or not JSON.
std::optional<std::string> read_summary(SocketHandle fd) {
    auto body = read_frame(fd, kMaxSummaryBody);
    if (!body) return std::nullopt;
    try {
        auto j = nlohmann::json::parse(*body);
        if (j.is_object()) {
            auto it = j.find("text");
            if (it != j.end() && it->is_string()) return it->get<std::string>();
        }
        return std::string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// How long the waiting client listens for keys before it looks for a
// connection again: a connection waits in the gate that long at most.
constexpr std::chrono::milliseconds kWaitingLook{50};

// A pager key; raw mode is on for the whole pager (`raw_on`), so that a
// key pressed as soon as a page shows is never echoed by the terminal.
std::optional<char32_t> read_pager_key(lm::TerminalInput& in, bool raw_on) {
    if (!raw_on) return std::nullopt;
    for (;;) {
        auto p = in.poll(std::chrono::milliseconds(60000));
        if (p.status == termkit::InputReader::Status::Timeout) continue;
        if (p.status != termkit::InputReader::Status::Event) return std::nullopt;
        auto* key = std::get_if<termkit::KeyEvent>(&p.event);
        if (!key) continue;  // pastes are skipped
        if (key->code == termkit::KeyCode::Char && key->ctrl() && key->ch == 'c') return std::nullopt;
        if (key->code == termkit::KeyCode::Enter) return U'\n';
        if (key->code == termkit::KeyCode::Char) return key->ch;
        return U' ';
    }
}

// How often the waiting client looks whether its server still runs.
constexpr std::chrono::milliseconds kServerLook{150};

struct Client {
    Client(ClientLink& l, std::string_view project) : link(l), drafts(DraftStore::path_for(project)) {}
    ClientLink& link;
    // The unsent line and its images on disk, for the next window.
    DraftStore drafts;
    lm::Output out{1};
    lm::TerminalInput in{0};
    std::deque<SubmissionRecord> records;
    // An answer that did not reach the server (it went away, or the send
    // failed) and its images: kept for the next prompt.
    std::string draft;
    std::vector<ImageAttachment> images;

    // `kept`: the line editor has kept what was typed already.
    [[noreturn]] void quit(bool kept = false) {
        if (!kept) keep_draft(draft);
        copilot_cli::quit(out, link);
    }

    void keep_draft(const std::string& text) { drafts.save(Draft{text, images}); }

    // A window that starts with the line and images kept from before.
    void restore_draft() {
        auto kept = drafts.load();
        if (!kept) return;
        draft = std::move(kept->text);
        images = std::move(kept->images);
        out.raw("  ");
        out.styled(kDraftRestoredNotice, lm::fg(lm::Color::Yellow));
        out.raw("\n");
        out.flush();
    }

    enum class ExchangeEnd { Unread, Next, TerminalGone };

    // The server has ended: nothing more will arrive, and no later server
    // finds this client. The dialogue stays on the screen until the user
    // ends the client.
    [[noreturn]] void server_ended() {
        // The port file is gone already, and its name may be a later
        // server's: a signal from now on removes nothing (the link
        // withdrew it).
        out.raw("\n  ");
        out.styled("○", lm::bold(lm::Color::Red));
        out.raw(" ");
        out.styled("服务已退出 · 按 Enter 退出", lm::fg(lm::Color::Red));
        out.raw("\n");
        out.flush();
        if (auto raw = lm::RawSession::begin(out, in.fd(), false)) {
            for (;;) {
                auto p = in.poll(std::chrono::milliseconds(60000));
                if (p.status == termkit::InputReader::Status::Timeout) continue;
                if (p.status != termkit::InputReader::Status::Event) break;
                auto* key = std::get_if<termkit::KeyEvent>(&p.event);
                if (!key) continue;
                if (key->code == termkit::KeyCode::Enter) break;
                if (key->code == termkit::KeyCode::Char && key->ctrl() && (key->ch == 'c' || key->ch == 'd')) break;
            }
            (*raw)->restore();
        }
        quit();
    }

    // The next connection of this user's. While none comes the terminal is
    // in raw mode, so that keys typed meanwhile are neither echoed nor left
    // over for the next answer unseen: Ctrl+C ends the client as /quit
    // does, any other key is dropped. Without a terminal (`keys` false) a
    // plain wait for the connection. The server's end is looked for
    // between waits. A terminal that can no longer be read fills
    // `terminal_gone`.
    Result<std::optional<SocketHandle>> accept_while_waiting(bool keys, std::string& terminal_gone) {
        if (!keys) {
            for (;;) {
                if (!link.serving()) server_ended();
                auto accepted = link.next_connection(kServerLook);
                if (!accepted || *accepted) return accepted;
            }
        }
        auto raw = lm::RawSession::begin(out, in.fd(), true);
        if (!raw) {
            terminal_gone = raw.error();
            return std::optional<SocketHandle>();
        }
        using Status = termkit::InputReader::Status;
        for (;;) {
            if (!link.serving()) {
                (*raw)->restore();
                server_ended();
            }
            auto accepted = link.next_connection(std::chrono::milliseconds(0));
            if (!accepted) return accepted;
            const bool arrived = accepted->has_value();
            // Waiting: one key (or the pause) at a time. A connection: every
            // key read so far is dropped before the summary shows.
            for (;;) {
                auto p = in.poll(arrived ? std::chrono::milliseconds(0) : kWaitingLook);
                if (p.status == Status::Timeout) break;
                if (p.status != Status::Event) {
                    if (arrived) break;  // the exchange finds the terminal gone
                    terminal_gone = p.error.empty() ? "end of input" : p.error;
                    return std::optional<SocketHandle>();
                }
                auto* key = std::get_if<termkit::KeyEvent>(&p.event);
                if (key && key->code == termkit::KeyCode::Char && key->ctrl() && key->ch == 'c') {
                    (*raw)->restore();
                    quit();
                }
                if (!arrived) break;
            }
            if (arrived) return accepted;
        }
    }

    void end_without_terminal(const std::string& error) {
        link.close();
        eprintln("❌ 终端输入不可用: " + error);
    }

    void print_exchange_screen(const std::string& summary) {
        const size_t tw = lm::terminal_width();
        out.raw("\n");
        lm::print_rule(out, tw);
        out.raw("\n  ");
        out.styled("▌", lm::fg(lm::Color::Cyan));
        out.raw(" ");
        out.styled("AI 摘要 #" + std::to_string(records.size() + 1), lm::bold(lm::Color::Cyan));
        out.raw("\n\n");
        lm::print_summary_markdown(out, tw, summary);
        out.raw("\n");
        lm::print_hint_rule(out, tw, "Enter 提交 · /help");
        out.raw("\n");
        out.flush();
    }

    void list_images(const std::vector<ImageAttachment>& images) {
        if (images.empty()) {
            out.raw("  (无已附加图片)\n");
            return;
        }
        for (size_t i = 0; i < images.size(); ++i)
            out.text("  " + std::to_string(i + 1) + ". " + images[i].name + " (" + std::to_string(images[i].size) +
                     " bytes)\n");
    }

    // Ends the exchange, except for an answer too large for the server to
    // take: then the line is edited again, the images kept.
    bool send_step(SocketHandle fd, const PeerWatch& watch, const std::string& summary, std::string answer) {
        if (!watch.connected->load()) {
            // Kept for the next summary; when the agent stopped waiting,
            // the user is told so.
            draft = std::move(answer);
            out.raw("\n  ");
            out.styled("⚠", lm::bold(lm::Color::Yellow));
            out.raw(" ");
            out.styled(watch.withdrawn->load() ? kAgentLeftNotice : std::string_view("AI 连接已断开（正在重新连接...）"),
                       lm::fg(lm::Color::Yellow));
            out.raw("\n");
            return true;
        }
        CliFeedbackResult result{answer, std::move(images)};
        images.clear();
        const EncodedAnswer encoded = encode_answer(result);
        images = std::move(result.images);
        if (encoded.status == EncodedAnswer::Status::TooLarge) {
            draft = std::move(answer);
            out.text("  " + answer_too_large_text(encoded.body.size()) + "\n");
            out.flush();
            return false;
        }
        bool sent = false;
        if (encoded.status == EncodedAnswer::Status::Ready) {
            lm::print_rule(out, lm::terminal_width());
            out.flush();
            sent = static_cast<bool>(write_frame(fd, encoded.body));
        }
        if (!sent) {
            draft = std::move(answer);
            out.raw("\n  ");
            out.styled("✗", lm::bold(lm::Color::Red));
            out.raw(" ");
            out.styled("发送失败（连接已断开）", lm::fg(lm::Color::Red));
            out.raw("\n");
            return true;
        }
        images.clear();
        drafts.remove();
        if (records.size() >= kMaxRecords) records.pop_front();
        records.push_back(SubmissionRecord{summary, std::move(answer), format_local_time(std::time(nullptr), "%m-%d %H:%M")});
        out.raw("\n  ");
        out.styled("✓", lm::bold(lm::Color::Green));
        out.raw(" ");
        out.styled("反馈已提交 · 共 " + std::to_string(records.size()) + " 条记录", lm::fg(lm::Color::DarkGray));
        out.raw("\n");
        return true;
    }

    ExchangeEnd exchange(SocketHandle fd, std::string& gone_error) {
        platform::set_receive_timeout(fd, std::chrono::seconds(60));
        platform::set_send_timeout(fd, std::chrono::seconds(10));
        auto summary = read_summary(fd);
        if (!summary) return ExchangeEnd::Unread;
        print_exchange_screen(*summary);

        // Without a watcher the flag stays true: a gone server shows when
        // the answer cannot be written.
        auto watched = watch_connection(fd);
        const PeerWatch watch = watched ? *watched : PeerWatch{};
        const PeerFlag& connected = watch.connected;
        if (!draft.empty() || !images.empty()) {
            out.raw("  ");
            out.styled(kDraftKeptNotice, lm::fg(lm::Color::Yellow));
            out.raw("\n");
        }
        for (;;) {
            lm::EditedLine line = lm::edit_line(out, in, connected.get(), std::exchange(draft, {}),
                                                [this](const std::string& text) { keep_draft(text); });
            using K = lm::EditedLine::Kind;
            switch (line.kind) {
            case K::Quit: quit(true);
            case K::TerminalGone: gone_error = line.error; return ExchangeEnd::TerminalGone;
            case K::Disconnected:
                if (send_step(fd, watch, *summary, std::move(line.text))) return ExchangeEnd::Next;
                continue;
            case K::SendNow:
                // Ctrl+D sends the line as it stands, an empty one too.
                if (send_step(fd, watch, *summary, std::move(line.text))) return ExchangeEnd::Next;
                continue;
            case K::Line: break;
            }
            const std::string_view t = utf8::trim(line.text);
            const size_t tw = lm::terminal_width();
            if (t.empty()) {
                if (images.empty()) continue;
            } else if (ascii_iequals(t, "/his") || (t.size() > 5 && t.substr(0, 5) == "/his ")) {
                auto raw = lm::RawSession::begin(out, in.fd(), false);
                const bool raw_on = static_cast<bool>(raw);
                lm::show_history_pager(out, lm::terminal_width, records, t,
                                       [&] { return read_pager_key(in, raw_on); });
                if (raw) (*raw)->restore();
                continue;
            } else if (ascii_iequals(t, "/help")) {
                lm::print_legacy_help(out, tw);
                out.flush();
                continue;
            } else if (ascii_iequals(t, "/quit") || ascii_iequals(t, "/exit")) {
                quit();
            } else if (ascii_iequals(t, "/images")) {
                list_images(images);
                out.flush();
                continue;
            } else if (t.substr(0, 7) == "@image:") {
                auto image = load_image_attachment(utf8::trim(t.substr(7)));
                if (image) {
                    out.text("  ✅ 已附加图片: " + image->name + " (" + std::to_string(image->size) + " bytes)\n");
                    images.push_back(std::move(*image));
                } else {
                    out.text("  ❌ 图片处理失败: " + image.error() + "\n");
                }
                out.flush();
                continue;
            }
            if (send_step(fd, watch, *summary, std::move(line.text))) return ExchangeEnd::Next;
        }
    }

    void run() {
        // Keys are read while waiting when there is a terminal to read them
        // from.
        const bool keys = static_cast<bool>(lm::RawSession::begin(out, in.fd(), false));
        for (;;) {
            std::string terminal_gone;
            // Only this user's connections come through.
            auto accepted = accept_while_waiting(keys, terminal_gone);
            if (!terminal_gone.empty()) {
                end_without_terminal(terminal_gone);
                return;
            }
            if (!accepted) {
                eprintln("TCP accept 失败: " + accepted.error());
                link.close();
                return;
            }
            if (!*accepted) continue;
            const SocketHandle fd = **accepted;
            std::string gone;
            ExchangeEnd end = exchange(fd, gone);
            if (end == ExchangeEnd::TerminalGone) {
                end_connection(fd);
                end_without_terminal(gone);
                return;
            }
            // A frame that could not be read ends silently.
            if (end == ExchangeEnd::Next) print_waiting_prompt(out);
            end_connection(fd);
        }
    }
};

}  // namespace

void run_legacy_feedback_loop(const std::string& session_id, const std::string& project_name) {
    auto opened = ClientLink::open(session_id);
    if (!opened) {
        eprintln(opened.error());
        return;
    }
    ClientLink& link = *opened;
    lm::install_close_handlers();
    Client c(link, project_name);
    lm::print_banner(c.out, project_name);
    lm::print_rule(c.out, lm::terminal_width());
    c.out.raw("  ");
    c.out.styled("●", lm::fg(lm::Color::Green));
    c.out.raw(" 持久模式  ");
    c.out.styled("│", lm::fg(lm::Color::DarkGray));
    c.out.raw(" 端口 ");
    c.out.styled(std::to_string(link.port()), lm::fg(lm::Color::DarkGray));
    c.out.raw("\n");
    c.restore_draft();
    if (link.serving()) print_waiting_prompt(c.out);
    c.run();
}

}  // namespace tovik::copilot_cli
