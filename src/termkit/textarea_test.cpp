#include "termkit/textarea.h"

#include <gtest/gtest.h>

#include "termkit/test_keys.h"

namespace tovik::termkit {
namespace {

using testing::ch;
using testing::key;

TEST(TextArea, EditingAcrossLines) {
    TextArea t;
    t.insert_text("第一行\nsecond");
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"第一行", "second"}));
    EXPECT_EQ(t.cursor_row(), 1u);
    EXPECT_EQ(t.cursor_col(), 6u);
    t.input(key(KeyCode::Up));
    EXPECT_EQ(t.cursor_col(), 3u);  // clamped to the shorter line, in characters
    t.input(ch('!'));
    EXPECT_EQ(t.text(), "第一行!\nsecond");
    t.input(key(KeyCode::Home));
    t.input(key(KeyCode::Backspace));  // nothing before the first line
    t.input(key(KeyCode::Down));
    t.input(key(KeyCode::Home));
    t.input(key(KeyCode::Backspace));  // joins the lines
    EXPECT_EQ(t.text(), "第一行!second");
    EXPECT_EQ(t.cursor_col(), 4u);
    t.input(key(KeyCode::Delete));
    EXPECT_EQ(t.text(), "第一行!econd");
    t.input(ch('w', kCtrl));  // the word before the cursor
    EXPECT_EQ(t.text(), "econd");
    t.input(key(KeyCode::End));
    t.input(key(KeyCode::Tab));
    EXPECT_EQ(t.text(), "econd   ");  // to the next stop of four
}

TEST(TextArea, UndoAndRedo) {
    TextArea t;
    t.input(ch('a'));
    t.input(ch('b'));
    t.insert_text("\nc");
    EXPECT_TRUE(t.input(ch('z', kCtrl)));
    EXPECT_EQ(t.text(), "ab");
    EXPECT_EQ(t.cursor_col(), 2u);
    t.input(ch('z', kCtrl));
    EXPECT_EQ(t.text(), "a");
    EXPECT_TRUE(t.input(ch('y', kCtrl)));
    EXPECT_EQ(t.text(), "ab");
    t.input(ch('x'));  // a new edit drops what could be redone
    EXPECT_FALSE(t.redo());
    EXPECT_EQ(t.text(), "abx");
    while (t.undo()) {
    }
    EXPECT_EQ(t.text(), "");
    EXPECT_EQ(t.lines().size(), 1u);
}

// Alt keys on "one two three" with the cursor after "one": what each leaves.
TEST(TextArea, AltKeys) {
    struct Case {
        char32_t key;
        bool meaning;
        const char* text;
        size_t col;
    };
    const Case cases[] = {
        {'d', true, "one three", 3},
        {'u', true, "one TWO three", 7},
        {'c', true, "one Two three", 7},
        {'f', true, "one two three", 4},
        {'b', true, "one two three", 0},
        {'<', true, "one two three", 0},
        {'.', false, "one two three", 3},
        {'p', false, "one two three", 3},
        {'x', false, "one two three", 3},
        {' ', false, "one two three", 3},
    };
    for (const Case& c : cases) {
        TextArea t;
        t.insert_text("one two three");
        t.move_home();
        for (int i = 0; i < 3; ++i) t.move_right();
        EXPECT_EQ(t.input(ch(c.key, kAlt)), c.meaning) << char(c.key);
        EXPECT_EQ(t.text(), c.text) << char(c.key);
        EXPECT_EQ(t.cursor_col(), c.col) << char(c.key);
        if (c.meaning && t.text() != "one two three") {
            t.undo();
            EXPECT_EQ(t.text(), "one two three") << char(c.key);
        }
    }
    TextArea up;
    up.insert_text("MIXED Case");
    up.move_home();
    up.input(ch('l', kAlt));
    EXPECT_EQ(up.text(), "mixed Case");
}

// Each step keeps only the lines it touched: undoing every kind of edit,
// lines split and joined among them, gives back each text before it, and
// redoing them gives each one again.
TEST(TextArea, UndoAndRedoEveryKindOfEdit) {
    TextArea t;
    std::vector<std::string> texts{t.text()};
    auto did = [&](bool changed) {
        ASSERT_TRUE(changed);
        texts.push_back(t.text());
    };
    t.insert_text("one\ntwo\nthree");
    texts.push_back(t.text());
    t.move_up();
    t.move_home();
    did(t.backspace());           // joins "one" and "two"
    did(t.delete_forward());      // the "t"
    t.move_end();
    did(t.delete_forward());      // joins the next line
    t.insert_text("\nmid\n");   // splits it again
    texts.push_back(t.text());
    t.move_top();
    did(t.change_word_case(TextArea::WordCase::Upper));
    did(t.delete_word_forward());
    did(t.delete_to_line_end());
    did(t.clear());
    for (size_t i = texts.size() - 1; i > 0; --i) {
        ASSERT_TRUE(t.undo());
        EXPECT_EQ(t.text(), texts[i - 1]) << i;
    }
    EXPECT_FALSE(t.undo());
    for (size_t i = 1; i < texts.size(); ++i) {
        ASSERT_TRUE(t.redo());
        EXPECT_EQ(t.text(), texts[i]) << i;
    }
}

TEST(TextArea, ClearIsOneUndoStep) {
    TextArea t;
    t.insert_text("a\nlong\ndraft");
    EXPECT_TRUE(t.clear());
    EXPECT_EQ(t.text(), "");
    EXPECT_FALSE(t.clear());
    EXPECT_TRUE(t.input(ch('z', kCtrl)));
    EXPECT_EQ(t.text(), "a\nlong\ndraft");
}

}  // namespace
}  // namespace tovik::termkit
