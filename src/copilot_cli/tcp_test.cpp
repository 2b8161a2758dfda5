/*
 * Exercises the port file, the blocking frame functions, the socket owner check and the
 * asynchronous frame coroutines against real files and sockets. The port file cases share a
 * fixture and take one path through good and bad states in turn, so the order of steps inside a
 * case matters. The frame cases put bytes into one end of a connected pair and read the other,
 * with a second thread where a blocking write could wait for the reader. The coroutines run to
 * their end on a local io_context and hand their result back through an optional on the caller's
 * stack.
 */
#include "copilot_cli/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/scoped_temp_dir.h"
#include "copilot_cli/types.h"
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace tovik::copilot_cli {
namespace {

TEST(PortText, Grammar) {
    // Padding, Unicode spaces included, is trimmed at both ends, one plus sign is allowed and
    // leading zeros do not mean octal: "\t00080 " gives 80. 65535 is the last value that fits, and
    // the twenty nines overflow even 64 bits. "\xff" and "1" are separate literals because a hex
    // escape would otherwise take the digit in as well.
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {" 51234\r\n", 51234}, {"+51234", 51234}, {"0", 0},  {"65535", 65535}, {"\t00080 ", 80},
        {"\u3000" "8765\u00a0", 8765},
        {"-1", std::nullopt}, {"65536", std::nullopt}, {"51234x", std::nullopt}, {"", std::nullopt},
        {"  ", std::nullopt}, {"+", std::nullopt},    {"++1", std::nullopt}, {"1 2", std::nullopt},
        {"\xff" "1", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (auto& [text, port] : cases) EXPECT_EQ(parse_port_text(text), port) << "[" << text << "]";
}

TEST(PortFilePath, NamedAfterTheSessionInTheTemporaryFolder) {
    EXPECT_EQ(port_file_path("12345").filename(), "tovik-cli-12345.port");
    EXPECT_EQ(current_session_id(), std::to_string(::getpid()));
}

class PortFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
        path_ = dir_ / "tovik-cli-1.port";
    }
    // Makes a file without going through write_port_file, so a test can choose its text and mode.
    // The temporary stream is flushed and closed at the end of its statement; chmod then sets the
    // exact mode, which creation alone would leave to the umask.
    void plain(const fs::path& p, const std::string& text, mode_t mode = 0600) {
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), mode);
    }
    ScopedTempDir temp_{"portfile"};
    fs::path dir_, path_;
};

TEST_F(PortFile, WrittenByRenameWithOwnerOnlyAccess) {
    ASSERT_TRUE(write_port_file(path_, 51234));
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path would fail the regular-file
    // check below.
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path_);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "51234");
    EXPECT_EQ(read_port_file(path_), 51234);
    // Writing again replaces it; nothing else is left in the folder.
    ASSERT_TRUE(write_port_file(path_, 1));
    EXPECT_EQ(read_port_file(path_), 1);
    // One entry means only the port file itself; a temporary file left from either write would
    // make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(PortFile, ReplacesALinkWithoutWritingThroughIt) {
    fs::path target = dir_ / "victim";
    plain(target, "keep");
    fs::create_symlink(target, path_);
    // The rename puts a new file in place of the link. Opening the path for writing would follow
    // the link instead and turn "keep" into "4242".
    ASSERT_TRUE(write_port_file(path_, 4242));
    EXPECT_FALSE(fs::is_symlink(path_));
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(read_port_file(path_), 4242);
}

