#include "copilot_cli/client/tui/app.h"

#include <gtest/gtest.h>

#include "termkit/test_keys.h"

namespace tovik::copilot_cli {
namespace {

using termkit::KeyCode;
using termkit::KeyEvent;

using termkit::testing::ch;
using termkit::testing::fkey;
using termkit::testing::key;

// An open exchange whose image loaders are stand-ins.
TuiApp exchange_app() {
    TuiApp app = new_tui_app("proj", 4242, InputHistory{});
    app.capture_clipboard = [n = 0]() mutable -> Result<ImageAttachment> {
        return ImageAttachment{"screenshot_" + std::to_string(++n) + ".png", "iVBO", "image/png", 3};
    };
    app.load_image = [](std::string_view p) -> Result<ImageAttachment> {
        if (p != "pic.jpg") return make_error("文件不存在: " + std::string(p));
        return ImageAttachment{"pic.jpg", "AAAA", "image/jpeg", 3};
    };
    begin_exchange(app, "summary", std::make_shared<std::atomic<bool>>(true));
    return app;
}

TuiAction type_and_enter(TuiApp& app, const std::string& text) {
    app.input = termkit::TextArea();
    app.input.insert_text(text);
    return handle_tui_event(app, key(KeyCode::Enter));
}

TEST(TuiApp, InputCommands) {
    using K = TuiAction::Kind;
    struct C {
        std::string typed;
        K kind;
        TuiView view;
        std::string status;  // "" for none
        bool input_reset;
    } cases[] = {
        {"/his", K::None, TuiView::History, "", true},
        {"  /HIS \n", K::None, TuiView::History, "", true},
        {"/his 2", K::None, TuiView::History, "", true},
        {"/HIS 2", K::Submit, TuiView::Input, "", false},
        {"/help", K::None, TuiView::Help, "", true},
        {" /HELP ", K::None, TuiView::Help, "", true},
        {"/help me", K::Submit, TuiView::Input, "", false},
        {"/quit", K::Quit, TuiView::Input, "", true},
        {"/Exit", K::Quit, TuiView::Input, "", true},
        {"/ss", K::None, TuiView::Input, "✅ 已从剪贴板附加: screenshot_1.png (3 bytes)", true},
        {"/PASTE", K::None, TuiView::Input, "✅ 已从剪贴板附加: screenshot_1.png (3 bytes)", true},
        {"/screenshot", K::None, TuiView::Input, "✅ 已从剪贴板附加: screenshot_1.png (3 bytes)", true},
        {"/images", K::None, TuiView::Input, "无已附加图片", true},
        {"@image: pic.jpg ", K::None, TuiView::Input, "✅ 已附加: pic.jpg (3 bytes)", true},
        {"@image:", K::None, TuiView::Input, "❌ 文件不存在: ", true},
        {"@image:my pic.png", K::None, TuiView::Input, "❌ 文件不存在: my pic.png", true},
        {"@Image:x", K::Submit, TuiView::Input, "", false},
        {"/his\n2", K::Submit, TuiView::Input, "", false},
        {"  ", K::None, TuiView::Input, "", false},
        {"answer", K::Submit, TuiView::Input, "", false},
    };
    for (const auto& c : cases) {
        TuiApp app = exchange_app();
        TuiAction a = type_and_enter(app, c.typed);
        EXPECT_EQ(a.kind, c.kind) << c.typed;
        EXPECT_EQ(app.view, c.view) << c.typed;
        EXPECT_EQ(app.status_message.value_or(""), c.status) << c.typed;
        EXPECT_EQ(app.input.text().empty(), c.input_reset || c.typed.empty()) << c.typed;
        if (a.kind == K::Submit) {
            EXPECT_EQ(a.feedback, c.typed) << "the answer is sent untrimmed";
        }
    }
}

TEST(TuiApp, SubmitCarriesImagesAndRecordsHistory) {
    TuiApp app = exchange_app();
    // Nothing typed and nothing attached: Enter does nothing.
    EXPECT_EQ(handle_tui_event(app, key(KeyCode::Enter)).kind, TuiAction::Kind::None);
    handle_tui_event(app, fkey(2));
    handle_tui_event(app, ch('v', termkit::kCtrl));
    handle_tui_event(app, termkit::PasteEvent{" \r\n "});  // a blank paste attaches too
    EXPECT_EQ(app.attachments.size(), 3u);
    TuiAction a = handle_tui_event(app, key(KeyCode::Enter));
    ASSERT_EQ(a.kind, TuiAction::Kind::Submit);
    EXPECT_EQ(a.feedback, "");
    EXPECT_EQ(a.images.size(), 3u);
    EXPECT_TRUE(app.attachments.empty());
    EXPECT_TRUE(app.history.entries.empty());  // an empty answer is not recorded

    TuiApp b = exchange_app();
    b.input.insert_text("  keep me  ");
    TuiAction s = handle_tui_event(b, key(KeyCode::Enter));
    EXPECT_EQ(s.feedback, "  keep me  ");
    EXPECT_EQ(b.history.entries, std::vector<std::string>{"keep me"});
    EXPECT_EQ(b.input.text(), "  keep me  ");  // stays until the next summary
}

TEST(TuiApp, AnUnsentDraftSurvivesTheNextSummary) {
    TuiApp app = exchange_app();
    handle_tui_event(app, fkey(2));
    app.input.insert_text("half");
    // The link dropped: the summary comes again.
    EXPECT_EQ(handle_tui_event(app, DisconnectedEvent{}).kind, TuiAction::Kind::Disconnected);
    begin_exchange(app, "again", std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(app.input.text(), "half");
    EXPECT_EQ(app.attachments.size(), 1u);
    EXPECT_EQ(app.status_message.value_or(""), kDraftKeptNotice);
    // Sent: the next summary starts empty, without the notice.
    TuiAction a = handle_tui_event(app, key(KeyCode::Enter));
    ASSERT_EQ(a.kind, TuiAction::Kind::Submit);
    record_submission(app, app.summary, a.feedback);
    begin_exchange(app, "third", std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(app.input.text(), "");
    EXPECT_TRUE(app.attachments.empty());
    EXPECT_FALSE(app.status_message.has_value());
    // Only blanks typed: nothing to keep.
    app.input.insert_text("  ");
    begin_exchange(app, "fourth", std::make_shared<std::atomic<bool>>(true));
    EXPECT_EQ(app.input.text(), "");
}

TEST(TuiApp, KeysOfTheInputView) {
    TuiApp app = exchange_app();
    handle_tui_event(app, ch('a'));
    handle_tui_event(app, key(KeyCode::Enter, termkit::kAlt));
    handle_tui_event(app, ch('b'));
    EXPECT_EQ(app.input.text(), "a\nb");
    // Two lines: Up moves the cursor instead of recalling.
    app.history.entries = {"old"};
    handle_tui_event(app, key(KeyCode::Up));
    EXPECT_EQ(app.input.text(), "a\nb");
    EXPECT_EQ(app.input.cursor_row(), 0u);
    // Esc empties a typed input, Ctrl+Z brings it back; spaces alone stay.
    handle_tui_event(app, key(KeyCode::Esc));
    EXPECT_EQ(app.input.text(), "");
    handle_tui_event(app, ch('z', termkit::kCtrl));
    EXPECT_EQ(app.input.text(), "a\nb");
    handle_tui_event(app, key(KeyCode::Esc));
    EXPECT_EQ(app.input.text(), "");
    app.input.insert_text("   ");
    handle_tui_event(app, key(KeyCode::Esc));
    EXPECT_EQ(app.input.text(), "   ");
    // One line: Up recalls.
    handle_tui_event(app, key(KeyCode::Up));
    EXPECT_EQ(app.input.text(), "old");
    handle_tui_event(app, key(KeyCode::Down));
    EXPECT_EQ(app.input.text(), "   ");
    // Pastes: CR LF and CR become LF; the text goes in whole.
    reset_input(app);
    handle_tui_event(app, termkit::PasteEvent{"x\r\ny\rz"});
    EXPECT_EQ(app.input.text(), "x\ny\nz");
    // A panel of 3 rows over a summary 20 rows longer: the page keys move
    // by 2 rows (the height less one), stopping at the ends; Ctrl+Home and
    // Ctrl+End (and Home/End while the box is empty) go to the ends.
    app.summary_height = 3;
    app.summary_scroll_max = 20;
    handle_tui_event(app, key(KeyCode::PageUp));
    EXPECT_EQ(app.summary_scroll, 0);
    handle_tui_event(app, key(KeyCode::PageDown));
    EXPECT_EQ(app.summary_scroll, 2);
    handle_tui_event(app, key(KeyCode::WheelDown));
    EXPECT_EQ(app.summary_scroll, 5);
    handle_tui_event(app, key(KeyCode::End, termkit::kCtrl));
    EXPECT_EQ(app.summary_scroll, 20);
    handle_tui_event(app, key(KeyCode::PageDown));
    EXPECT_EQ(app.summary_scroll, 20);
    handle_tui_event(app, key(KeyCode::Home, termkit::kCtrl));
    EXPECT_EQ(app.summary_scroll, 0);
    EXPECT_EQ(app.input.text(), "x\ny\nz");  // the box kept its text and
    handle_tui_event(app, key(KeyCode::Home));  // plain Home is the box's
    EXPECT_EQ(app.input.cursor_col(), 0u);
    EXPECT_EQ(app.summary_scroll, 0);
    reset_input(app);
    handle_tui_event(app, key(KeyCode::End));
    EXPECT_EQ(app.summary_scroll, 20);
    // F1 opens the help; q (any modifiers) and Esc close it.
    handle_tui_event(app, fkey(1));
    EXPECT_EQ(app.view, TuiView::Help);
    handle_tui_event(app, ch('q', termkit::kAlt));
    EXPECT_EQ(app.view, TuiView::Input);
    EXPECT_EQ(handle_tui_event(app, ch('c', termkit::kCtrl)).kind, TuiAction::Kind::Quit);
}

// Alt keys against a typed draft: the readline ones edit it, the rest
// leave it as it was; none empties the box.
TEST(TuiApp, AltKeysNeverClearTheDraft) {
    const std::string draft = "line one\nfix the parser";
    struct C {
        char32_t key;
        std::string text;
    } cases[] = {
        {'d', "line one\nfix the parser"},  // at the end of the text: nothing after
        {'u', "line one\nfix the parser"},
        {'.', "line one\nfix the parser"},
        {'p', "line one\nfix the parser"},
        {'q', "line one\nfix the parser"},
        {' ', "line one\nfix the parser"},
        {U'中', "line one\nfix the parser"},
    };
    for (const C& c : cases) {
        TuiApp app = exchange_app();
        app.input.insert_text(draft);
        EXPECT_EQ(handle_tui_event(app, ch(c.key, termkit::kAlt)).kind, TuiAction::Kind::None);
        EXPECT_EQ(app.input.text(), c.text) << uint32_t(c.key);
    }
    TuiApp app = exchange_app();
    app.input.insert_text(draft);
    handle_tui_event(app, ch('b', termkit::kAlt));
    handle_tui_event(app, ch('b', termkit::kAlt));
    handle_tui_event(app, ch('u', termkit::kAlt));
    EXPECT_EQ(app.input.text(), "line one\nfix THE parser");
    handle_tui_event(app, ch('d', termkit::kAlt));
    EXPECT_EQ(app.input.text(), "line one\nfix THE");
}

// Up and Down move by screen row inside a wrapped line and recall history
// only from the first or last row; leaving the walk gives the draft back.
TEST(TuiApp, UpAndDownByScreenRow) {
    TuiApp app = exchange_app();
    app.box_width = 10;
    app.history.entries = {"older", "newest"};
    const std::string draft(25, 'x');  // three rows of 10, 10 and 5
    app.input.insert_text(draft);
    EXPECT_EQ(app.input.cursor_col(), 25u);
    handle_tui_event(app, key(KeyCode::Up));
    EXPECT_EQ(app.input.cursor_col(), 15u);
    handle_tui_event(app, key(KeyCode::Up));
    EXPECT_EQ(app.input.cursor_col(), 5u);
    EXPECT_EQ(app.input.text(), draft);
    handle_tui_event(app, key(KeyCode::Up));  // the first row: history
    EXPECT_EQ(app.input.text(), "newest");
    handle_tui_event(app, ch('!'));  // changed while shown
    handle_tui_event(app, key(KeyCode::Up));
    EXPECT_EQ(app.input.text(), "older");
    handle_tui_event(app, key(KeyCode::Down));
    EXPECT_EQ(app.input.text(), "newest!");
    handle_tui_event(app, key(KeyCode::Down));  // changed: it stays
    EXPECT_EQ(app.input.text(), "newest!");
    handle_tui_event(app, key(KeyCode::Esc));
    handle_tui_event(app, key(KeyCode::Down));  // cleared: the draft as it was
    EXPECT_EQ(app.input.text(), draft);
    handle_tui_event(app, key(KeyCode::Down));  // last row, no walk: nothing
    EXPECT_EQ(app.input.text(), draft);
}

// After the exchange ends (a deadline, a dropped link), a draft keeps its
// box: keys go into it, q is a letter, Enter sends nothing; Ctrl+X takes
// an attachment off.
TEST(TuiApp, ADraftOutlivesItsExchange) {
    TuiApp app = exchange_app();
    app.input.insert_text("quite");
    handle_tui_event(app, termkit::PasteEvent{""});  // the clipboard's picture
    ASSERT_EQ(app.attachments.size(), 1u);
    end_exchange(app);
    EXPECT_EQ(handle_tui_event(app, ch('q')).kind, TuiAction::Kind::None);
    EXPECT_EQ(app.input.text(), "quiteq");
    EXPECT_EQ(handle_tui_event(app, key(KeyCode::Enter)).kind, TuiAction::Kind::None);
    EXPECT_EQ(app.status_message.value_or(""), kNoExchangeNotice);
    EXPECT_EQ(app.attachments.size(), 1u);
    handle_tui_event(app, ch('x', termkit::kCtrl));
    EXPECT_TRUE(app.attachments.empty());
    EXPECT_EQ(app.status_message.value_or(""), "🗑 已移除图片: screenshot_1.png");
    // Help and back: to the box, still waiting.
    handle_tui_event(app, fkey(1));
    handle_tui_event(app, key(KeyCode::Esc));
    EXPECT_EQ(app.view, TuiView::Waiting);
    EXPECT_EQ(app.input.text(), "quiteq");
    EXPECT_EQ(handle_tui_event(app, ch('c', termkit::kCtrl)).kind, TuiAction::Kind::Quit);
    // Esc clears it (the box goes with it); Ctrl+Z brings both back.
    handle_tui_event(app, key(KeyCode::Esc));
    EXPECT_FALSE(has_draft(app));
    handle_tui_event(app, ch('z', termkit::kCtrl));
    EXPECT_EQ(app.input.text(), "quiteq");
    // Without a draft q quits as before.
    reset_input(app);
    EXPECT_EQ(handle_tui_event(app, ch('q')).kind, TuiAction::Kind::Quit);
}

// /quit on the last line keeps the lines above it as the draft.
TEST(TuiApp, QuitBelowADraftKeepsIt) {
    TuiApp app = exchange_app();
    EXPECT_EQ(type_and_enter(app, "two lines\nof draft\n /QUIT ").kind, TuiAction::Kind::Quit);
    EXPECT_EQ(app.input.text(), "two lines\nof draft");
    EXPECT_EQ(current_draft(app).text, "two lines\nof draft");
}

TEST(TuiApp, OtherViews) {
    TuiApp app = new_tui_app("p", 1, InputHistory{});
    // Waiting: only q and Ctrl+C act; F1 stays inert.
    EXPECT_EQ(handle_tui_event(app, fkey(1)).kind, TuiAction::Kind::None);
    EXPECT_EQ(app.view, TuiView::Waiting);
    EXPECT_EQ(handle_tui_event(app, ch('Q')).kind, TuiAction::Kind::None);
    EXPECT_EQ(handle_tui_event(app, ch('q')).kind, TuiAction::Kind::Quit);
    handle_tui_event(app, termkit::PasteEvent{""});  // dropped outside the input view
    EXPECT_TRUE(app.attachments.empty());

    // History over 7 records: opens at page 3; Left stops at 1, Right at 3.
    TuiApp h = exchange_app();
    for (int i = 0; i < 7; ++i) record_submission(h, "s", "f" + std::to_string(i));
    type_and_enter(h, "/his");
    EXPECT_EQ(h.history_page, 3u);
    for (int i = 0; i < 4; ++i) handle_tui_event(h, key(KeyCode::Left));
    EXPECT_EQ(h.history_page, 1u);
    for (int i = 0; i < 4; ++i) handle_tui_event(h, ch('n'));
    EXPECT_EQ(h.history_page, 3u);
    handle_tui_event(h, termkit::PasteEvent{""});
    EXPECT_TRUE(h.attachments.empty());
    handle_tui_event(h, key(KeyCode::Esc));
    EXPECT_EQ(h.view, TuiView::Input);

    // Records keep the newest 200.
    for (int i = 7; i < 201; ++i) record_submission(h, "s", "f" + std::to_string(i));
    EXPECT_EQ(h.records.size(), 200u);
    EXPECT_EQ(h.records.front().feedback, "f1");

    // A status message lives more than 3 s, gone at the first Tick after.
    set_status_message(h, "x");
    handle_tui_event(h, TickEvent{});
    EXPECT_TRUE(h.status_message.has_value());
    h.status_since -= std::chrono::milliseconds(3001);
    handle_tui_event(h, TickEvent{});
    EXPECT_FALSE(h.status_message.has_value());
    EXPECT_EQ(handle_tui_event(h, DisconnectedEvent{}).kind, TuiAction::Kind::Disconnected);
}

}  // namespace
}  // namespace tovik::copilot_cli
