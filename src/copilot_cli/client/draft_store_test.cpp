/*
 * Checks the draft file's life on a real temporary folder, and the save delay on made-up times.
 * The delay test passes its own time points to the store, so it needs no sleeping and does not
 * depend on the machine's speed.
 */
#include "copilot_cli/client/draft_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/scoped_temp_dir.h"

namespace tovik::copilot_cli {
namespace {

namespace fs = std::filesystem;

TEST(DraftStore, SavesLoadsAndRemovesAPrivateFile) {
    ScopedTempDir temp{"drafts"};
    const fs::path file = temp.path() / ".tovik" / "cli_draft_x.json";
    DraftStore store(file);
    // A missing file counts as no draft, not as an error.
    EXPECT_FALSE(store.load().has_value());

    const Draft draft{"第一行\nsecond", {ImageAttachment{"shot.png", "iVBO", "image/png", 3}}};
    store.save(draft);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto back = store.load();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->text, draft.text);
    ASSERT_EQ(back->images.size(), 1u);
    EXPECT_EQ(back->images[0].name, "shot.png");
    EXPECT_EQ(back->images[0].size, 3u);

    // An empty draft leaves no file, and neither does a sent one.
    store.save(Draft{});
    EXPECT_FALSE(fs::exists(file));
    store.save(draft);
    store.remove();
    EXPECT_FALSE(fs::exists(file));

    // A file others may read is no draft of this user's.
    store.save(draft);
    ::chmod(file.c_str(), 0644);
    // The content is still a good draft here; the wider mode alone must make load() refuse it.
    EXPECT_FALSE(store.load().has_value());
}

TEST(DraftStore, ASaveFallsDueAMomentAfterTheLastChange) {
    // Without a file nothing is written, yet the deadline works the same.
    DraftStore store(std::nullopt);
    const auto t0 = DraftStore::Clock::now();
    EXPECT_FALSE(store.pending());
    store.changed(t0);
    store.changed(t0 + kDraftSaveDelay / 2);
    EXPECT_TRUE(store.pending());
    // With a delay of 200 ms, the second change at 100 ms moves the deadline from 200 to 300 ms,
    // so nothing is due at 200.
    EXPECT_FALSE(store.due(t0 + kDraftSaveDelay));
    EXPECT_TRUE(store.due(t0 + kDraftSaveDelay / 2 + kDraftSaveDelay));
    store.save(Draft{"x", {}});
    EXPECT_FALSE(store.pending());
}

TEST(DraftStore, OneFilePerProject) {
    auto a = DraftStore::path_for("alpha"), b = DraftStore::path_for("beta");
    if (!a || !b) GTEST_SKIP() << "no profile folder";
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*a, *DraftStore::path_for("alpha"));
    EXPECT_EQ(a->parent_path().filename(), ".tovik");
}

}  // namespace
}  // namespace tovik::copilot_cli