TEST_F(PortFile, FailsInAMissingFolderAndLeavesNothing) {
    auto r = write_port_file(dir_ / "nope" / "p.port", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST_F(PortFile, ReadOnlyFromAPrivateRegularFileOfOurs) {
    plain(path_, " 51234\r\n");
    EXPECT_EQ(read_port_file(path_), 51234);
    // Only the write bits for group (020) and others (002) make the file unacceptable. The text
    // stays a valid port throughout, so each refusal comes from the mode.
    plain(path_, "51234", 0620);
    EXPECT_EQ(read_port_file(path_), std::nullopt) << "group-writable";
    plain(path_, "51234", 0602);
    EXPECT_EQ(read_port_file(path_), std::nullopt) << "writable by others";
    plain(path_, "51234", 0644);
    EXPECT_EQ(read_port_file(path_), 51234) << "readable by others is fine";

    // The target would be accepted under its own name, so the refusal below is due to the link
    // alone.
    fs::path real = dir_ / "real";
    plain(real, "51234");
    fs::remove(path_);
    fs::create_symlink(real, path_);
    EXPECT_EQ(read_port_file(path_), std::nullopt) << "symbolic link";

    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_EQ(read_port_file(path_), std::nullopt) << "folder";
    fs::remove(path_);
    // Opening a pipe for reading normally waits for a writer. There is none here, so a reader that
    // opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(read_port_file(path_), std::nullopt) << "pipe (never blocks)";
    fs::remove(path_);
    EXPECT_EQ(read_port_file(path_), std::nullopt) << "missing";

    // Only root can give a file away. The file is otherwise acceptable (regular, mode 0600), which
    // leaves the owner as the one reason to refuse it.
    if (::geteuid() == 0) {
        plain(path_, "51234");
        ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
        EXPECT_EQ(read_port_file(path_), std::nullopt) << "another user's file";
    }
    // Without root the file is already gone at this point, so both calls meet a missing file; as
    // root the first one removes the file made above.
    remove_port_file(path_);
    remove_port_file(path_);  // a second removal is quiet
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PortFile, OnlyInAFolderNobodyElseMayEnter) {
    // Another user who may enter the folder could plant, swap or remove
    // the file: such a folder is refused for writing and reading alike.
    ASSERT_TRUE(write_port_file(path_, 51234));
    // 0750 lets the group in and 0705 lets others in. The sticky bit on 0777 stops other users
    // from removing the file but not from creating one first, so it does not make the folder
    // acceptable.
    for (mode_t mode : {0750, 0705, 0777 | S_ISVTX}) {
        ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
        // Tries to write 1 over 51234, so that the read after the mode is restored shows that no
        // refused write touched the file.
        auto r = write_port_file(path_, 1);
        ASSERT_FALSE(r) << std::oct << mode;
        EXPECT_EQ(r.error(), dir_.string() + " 不是仅当前用户可进入的文件夹");
        EXPECT_EQ(read_port_file(path_), std::nullopt) << std::oct << mode;
    }
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_EQ(read_port_file(path_), 51234);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(write_port_file(path_, 1)) << "another user's folder";
        EXPECT_EQ(read_port_file(path_), std::nullopt) << "another user's folder";
        // Ownership goes back to root before the link check; otherwise that check would fail
        // because of the owner and prove nothing about links.
        ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    }
    // Through a link to a private folder: the link itself is the folder
    // named, and a link is no folder of ours.
    const fs::path link = dir_.string() + "-link";
    fs::create_directory_symlink(dir_, link);
    EXPECT_FALSE(write_port_file(link / "tovik-cli-1.port", 1));
    EXPECT_EQ(read_port_file(link / "tovik-cli-1.port"), std::nullopt);
    // The link lies beside the temporary folder, not in it, so it is removed here. fs::remove
    // takes away the link and leaves its target.
    fs::remove(link);
}

// A connected pair of blocking descriptors.
struct Pair {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    // Gives the reader an end of stream after the bytes already sent. The -1 keeps the destructor
    // from closing the same number again, which might by then belong to another descriptor.
    void close_writer() {
        ::close(fd[0]);
        fd[0] = -1;
    }
    void raw(const std::string& bytes) { ASSERT_EQ(::write(fd[0], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    int fd[2] = {-1, -1};
};

// Most significant byte first, as the frame header wants it: be32(258) is 00 00 01 02. The braces
// build the string from a list of characters, so zero bytes are kept.
std::string be32(std::uint32_t n) {
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

TEST(BlockingFrames, RoundTripAndFaults) {
    {
        Pair p;
        ASSERT_TRUE(write_frame(p.fd[0], "{\"a\":1}"));
        auto r = read_frame(p.fd[1], kMaxSummaryBody);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "{\"a\":1}");
    }
    {
        // The reader takes the frame however the stream splits it.
        Pair p;
        // Sends four header bytes and five body bytes one at a time, so a single read may return
        // less than was asked for and the reader has to go on until it has them all.
        std::thread w([&] {
            std::string f = be32(5) + "hello";
            for (char c : f) ::write(p.fd[0], &c, 1);
        });
        auto r = read_frame(p.fd[1], kMaxSummaryBody);
        // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread
        // that is still joinable ends the process.
        w.join();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "hello");
    }
    struct Case {
        std::string bytes;
        std::uint32_t max;
        const char* error;
    };
    // The oversized case sends a header and no body, so its error shows that the length is checked
    // before any body is read; otherwise it would be "early eof".
    const Case cases[] = {
        {be32(0), kMaxSummaryBody, "empty frame"},
        {be32(kMaxSummaryBody + 1), kMaxSummaryBody, "frame too long: 5242881 bytes"},
        {be32(10) + "short", kMaxSummaryBody, "early eof"},
        {"\0\0", kMaxSummaryBody, "early eof"},
        {"", kMaxSummaryBody, "early eof"},
    };
    for (const auto& c : cases) {
        Pair p;
        p.raw(c.bytes);
        p.close_writer();
        auto r = read_frame(p.fd[1], c.max);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    {
        Pair p;
        p.raw(be32(kMaxSummaryBody));
        // A body of exactly the limit is accepted. It can be larger than the socket buffer, so
        // sending it from the reading thread could block for good.
        std::thread w([&] {
            std::string body(kMaxSummaryBody, 'x');
            ::send(p.fd[0], body.data(), body.size(), MSG_NOSIGNAL);
        });
        auto r = read_frame(p.fd[1], kMaxSummaryBody);
        w.join();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->size(), kMaxSummaryBody);
    }
    {
        // Receive time-out.
        Pair p;
        // 50 ms. The writing end stays open and silent, so only the time-out can end the read.
        timeval tv{0, 50'000};
        ::setsockopt(p.fd[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        auto r = read_frame(p.fd[1], kMaxSummaryBody);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "timed out");
    }
    {
        Pair p;
        ::close(p.fd[1]);
        p.fd[1] = -1;
        // Writing to a closed peer raises SIGPIPE, whose default action ends the process. The
        // failure has to come back as an error text instead.
        auto r = write_frame(p.fd[0], "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Broken pipe");
    }
}

// A loopback listener of this process, optionally made under another
// file-system user id (which is what owns a socket).
struct Listener {
    explicit Listener(std::optional<uid_t> as = std::nullopt) {
        // The thread is joined at once, so fd is set before bind uses it, and the changed id ends
        // with the thread.
        std::thread([&] {  // the file-system user id is per thread
            if (as) ::setfsuid(*as);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        }).join();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left at 0, so the system picks a free one, which getsockname then reports.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
        socklen_t l = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Returns before anyone calls accept, because the system completes the connection in the
    // listen queue. The caller owns the returned descriptor.
    int connect_to() const {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return c;
    }
    int fd = -1;
    std::uint16_t port = 0;
};

TEST(PeerOwner, OwnLoopbackPeerOnBothEnds) {
    Listener l;
    int c = l.connect_to();
    int s = ::accept(l.fd, nullptr, nullptr);
    EXPECT_TRUE(peer_is_own_user(c)) << "the accepted end, seen by the connecting side";
    EXPECT_TRUE(peer_is_own_user(s)) << "the connecting end, seen by the accepting side";
    ::close(c);
    ::close(s);
    Pair p;
    EXPECT_FALSE(peer_is_own_user(p.fd[0])) << "not a TCP socket";
}

TEST(PeerOwner, ForeignListenerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to make a socket of another user";
    Listener l(65534);
    // The connection is never accepted: the owner must be recognised while it still waits in the
    // queue.
    int c = l.connect_to();
    EXPECT_FALSE(peer_is_own_user(c));
    ::close(c);
}

template <class T>
asio::awaitable<void> store(std::optional<T>& out, asio::awaitable<T> task) {
    // A detached coroutine's result is dropped, so it is stored here. `out` must outlive the
    // coroutine, which callers ensure by running the io_context to its end first.
    out.emplace(co_await std::move(task));
}

// Runs the server-side reader against a peer that writes `bytes` and closes.
Result<std::optional<json>> read_answer(const std::string& bytes) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor acc(ioc, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ioc);
    client.connect(acc.local_endpoint());
    asio::ip::tcp::socket peer = acc.accept();
    std::thread w([&] {
        boost::system::error_code ec;
        asio::write(peer, asio::buffer(bytes), ec);
        peer.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    });
    std::optional<Result<std::optional<json>>> out;
    asio::co_spawn(ioc, store(out, read_feedback_frame(client)), asio::detached);
    ioc.run();
    // The thread uses `peer` and `bytes` by reference, so it must end before this function
    // returns.
    w.join();
    return std::move(*out);
}

TEST(ReadFeedbackFrame, Answers) {
    auto ok = read_answer(be32(29) + R"({"feedback":"ok","images":[]})");
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(ok->has_value());
    // The reader renames "feedback" to "tovik_back" and adds an empty "command_logs". The keys
    // come out in alphabetical order because json keeps its objects sorted.
    EXPECT_EQ((*ok)->dump(), R"({"command_logs":"","images":[],"tovik_back":"ok"})");

    // A zero length is a valid "no answer" here, whereas read_frame reports it as an error.
    auto none = read_answer(be32(0));
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());

    struct Case {
        std::string bytes;
        std::string error;
    };
    const std::string no_images = R"({"feedback":"ok"})";
    const Case cases[] = {
        {"", "读取反馈长度失败: early eof"},
        {"\0\0\0", "读取反馈长度失败: early eof"},
        {be32(10) + "{}", "读取反馈数据失败: early eof"},
        {be32(kMaxAnswerBody + 1), "读取反馈数据失败: 反馈过大（268435457 字节，上限 268435456 字节）"},
        {be32(0xFFFFFFFF), "读取反馈数据失败: 反馈过大（4294967295 字节，上限 268435456 字节）"},
        {be32(no_images.size()) + no_images, "解析反馈失败: missing field `images`"},
        {be32(3) + "abc", "解析反馈失败: "},
    };
    for (const auto& c : cases) {
        auto r = read_answer(c.bytes);
        ASSERT_FALSE(r) << c.error;
        // Compares only the beginning, so the last case need not fix the JSON parser's own wording
        // after the prefix.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
}

TEST(WriteSummaryFrame, LengthThenBody) {
    asio::io_context ioc;
    asio::ip::tcp::acceptor acc(ioc, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ioc);
    client.connect(acc.local_endpoint());
    asio::ip::tcp::socket peer = acc.accept();
    const std::string body = summary_message_json("## 完成");
    std::optional<Result<void>> out;
    asio::co_spawn(ioc, store(out, write_summary_frame(client, body)), asio::detached);
    ioc.run();
    ASSERT_TRUE(out && *out);
    // No asynchronous operation has run on `peer`, so its descriptor is still blocking, as
    // read_frame needs. This also checks that the asynchronous writer and the blocking reader
    // agree on the format.
    auto r = read_frame(peer.native_handle(), kMaxSummaryBody);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, body);
}

}  // namespace
}  // namespace tovik::copilot_cli
