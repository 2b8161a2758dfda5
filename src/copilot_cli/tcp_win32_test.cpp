// The Windows side of the terminal link: the port file as a private file,
// the blocking Winsock frames and the peer check, over real loopback
// sockets.
#include "copilot_cli/tcp.h"

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/scoped_temp_dir.h"

namespace tovik::copilot_cli {
namespace {

namespace fs = std::filesystem;

class WindowsPortFile : public ::testing::Test {
protected:
    ScopedTempDir temp_{"portfile"};
    // Members are initialised in the order they are declared, so temp_, dir_ and path_ must stay
    // in this order.
    const fs::path dir_ = temp_.path();
    const fs::path path_ = dir_ / "tovik-cli-1.port";
};

TEST_F(WindowsPortFile, ReplacedWholeAndReadBack) {
    EXPECT_EQ(current_session_id(), std::to_string(::GetCurrentProcessId()));
    ASSERT_TRUE(write_port_file(path_, 51234));
    std::ifstream in(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Windows does not let a file be replaced while it is held open without delete sharing, so the
    // stream is closed before the second write.
    in.close();
    EXPECT_EQ(text, "51234");
    EXPECT_EQ(read_port_file(path_), 51234);
    ASSERT_TRUE(write_port_file(path_, 1));
    EXPECT_EQ(read_port_file(path_), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
    remove_port_file(path_);
    remove_port_file(path_);  // a second removal is quiet
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(read_port_file(path_), std::nullopt) << "missing";
    EXPECT_FALSE(write_port_file(dir_ / "nope" / "p.port", 1)) << "a missing folder";
}

TEST_F(WindowsPortFile, ReadOnlyFromAFileNobodyElseMayWrite) {
    ASSERT_TRUE(write_port_file(path_, 4242));
    // Everyone allowed to write: not a port file of ours any more.
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The string describes a protected access list with a single entry that allows Everyone full
    // access.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // dacl points into the memory of sd, so sd is freed only after the list has been applied.
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    // The call takes a pointer to writable characters, hence a copy of the path's text.
    std::wstring name = path_.wstring();
    // Only the access list changes; the owner is passed as null and stays the same. The text is
    // still a valid port, so the refusal below comes from the list alone.
    ASSERT_EQ(::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(sd);
    EXPECT_EQ(read_port_file(path_), std::nullopt);
    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_EQ(read_port_file(path_), std::nullopt) << "folder";
}

// A connected loopback pair: the accepted end and the connecting end.
struct LoopbackPair {
    // Winsock must be started before the first socket call, and the destructor balances this with
    // WSACleanup. The port is left at 0 for the system to choose; getsockname writes it into `a`,
    // which the client then connects to. The connection completes in the listen queue, so one
    // thread can connect first and accept afterwards.
    LoopbackPair() {
        WSADATA wsa;
        ::WSAStartup(MAKEWORD(2, 2), &wsa);
        listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        int len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        server = ::accept(listener, nullptr, nullptr);
    }
    ~LoopbackPair() {
        for (SOCKET s : {listener, client, server})
            if (s != INVALID_SOCKET) ::closesocket(s);
        ::WSACleanup();
    }
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
};

// All steps share one connection, so each must leave the stream at the start of a frame, or the
// next one would take leftover bytes for a length.
TEST(WindowsBlockingFrames, RoundTripAndFaults) {
    LoopbackPair p;
    ASSERT_NE(p.server, INVALID_SOCKET);
    EXPECT_TRUE(peer_is_own_user(p.client)) << "the accepted end, seen by the connecting side";
    EXPECT_TRUE(peer_is_own_user(p.server)) << "the connecting end, seen by the accepting side";
    EXPECT_FALSE(peer_is_own_user(p.listener)) << "not connected";

    ASSERT_TRUE(write_frame(p.client, "{\"text\":\"摘要\"}"));
    auto body = read_frame(p.server, kMaxSummaryBody);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, "{\"text\":\"摘要\"}");

    ASSERT_TRUE(write_frame(p.client, ""));
    auto empty = read_frame(p.server, kMaxSummaryBody);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "empty frame");

    ASSERT_TRUE(write_frame(p.client, "12345"));
    // The limit of 4 is below the body's 5 bytes, so the reader stops after the header.
    auto too_long = read_frame(p.server, 4);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "frame too long: 5 bytes");
    char rest[5];
    // Takes the refused body out of the stream. Left there, "1234" would be read as the next
    // length, 825373492, and the time-out step would fail with another error.
    ASSERT_EQ(::recv(p.server, rest, 5, 0), 5) << "the body is left unread";

    // On Windows this option takes milliseconds in a DWORD, not a timeval.
    DWORD ms = 50;
    ::setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    auto timed_out = read_frame(p.server, kMaxSummaryBody);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "timed out");

    // The header promises 9 bytes but only one follows before the sending side is shut down.
    const char half[] = {0, 0, 0, 9, 'a'};
    ASSERT_EQ(::send(p.client, half, sizeof half, 0), static_cast<int>(sizeof half));
    ::shutdown(p.client, SD_SEND);
    // 0 turns the time-out off again, so the read can end only through the shutdown and not with
    // "timed out".
    ms = 0;
    ::setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    auto early = read_frame(p.server, kMaxSummaryBody);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "early eof");
}

}  // namespace
}  // namespace tovik::copilot_cli
