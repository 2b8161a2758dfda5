/*
 * Tests the URL functions on fixed strings and the token files on real folders under a temporary
 * root. The fixture points both XDG variables into that root, so publishing and reading stay away
 * from the user's own folders. Publisher and reader are the same process here, so the expected
 * token is process_token() unless a test plants another.
 */
#include "web/http/token.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/scoped_env.h"
#include "base/scoped_temp_dir.h"

namespace tovik::web {
namespace {

namespace fs = std::filesystem;

TEST(Token, UrlsWithAndWithoutIt) {
    const std::string t = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* url;
        const char* with;
    } cases[] = {
        {"http://127.0.0.1:8765", "http://127.0.0.1:8765/?token=T"},
        {"http://127.0.0.1:8765/", "http://127.0.0.1:8765/?token=T"},
        {"http://[::1]:8765/p?a=1", "http://[::1]:8765/p?a=1&token=T"},
        {"http://h:1/p?", "http://h:1/p?token=T"},
        {"http://h:1/#frag", "http://h:1/?token=T#frag"},
    };
    // The cases cover a bare host, which gains a slash, a query left empty, which takes no "&",
    // and a fragment, which must stay last.
    for (const auto& c : cases) {
        std::string with = url_with_token(c.url, "T");
        EXPECT_EQ(with, c.with);
        EXPECT_EQ(token_in_url(with), "T");
    }
    EXPECT_EQ(url_without_token("http://h:1/?token=T"), "http://h:1/");
    EXPECT_EQ(url_without_token("http://h:1/p?a=1&token=T&b=2#f"), "http://h:1/p?a=1&b=2#f");
    EXPECT_EQ(url_without_token("http://h:1/p"), "http://h:1/p");
    // "tokens" only begins like the parameter; the "=" in the compared prefix keeps it out.
    EXPECT_FALSE(token_in_url("http://h:1/p?tokens=1"));
    EXPECT_EQ(process_token().size(), 32u);
    EXPECT_EQ(process_token().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(tokened_url("http://h:1"), "http://h:1/?token=" + process_token());
    EXPECT_EQ(legacy_cookie_name(8765), "tovik_token_8765");
}

// Members are destroyed in reverse order, so env_ goes while the folders of temp_ still exist.
class TokenFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
        // The runtime folder must exist beforehand because token_dir never creates it. The config
        // folder is left out on purpose: the fallback creates its own parents.
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all);
        set("XDG_RUNTIME_DIR", root_ / "run");
        set("XDG_CONFIG_HOME", root_ / "config");
    }
    void set(const std::string& name, const fs::path& value) { env_.set(name, value.string()); }
    ScopedTempDir temp_{"token"};
    fs::path root_;
    ScopedEnv env_;
};

TEST_F(TokenFiles, PublishedPrivatelyAndReadBack) {
    auto file = publish_token(40001);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, root_ / "run" / "mcp-ai-tovik" / "web-40001.token");
    struct stat st {};
    ASSERT_EQ(::stat(file->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_peer_token(40001), process_token());
    EXPECT_FALSE(read_peer_token(40002));
    // Peers get it for loopback addresses only.
    EXPECT_EQ(peer_token_for("http://127.0.0.1:40001"), process_token());
    EXPECT_EQ(peer_token_for("http://localhost:40001/x"), process_token());
    EXPECT_EQ(peer_token_for("http://[::1]:40001"), process_token());
    EXPECT_FALSE(peer_token_for("http://192.168.1.5:40001"));
    EXPECT_FALSE(peer_token_for("http://127.0.0.1.evil.example:40001"));
    // The token comes from the URL itself, so the host need not be loopback and no file is read.
    EXPECT_EQ(peer_token_for("http://192.168.1.5:40001/?token=abc"), "abc");
    EXPECT_EQ(peer_page_url("http://127.0.0.1:40001"), "http://127.0.0.1:40001/?token=" + process_token());
    EXPECT_EQ(peer_page_url("http://10.0.0.1:40001"), "http://10.0.0.1:40001");
}

// With no runtime folder named, writer and reader must both settle on the config folder, which
// does not exist until publish_token creates it.
TEST_F(TokenFiles, FallsBackToTheConfigFolder) {
    ::unsetenv("XDG_RUNTIME_DIR");
    auto file = publish_token(40003);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, root_ / "config" / "mcp-ai-tovik" / "run" / "web-40003.token");
    EXPECT_EQ(read_peer_token(40003), process_token());
}

// Every refusal starts from a state that is accepted and changes one thing, so it has one cause.
// Nothing may be published for this port in the config folder before the last step, since
// read_peer_token would go on to find it there.
TEST_F(TokenFiles, AFileOthersCouldWriteOrReadIsNotTrusted) {
    const fs::path dir = root_ / "run" / "mcp-ai-tovik";
    ASSERT_TRUE(publish_token(40004));
    const fs::path file = dir / "web-40004.token";
    // A valid token that differs from process_token(), so a match proves it was read from the
    // planted file.
    const std::string other = "ffffffffffffffffffffffffffffffff";
    // Removing the old file first gives a new one owned by this user and keeps the write from
    // going through a link; the chmod sets the mode whatever the umask is.
    auto plant = [&](mode_t mode) {
        fs::remove(file);
        std::ofstream(file) << other << "\n";
        ::chmod(file.c_str(), mode);
    };
    plant(0600);
    EXPECT_EQ(read_peer_token(40004), other);
    plant(0644);
    EXPECT_FALSE(read_peer_token(40004)) << "readable by others";
    plant(0600);
    ::chmod(dir.c_str(), 0755);
    EXPECT_FALSE(read_peer_token(40004)) << "folder open to others";
    ::chmod(dir.c_str(), 0700);
    fs::remove(file);
    std::ofstream(root_ / "elsewhere") << other;
    ::chmod((root_ / "elsewhere").c_str(), 0600);
    // The target holds a valid token with mode 0600, so only the link itself can be the reason for
    // the refusal.
    fs::create_symlink(root_ / "elsewhere", file);
    EXPECT_FALSE(read_peer_token(40004)) << "a link";
    fs::remove(file);
    plant(0600);
    // Truncating keeps the mode at 0600, which leaves the text as the only thing wrong.
    std::ofstream(file, std::ios::trunc) << "not a token";
    EXPECT_FALSE(read_peer_token(40004));
    // Giving a file to another user needs root, so these checks are left out in an ordinary run.
    if (::geteuid() == 0) {
        plant(0600);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(read_peer_token(40004)) << "another user's file";
        plant(0600);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(read_peer_token(40004)) << "another user's folder";
        // The runtime folder now belongs to another user, so token_dir passes it over and the
        // token lands in the config folder.
        auto elsewhere = publish_token(40004);  // nor written into it
        ASSERT_TRUE(elsewhere);
        EXPECT_EQ(*elsewhere, root_ / "config" / "mcp-ai-tovik" / "run" / "web-40004.token");
    }
}

}  // namespace
}  // namespace tovik::web
