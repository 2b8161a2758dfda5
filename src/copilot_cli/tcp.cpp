/*
 * Carries one exchange between server and terminal as length-prefixed frames, and names the port
 * file through which the two meet. The terminal side uses the blocking write_frame and read_frame,
 * the server side the coroutine pair write_summary_frame and read_feedback_frame; both share the
 * same length encoding, so a change there must suit both ends. The port folder is the one piece of
 * shared state: it is kept behind a lock and falls back to the user's temporary folder when none
 * was handed over.
 */
#include "copilot_cli/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <array>

#include "copilot_cli/types.h"
#include "platform/paths.h"
#include "platform/socket_io.h"
#include "util/guarded.h"
#include "util/utf8.h"

namespace tovik::copilot_cli {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::string asio_error_text(const boost::system::error_code& ec) {
    // Gives a closed stream the same wording as the blocking functions instead of Asio's own
    // message.
    if (ec == asio::error::eof) return "early eof";
    return ec.message();
}

}  // namespace

// Highest byte first, whatever the machine's byte order: 258 becomes 0, 0, 1, 2, because each cast
// keeps just the low 8 bits of the shifted value.
std::array<unsigned char, 4> frame_length_bytes(std::uint32_t n) {
    return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
            static_cast<unsigned char>(n)};
}

std::uint32_t frame_length_of(const unsigned char* b) {
    // Each byte is widened before the shift. An unsigned char would be promoted to signed int, and
    // a first byte of 128 or more shifted by 24 would not fit there.
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
}

namespace {

Guarded<std::optional<fs::path>>& handed_folder() {
    // Created on first use, so it is ready even when called while other globals are still being
    // set up.
    static Guarded<std::optional<fs::path>> folder;
    return folder;
}

}  // namespace

void use_port_folder(fs::path folder) { *handed_folder().lock() = std::move(folder); }

fs::path port_file_path(std::string_view session_id) {
    // Copies the folder under the lock, which is released at the end of this statement; building
    // the path needs no lock.
    std::optional<fs::path> handed = *handed_folder().lock();
    return handed.value_or(platform::user_temp_dir()) / port_file_name(session_id);
}

std::string port_file_name(std::string_view session_id) { return "tovik-cli-" + std::string(session_id) + ".port"; }

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    text = utf8::trim(text);
    // Comes after the trim, so " +80 " gives 80, while "+ 80" fails on the inner space and a lone
    // "+" on the empty check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so the value stays at or below 65535 * 10 + 9 and cannot
        // overflow however long the text is. Leading zeros are fine, and "0" gives port 0.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

Result<void> write_frame(platform::SocketHandle fd, std::string_view body) {
    // A longer body would have its length cut to 32 bits, and the reader would then stop at the
    // wrong place.
    if (body.size() > 0xFFFFFFFFull) return make_error("frame body too long: " + std::to_string(body.size()) + " bytes");
    // Two small writes in a row: without this the second waits for the
    // first one's acknowledgement.
    platform::set_no_delay(fd);
    const auto len = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
    if (auto r = platform::send_all(fd, std::string_view(reinterpret_cast<const char*>(len.data()), len.size())); !r)
        return r;
    return platform::send_all(fd, body);
}

Result<std::string> read_frame(platform::SocketHandle fd, std::uint32_t max_body) {
    unsigned char len[4];
    if (auto r = platform::receive_exact(fd, reinterpret_cast<char*>(len), 4); !r) return make_error(r.error());
    const std::uint32_t n = frame_length_of(len);
    // Both limits are checked before the body is allocated, so an announced length alone cannot
    // claim memory. After such a failure the stream no longer stands at the start of a frame, so
    // the connection cannot carry another one.
    if (n == 0) return make_error("empty frame");
    if (n > max_body) return make_error("frame too long: " + std::to_string(n) + " bytes");
    std::string body(n, '\0');
    if (auto r = platform::receive_exact(fd, body.data(), n); !r) return make_error(r.error());
    return body;
}

bool peer_is_own_user(platform::SocketHandle fd) { return platform::loopback_peer_is_own_user(fd); }

// The body is a view and the socket a reference, so the caller must keep both alive until the
// awaitable has finished, not just until the call returns.
asio::awaitable<Result<void>> write_summary_frame(asio::ip::tcp::socket& socket, std::string_view body) {
    if (body.size() > 0xFFFFFFFFull) co_return make_error("发送长度前缀失败: frame body too long");
    boost::system::error_code ignored;
    // A failure here costs only speed, so it does not end the exchange.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto len = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
    // as_tuple hands errors back as values instead of throwing. The length bytes live in the
    // coroutine frame and so stay valid while the write is suspended.
    auto [e1, n1] = co_await asio::async_write(socket, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return make_error("发送长度前缀失败: " + asio_error_text(e1));
    // An empty body is complete once its zero length has gone out.
    if (body.empty()) co_return Result<void>{};
    auto [e2, n2] = co_await asio::async_write(socket, asio::buffer(body.data(), body.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (e2) co_return make_error("发送摘要失败: " + asio_error_text(e2));
    co_return Result<void>{};
}

// Keeps three outcomes apart: an error, success without a value when the terminal gave no answer,
// and success with the feedback value. Callers must check the inner optional as well as the
// result.
asio::awaitable<Result<std::optional<json>>> read_feedback_frame(asio::ip::tcp::socket& socket) {
    std::array<unsigned char, 4> len{};
    auto [e1, n1] = co_await asio::async_read(socket, asio::buffer(len), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return make_error("读取反馈长度失败: " + asio_error_text(e1));
    const std::uint32_t n = frame_length_of(len.data());
    if (n == 0) co_return std::optional<json>{};
    if (n > kMaxAnswerBody) {
        co_return make_error("读取反馈数据失败: 反馈过大（" + std::to_string(n) + " 字节，上限 " +
                             std::to_string(kMaxAnswerBody) + " 字节）");
    }
    std::string body(n, '\0');
    // Completes when all n bytes have arrived; a connection closed earlier ends in an error, so a
    // partial body never reaches the parser.
    auto [e2, n2] = co_await asio::async_read(socket, asio::buffer(body.data(), body.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (e2) co_return make_error("读取反馈数据失败: " + asio_error_text(e2));
    auto parsed = cli_feedback_result_from_json(body);
    if (!parsed) co_return make_error("解析反馈失败: " + parsed.error());
    co_return std::optional<json>{feedback_value(*parsed)};
}

}  // namespace tovik::copilot_cli
