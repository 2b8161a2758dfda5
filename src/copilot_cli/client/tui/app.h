// The state of the full-screen terminal client and what the user's keys
// do to it. The loop (cli_feedback.cpp) owns the link; the screens
// (tui_screens.h) draw this state.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "copilot_cli/client/draft_store.h"
#include "copilot_cli/client/input_history.h"
#include "termkit/keys.h"
#include "termkit/textarea.h"
#include "termkit/widgets.h"
#include "copilot_cli/types.h"
#include "base/result.h"

namespace tovik::copilot_cli {

enum class TuiView { Waiting, Input, Help, History };

// One answer that went out on the link; kept in memory only.
struct SubmissionRecord {
    std::string summary;
    std::string feedback;
    std::string time;  // local "%m-%d %H:%M"
};

inline constexpr size_t kMaxRecords = 200;
inline constexpr size_t kRecordsPerPage = 3;

using PeerFlag = std::shared_ptr<std::atomic<bool>>;

// The summary's styled lines, made once per summary, and the rows they
// wrap to at the panel's width.
struct SummaryCache {
    uint64_t count = UINT64_MAX;
    size_t size = 0;
    std::vector<termkit::Line> lines;
    uint16_t wrap_width = 0;
    uint32_t wrapped_rows = 0;
};

struct TuiApp {
    termkit::TextArea input;
    TuiView view = TuiView::Waiting;
    uint64_t history_page = 1;
    std::string summary;
    std::vector<ImageAttachment> attachments;
    std::deque<SubmissionRecord> records;
    std::string project_name;
    InputHistory history;
    std::optional<std::string> status_message;
    std::chrono::steady_clock::time_point status_since{};
    PeerFlag peer_connected = std::make_shared<std::atomic<bool>>(true);
    uint64_t summary_count = 0;
    uint64_t tick = 0;
    uint16_t port = 0;
    uint16_t summary_scroll = 0;
    // Rows of the help popup scrolled away (when it does not fit whole),
    // and the most that can be, as the last drawing found.
    uint16_t help_scroll = 0;
    mutable uint16_t help_scroll_max = 0;
    // The server this client served has ended: nothing more will arrive.
    bool server_gone = false;
    // An exchange is open: an answer can be sent.
    bool answering = false;
    // The summary panel's rows and the most it can scroll, and the input
    // box's width inside its border, as the last drawing found.
    mutable uint16_t summary_height = 0;
    mutable uint16_t summary_scroll_max = 0;
    mutable uint16_t box_width = 0;
    // The unsent answer on disk, and what its last save saw.
    DraftStore drafts{std::nullopt};
    uint64_t box_generation = 0;  // counts fresh boxes (reset_input)

    // What attaches an image: the clipboard, and a file the user names.
    std::function<Result<ImageAttachment>()> capture_clipboard;
    std::function<Result<ImageAttachment>(std::string_view)> load_image;

    mutable SummaryCache summary_cache;
};

struct TickEvent {};
struct DisconnectedEvent {};
// The terminal itself is gone (end of input): the client ends.
struct TerminalGoneEvent {};
using TuiEvent = std::variant<termkit::KeyEvent, termkit::PasteEvent, DisconnectedEvent, TickEvent, TerminalGoneEvent>;

struct TuiAction {
    enum class Kind { None, Quit, Disconnected, Submit };
    Kind kind = Kind::None;
    std::string feedback;                 // Submit: the answer text, untrimmed
    std::vector<ImageAttachment> images;  // Submit: the attachments, moved out
};

// A fresh state: the clipboard and file loaders are the real ones.
TuiApp new_tui_app(std::string project_name, uint16_t port, InputHistory history);

// The only place that changes the state in answer to the user.
TuiAction handle_tui_event(TuiApp& app, const TuiEvent& event);

// The input box's small operations.
void reset_input(TuiApp& app);
bool input_is_blank(const TuiApp& app);
void set_status_message(TuiApp& app, std::string text);

// Text or pictures wait in the box: the box stays on the screen, keys go
// into it, and nothing but /quit or Ctrl+C leaves.
bool has_draft(const TuiApp& app);

// The draft store's side: the box's content as a draft; the kept draft put
// into the box at the start (with its notice); the draft written now (at
// a way out) or when its save is due (on a tick).
Draft current_draft(const TuiApp& app);
void restore_draft(TuiApp& app);
void save_draft_now(TuiApp& app);
void save_draft_if_due(TuiApp& app);

// The exchange is over (answered, or its connection gone): the view waits.
void end_exchange(TuiApp& app);

// The notice shown when Enter comes with no summary to answer.
inline constexpr std::string_view kNoExchangeNotice = "⏳ 尚无待回复的摘要，输入已保留";

// The notice shown when a summary arrives while an unsent answer (text or
// images) is in the input box: it stays there.
inline constexpr std::string_view kDraftKeptNotice = "📨 新的摘要已到达，未发送的输入已保留";

// The notice shown when the agent no longer waits for the open summary's
// answer: what was typed stays for the next summary.
inline constexpr std::string_view kAgentLeftNotice = "AI 已不再等待此回复，输入已保留";

// A new exchange has begun with this summary. What the user typed or
// attached and did not send stays, with the notice above.
void begin_exchange(TuiApp& app, std::string summary, PeerFlag flag);

// An answer went out: remembered for the history pages (the newest 200);
// the input box is emptied for the next summary and the draft's file goes.
void record_submission(TuiApp& app, std::string summary, std::string feedback);

// Pages of records: ceiling(len / 3), at least 1.
uint64_t history_page_count(const TuiApp& app);

}  // namespace tovik::copilot_cli
