// The terminal link: the port file through which the server finds its
// terminal client, and the length-prefixed JSON frames of one exchange.
//
// One connection carries one exchange: the server sends the summary frame,
// the terminal answers with one CliFeedbackResult frame (or an empty frame:
// no answer) and both close. A frame is a 4-byte big-endian body length,
// then the body; the length and the body go out as two writes.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_owner.h"
#include "base/result.h"

namespace tovik::copilot_cli {

// ---------------------------------------------------------------------------
// Session id and port file.

// The server's session id: its own process id in decimal.
std::string current_session_id();

// "tovik-cli-{session id}.port" in the port folder in use: this user's own
// temporary folder (platform::user_temp_dir), or the folder a client was
// handed by the server that started it (use_port_folder).
std::filesystem::path port_file_path(std::string_view session_id);

// "tovik-cli-{session id}.port".
std::string port_file_name(std::string_view session_id);

// A client started with a port folder publishes there (set once, before
// any link is opened).
void use_port_folder(std::filesystem::path folder);

// The server's port folder: this user's own temporary folder when nobody
// else may enter it, else (another user made that name first: a folder, a
// link or a file) a fresh private folder of this process, made with a
// unique name in the temporary folder and made anew when it is gone. The
// terminal the server starts is handed that folder. Fails with
// "无法创建仅当前用户可进入的文件夹 {template}: {cause}".
Result<std::filesystem::path> server_port_folder();

// Port file text: Unicode white space around it is ignored, one leading "+"
// is allowed, then decimal digits only, at most 65535. Anything else
// (empty, "-1", "65536", "51234x", not UTF-8) is no port.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Reads a port file. Opened without following a symbolic link, and used only
// when it is a regular file owned by this user that neither group nor others
// may write, in a folder nobody else may enter (POSIX); otherwise, or when
// missing or unreadable, no port.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& path);

// Publishes the port (decimal, nothing else): writes a uniquely named file
// beside `path` (created exclusively, never through a link, mode 0600) and
// renames it over `path`. Fails with the system's error text, or (POSIX)
// "{folder} 不是仅当前用户可进入的文件夹" when the folder is another user's,
// a link, or open to others; no temporary file is left behind.
Result<void> write_port_file(const std::filesystem::path& path, std::uint16_t port);

// Removes the port file; errors are ignored.
void remove_port_file(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Frames.

// Largest summary body the terminal accepts (5 MiB).
inline constexpr std::uint32_t kMaxSummaryBody = 5u * 1024 * 1024;
// Largest answer body the server accepts (256 MiB: several large images in
// Base64). A longer announced answer is refused before any allocation.
inline constexpr std::uint32_t kMaxAnswerBody = 256u * 1024 * 1024;

// The 4 length bytes of a frame (big-endian), and back.
std::array<unsigned char, 4> frame_length_bytes(std::uint32_t n);
std::uint32_t frame_length_of(const unsigned char* bytes);

// Blocking forms, for the terminal side (a socket in blocking mode; its send/receive time-outs apply). Fails with the system's error
// text, "write zero", "early eof" (the stream ended inside the frame) or
// "timed out"; a body of 4 GiB or more is refused unsent.
Result<void> write_frame(platform::SocketHandle fd, std::string_view body);
// Reads one frame whose body length is 1..max_body. A length of 0 or above
// max_body fails ("empty frame", "frame too long: N bytes") with the body
// left unread.
Result<std::string> read_frame(platform::SocketHandle fd, std::uint32_t max_body);

// Whether the other end of the connected loopback socket belongs to this
// user. A terminal closes a foreign connection unread; the server counts a
// foreign listener as a failed probe.
bool peer_is_own_user(platform::SocketHandle fd);

// Server side. Writes the summary message body as a frame. Fails with
// "发送长度前缀失败: {}" or "发送摘要失败: {}".
boost::asio::awaitable<Result<void>> write_summary_frame(boost::asio::ip::tcp::socket& socket, std::string_view body);

// Server side. Reads the answer frame: the feedback value (types.h,
// `feedback_value`), nothing for an empty frame, or "读取反馈长度失败: {}",
// "读取反馈数据失败: {}" (also for a length above kMaxAnswerBody), "解析反馈失败: {}".
boost::asio::awaitable<Result<std::optional<nlohmann::json>>> read_feedback_frame(boost::asio::ip::tcp::socket& socket);

}  // namespace tovik::copilot_cli
