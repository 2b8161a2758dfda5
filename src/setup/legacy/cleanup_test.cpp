/*
 * Tests the marker file and the clean-up sequence around it on a Context whose folders and tools
 * come from the shared fixture. Commands sent to the fake runner are collected in calls_, which
 * shows whether a run took place and how far its steps got. The marker texts spell out version
 * 2.0.30, so the expectations hold only while the build's version is the same.
 */
#include "setup/legacy/cleanup.h"

#include <stdexcept>

#include "setup/legacy/context.h"
#include "setup/legacy/test_support.h"

namespace tovik::setup::legacy {
namespace {

using testing::LegacyFixture;
using testing::ok;
using testing::put;
using testing::read;
using testing::there;
namespace fs = std::filesystem;

class LegacySequence : public LegacyFixture {
protected:
    fs::path marker() const { return home_ / ".mcp-ai-tovik" / ".python_cleanup_done"; }
};

TEST_F(LegacySequence, MarkerCountsOnlyForThisVersionClean) {
    // White space around the text is trimmed, but what remains must match exactly, with the same
    // case and no inner spaces. The two entries with ill-formed bytes already fail the UTF-8
    // check.
    const std::pair<std::string, bool> cases[] = {
        {"2.0.30:clean", true},
        {"2.0.30:clean\n", true},
        {"  2.0.30:clean  ", true},
        {"\t2.0.30:clean\r\n", true},
        {"\xE3\x80\x80" "2.0.30:clean", true},  // U+3000 is white space too
        {"2.0.30:CLEAN", false},
        {"2.0.30 : clean", false},
        {"2.0.30:clean:x", false},
        {"2.0.29:clean", false},
        {"2.0.30:cleaned", false},
        {"2.0.30", false},
        {"", false},
        {"\xFF" "2.0.30:clean", false},
        {"2.0.30:clean\xC0", false},
    };
    EXPECT_FALSE(python_cleanup_done(ctx_));  // no marker
    for (const auto& [content, done] : cases) {
        put(marker(), content);
        EXPECT_EQ(python_cleanup_done(ctx_), done) << "[" << content << "]";
    }
    fs::remove(marker());
    // A folder in the marker's place is not a regular file, so it counts as no marker.
    fs::create_directories(marker());
    EXPECT_FALSE(python_cleanup_done(ctx_));
    ctx_.home.reset();
    EXPECT_FALSE(python_cleanup_done(ctx_));
}

TEST_F(LegacySequence, CleanMarkerRunsNothing) {
    put(marker(), "2.0.30:clean\n");
    // A real run would delete this environment, so its survival shows that the marker stopped the
    // sequence before the folder steps.
    put(home_ / ".local" / "pipx" / "venvs" / "brisel" / "x", "");
    tool_on_path("uv", [](const std::vector<std::string>&) { return ok(); });
    run_cleanup(ctx_);
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(there(home_ / ".local" / "pipx" / "venvs" / "brisel"));
    EXPECT_EQ(read(marker()), "2.0.30:clean\n");
}

TEST_F(LegacySequence, NothingFoundWritesCleanAfterEveryStep) {
    run_cleanup(ctx_);
    const std::string site = "-c import site; print('\\n'.join(site.getsitepackages()))";
    const std::string user = "-c import site; print(site.getusersitepackages())";
    // Twelve calls: pip is tried through three Python commands for each of two packages (6), then
    // each Python is asked for its global and its user site folder (6). The order follows the
    // sequence.
    EXPECT_EQ(calls_, (std::vector<std::string>{
                          "python3 -m pip show mcp-ai-tovik", "python -m pip show mcp-ai-tovik",
                          "py -m pip show mcp-ai-tovik", "python3 -m pip show brisel", "python -m pip show brisel",
                          "py -m pip show brisel", "python3 " + site, "python3 " + user, "python " + site,
                          "python " + user, "py " + site, "py " + user}));
    EXPECT_EQ(read(marker()), "2.0.30:clean");
}

TEST_F(LegacySequence, RemovalWritesCleanedThenTheNextRunClean) {
    // An ill-formed marker counts as not done, so the run goes ahead and replaces it.
    put(marker(), "\xFF\xFE not text");
    put(home_ / ".local" / "pipx" / "venvs" / "mcp-ai-tovik" / "pyvenv.cfg", "");
    run_cleanup(ctx_);
    EXPECT_EQ(read(marker()), "2.0.30:cleaned");
    EXPECT_FALSE(there(home_ / ".local" / "pipx" / "venvs" / "mcp-ai-tovik"));
    const size_t first = calls_.size();
    run_cleanup(ctx_);
    EXPECT_EQ(read(marker()), "2.0.30:clean");
    // The second run issues the same commands as the first because "cleaned" does not count as
    // done. The third stops at the "clean" marker and adds none.
    EXPECT_EQ(calls_.size(), 2 * first);
    run_cleanup(ctx_);
    EXPECT_EQ(calls_.size(), 2 * first);
}

TEST_F(LegacySequence, FaultsInsideStepsStopNothing) {
    // A runner that blows up on every call, and a marker that is a folder.
    ctx_.run = [this](const std::string& program, const std::vector<std::string>&, bool) -> std::optional<CommandResult> {
        calls_.push_back(program);
        throw std::runtime_error("boom");
    };
    // The default cache folder is known without asking a tool, so the last step can remove this
    // entry although the runner throws.
    put(home_ / ".cache" / "uv" / "wheels-v5" / "brisel-1.0" / "x", "");
    fs::create_directories(marker());
    run_cleanup(ctx_);
    EXPECT_FALSE(there(home_ / ".cache" / "uv" / "wheels-v5" / "brisel-1.0"));  // step 12 still ran
    EXPECT_TRUE(fs::is_directory(marker()));
    EXPECT_EQ(calls_.size(), 3u);  // pip of both packages and the site scripts, each cut short

    // The marker folder is created when missing.
    fs::remove(marker());
    fs::remove(marker().parent_path());
    // The runner still throws, but a step that throws counts as having removed nothing, and the
    // cache entry is already gone, so the status is "clean".
    run_cleanup(ctx_);
    EXPECT_EQ(read(marker()), "2.0.30:clean");
}

}  // namespace
}  // namespace tovik::setup::legacy
