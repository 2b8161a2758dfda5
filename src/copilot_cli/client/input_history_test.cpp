#include "copilot_cli/client/input_history.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/scoped_temp_dir.h"

namespace tovik::copilot_cli {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) { return ScopedTempDir::read(p); }

struct TempHome {
    ScopedTempDir temp_{"history"};
    fs::path dir;
    TempHome() {
        dir = temp_.path();
    }
    fs::path file() const { return dir / ".tovik" / "cli_history.txt"; }
};

TEST(InputHistory, FileEncoding) {
    EXPECT_EQ(encode_history({"fix the tests", "line one\nline two"}), "fix the tests\nline one\\nline two\n");
    EXPECT_EQ(escape_history_entry("a\\b\rc"), "a\\b\rc");  // only LF is escaped
    using V = std::vector<std::string>;
    EXPECT_EQ(parse_history_lines("fix the tests\nline one\\nline two\n"), (V{"fix the tests", "line one\nline two"}));
    EXPECT_EQ(parse_history_lines("a\r\n\r\nb\r\n   \nlast"), (V{"a", "b", "   ", "last"}));
    EXPECT_EQ(parse_history_lines("typed \\n here"), V{"typed \n here"});
    EXPECT_EQ(parse_history_lines(""), V{});
}

TEST(InputHistory, RecordsPrivatelyAndReloads) {
    TempHome home;
    InputHistory h = load_input_history(home.file());
    EXPECT_TRUE(h.entries.empty());
    submit_input(h, "  hello  ");
    submit_input(h, "hello");  // a repeat of the newest changes nothing
    submit_input(h, "two\nlines");
    submit_input(h, " \n ");   // blank: nothing
    EXPECT_EQ(read_file(home.file()), "hello\ntwo\\nlines\n");
    struct stat st {};
    ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(load_input_history(home.file()).entries, (std::vector<std::string>{"hello", "two\nlines"}));

    // A hand-edited file above the limit loads whole; each answer drops one.
    std::string many;
    for (int i = 0; i < 105; ++i) many += "e" + std::to_string(i) + "\n";
    { std::ofstream(home.file(), std::ios::binary) << many; }
    InputHistory big = load_input_history(home.file());
    EXPECT_EQ(big.entries.size(), 105u);
    submit_input(big, "new");
    EXPECT_EQ(big.entries.size(), 105u);
    EXPECT_EQ(big.entries.front(), "e1");

    // Not UTF-8: no history.
    { std::ofstream(home.file(), std::ios::binary) << "ok\n\xff\xfe\n"; }
    EXPECT_TRUE(load_input_history(home.file()).entries.empty());
    // No profile folder: memory only.
    InputHistory mem = load_input_history(std::nullopt);
    submit_input(mem, "kept");
    EXPECT_EQ(mem.entries, std::vector<std::string>{"kept"});
}

TEST(InputHistory, WalkWithUpAndDown) {
    InputHistory h;
    termkit::TextArea box;
    history_prev(h, box);  // empty history: nothing
    history_next(h, box);
    EXPECT_EQ(box.text(), "");
    h.entries = {"one", "two\nlines", "three"};
    box.insert_text("draft");
    history_prev(h, box);
    EXPECT_EQ(box.text(), "three");
    EXPECT_EQ(box.cursor_col(), 5u);
    history_prev(h, box);
    EXPECT_EQ(box.text(), "two\nlines");
    history_prev(h, box);
    history_prev(h, box);  // stays at the oldest
    EXPECT_EQ(box.text(), "one");
    history_next(h, box);
    history_next(h, box);
    EXPECT_EQ(box.text(), "three");
    history_next(h, box);  // past the newest: the draft comes back
    EXPECT_EQ(box.text(), "draft");
    EXPECT_FALSE(h.index.has_value());
    history_next(h, box);
    EXPECT_EQ(box.text(), "draft");

    // Sending the recalled newest entry unchanged keeps the walk.
    history_prev(h, box);
    submit_input(h, box.text());
    history_prev(h, box);
    EXPECT_EQ(box.text(), "two\nlines");
    // A new answer ends the walk and drops the draft.
    submit_input(h, "four");
    EXPECT_FALSE(h.index.has_value());
    EXPECT_EQ(h.draft, "");
}

}  // namespace
}  // namespace tovik::copilot_cli
