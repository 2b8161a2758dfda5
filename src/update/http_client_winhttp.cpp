// The updater's HTTP client on WinHTTP: TLS, the certificate chain and the
// host name are checked by Windows against its own certificate store.
// Redirects are followed here, hop by hop, under the same transport rule
// as everywhere: plain http only to a loopback address. WinHTTP's calls
// block, so each one runs on a thread of its own (run_blocking).
#include "update/http_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/win32_dll.h"
#include "update/url.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace tovik::update {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Size of the buffer for one read, and so the largest piece next_piece can return.
constexpr std::size_t kPieceSize = 64 * 1024;

// WinHTTP, loaded from the system folder when the first request is made
// (see platform/win32_dll.h). Every call goes through a session, and a
// session is only opened once winhttp_error() said it is there.
struct WinHttpApi {
    // Taking the types from the SDK's declarations keeps signatures and calling conventions right
    // without linking to the DLL.
    decltype(&::WinHttpCloseHandle) CloseHandle = nullptr;
    decltype(&::WinHttpConnect) Connect = nullptr;
    decltype(&::WinHttpOpen) Open = nullptr;
    decltype(&::WinHttpOpenRequest) OpenRequest = nullptr;
    decltype(&::WinHttpQueryHeaders) QueryHeaders = nullptr;
    decltype(&::WinHttpReadData) ReadData = nullptr;
    decltype(&::WinHttpReceiveResponse) ReceiveResponse = nullptr;
    decltype(&::WinHttpSendRequest) SendRequest = nullptr;
    decltype(&::WinHttpSetOption) SetOption = nullptr;
    decltype(&::WinHttpSetTimeouts) SetTimeouts = nullptr;
    // 0 when all the pointers above are bound; otherwise a Windows error code, and the pointers
    // are null.
    DWORD error = 0;
};

const WinHttpApi& winhttp() {
    // A local static is set up once even when several threads arrive together, so loading is tried
    // once and a failure lasts as long as the process.
    static const WinHttpApi api = [] {
        namespace win32 = platform::win32;
        WinHttpApi a;
        const win32::SystemDll dll = win32::load_system_dll(L"winhttp.dll");
        const bool all = dll.module != nullptr &&
                         win32::bind(dll.module, a.CloseHandle, "WinHttpCloseHandle") &&
                         win32::bind(dll.module, a.Connect, "WinHttpConnect") &&
                         win32::bind(dll.module, a.Open, "WinHttpOpen") &&
                         win32::bind(dll.module, a.OpenRequest, "WinHttpOpenRequest") &&
                         win32::bind(dll.module, a.QueryHeaders, "WinHttpQueryHeaders") &&
                         win32::bind(dll.module, a.ReadData, "WinHttpReadData") &&
                         win32::bind(dll.module, a.ReceiveResponse, "WinHttpReceiveResponse") &&
                         win32::bind(dll.module, a.SendRequest, "WinHttpSendRequest") &&
                         win32::bind(dll.module, a.SetOption, "WinHttpSetOption") &&
                         win32::bind(dll.module, a.SetTimeouts, "WinHttpSetTimeouts");
        // A partly bound table is dropped whole, so callers need to look at error alone. It holds
        // the loader's code when the DLL is missing and ERROR_PROC_NOT_FOUND when a function is.
        if (!all) a = WinHttpApi{.error = dll.module == nullptr ? dll.error : DWORD(ERROR_PROC_NOT_FOUND)};
        return a;
    }();
    return api;
}

// Why WinHTTP cannot be used, or 0 when it can.
DWORD winhttp_error() { return winhttp().error; }

// The first call only measures and the second fills. Empty text returns early because Windows
// treats a length of 0 as an error; as the length is passed, no terminator is counted.
std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Measures first because the lengths differ: one Chinese character is usually one wide unit but
// three bytes in UTF-8.
std::string narrow(std::wstring_view s) {
    if (s.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Tenths are cut off, not rounded: 10000 gives 10, 1500 gives 1.5 and 1290 gives 1.2.
std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
}

std::string winhttp_text(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_SECURE_FAILURE: return "证书校验失败";
        case ERROR_WINHTTP_CANNOT_CONNECT: return "无法连接";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "无法解析主机";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "连接在回复结束前断开";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "回复头无效";
        default: break;
    }
    // WinHTTP's own codes have their texts in the DLL's message table. The system table covers the
    // rest, such as ERROR_PROC_NOT_FOUND from a failed load.
    HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // Windows allocated the buffer, so it is copied and then given back with LocalFree. The line
    // break that ends such messages is trimmed below, since the text is put at the end of our own
    // sentences.
    std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
    if (buf != nullptr) ::LocalFree(buf);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    return text.empty() ? "WinHTTP error " + std::to_string(code) : narrow(text);
}

bool is_timeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT; }

// Other 3xx replies, such as 304, go to the caller as they are.
bool is_redirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A WinHTTP handle, closed when the holder goes.
struct Internet {
    HINTERNET h = nullptr;
    Internet() = default;
    explicit Internet(HINTERNET x) : h(x) {}
    // The source is left null, so a handle is closed by one holder only.
    Internet(Internet&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Internet& operator=(Internet&& o) noexcept {
        // Without this test, assigning a holder to itself would close the handle and then keep the
        // dead value.
        if (this != &o) {
            if (h != nullptr) winhttp().CloseHandle(h);
            h = std::exchange(o.h, nullptr);
        }
        return *this;
    }
    ~Internet() {
        if (h != nullptr) winhttp().CloseHandle(h);
    }
};

// The deadline is fixed once in get and copied to each hop and to the response, so redirects and
// body share one time budget.
struct Limits {
    Clock::time_point deadline;
    HttpClientOptions options;

    // The wait for one step, cut to what is left of the total: a limit of 300 ms gives 300 with 20
    // s left, but 120 with 120 ms left. The result is at least 1, because WinHTTP takes 0 as no
    // time limit at all.
    int step_ms(std::optional<std::chrono::milliseconds> limit) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (limit) left = std::min(left, *limit);
        return static_cast<int>(std::max<long long>(left.count(), 1));
    }
    // Names the limit that ran out. A wait cut to the deadline may end slightly before it, so
    // within 5 ms of the deadline the total is blamed.
    std::string timeout_text(std::optional<std::chrono::milliseconds> limit, const char* what) const {
        if (!limit || Clock::now() + std::chrono::milliseconds(5) >= deadline)
            return "请求超时（超过 " + seconds_text(options.total_timeout) + " 秒）";
        return std::string(what) + "超时（" + seconds_text(*limit) + " 秒）";
    }
};

// A loopback address of `host` (a literal, or a name looked up), for a
// plain http hop; none when the name means another machine.
std::optional<std::string> loopback_address(const std::string& host) {
    // The zeroed family asks for IPv4 and IPv6 alike; naming the socket type avoids repeated
    // entries for the same address.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::optional<std::string> out;
    // Stops at the first loopback address and passes over others, so a name that has both kinds
    // still connects locally.
    for (addrinfo* a = found; a != nullptr && !out; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127 && ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                out = text;
        } else if (a->ai_family == AF_INET6) {
            // Only ::1 counts here, and it is returned in brackets as in a URL: [::1].
            auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) && ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
                out = "[" + std::string(text) + "]";
        }
    }
    ::freeaddrinfo(found);
    return out;
}

// What one hop leaves behind: the open handles and the values read from the head. The request is
// declared after its connection and is therefore closed before it.
struct Hop {
    Internet connection;
    Internet request;
    unsigned status = 0;
    std::optional<std::uint64_t> length;
    std::optional<std::string> location;
};

// Asks for the size first, then for the text. A header that is absent fails with another code than
// ERROR_INSUFFICIENT_BUFFER and gives none.
std::optional<std::wstring> header_text(HINTERNET request, DWORD which) {
    DWORD size = 0;
    winhttp().QueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                          WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring buf(size / sizeof(wchar_t), L'\0');
    if (!winhttp().QueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    // Sizes are in bytes, and only the first one includes the terminator. For the value 100 the
    // first call reports 8 bytes, so four units are reserved; the second reports 6, which leaves
    // the three digits.
    buf.resize(size / sizeof(wchar_t));
    return buf;
}

// One hop, blocking: connect, send, read the reply's head.
Result<Hop> open_hop(HINTERNET session, const Limits& limits, const std::string& url) {
    auto u = parse_url(url);
    if (!u) return make_error("无效的地址: " + utf8::sanitize(url));
    const bool tls = u->scheme == "https";
    const auto& options = limits.options;
    // The host to dial. For https it stays the name from the URL, because WinHTTP checks the
    // certificate against it.
    std::string connect_host = u->host;
    if (!tls) {
        if (!(options.plain_http_to_loopback && is_loopback_host(u->host))) return make_error(unsafe_address_text(url));
        // Plain http goes to this machine only, whatever a name says.
        auto address = loopback_address(u->host);
        if (!address) return make_error(unsafe_address_text(url));
        // Dialling the address that was just checked rules out a second lookup with a different
        // answer.
        connect_host = *address;
    }
    const int connect_ms = limits.step_ms(options.connect_timeout);
    const int read_ms = limits.step_ms(options.read_timeout);
    // The order is lookup, connect, send, receive. This comes before the request is opened,
    // because a request takes its time limits from the session at that moment; each hop sets them
    // anew as the deadline nears.
    winhttp().SetTimeouts(session, connect_ms, connect_ms, read_ms, read_ms);

    Hop hop;
    hop.connection = Internet(winhttp().Connect(session, widen(connect_host).c_str(), u->port, 0));
    if (hop.connection.h == nullptr) return make_error("连接 " + u->host_header + " 失败: " + winhttp_text(::GetLastError()));
    // The secure flag is what turns TLS on; the port number alone would not.
    hop.request = Internet(winhttp().OpenRequest(hop.connection.h, L"GET", widen(u->target).c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                tls ? WINHTTP_FLAG_SECURE : 0));
    if (hop.request.h == nullptr) return make_error("发送请求失败: " + winhttp_text(::GetLastError()));
    // WinHTTP follows redirects by itself unless told not to, and those hops would escape the
    // transport rule and the count in get.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    winhttp().SetOption(hop.request.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // The hops share a session, which would otherwise send cookies set by one reply along with the
    // next request.
    DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
    winhttp().SetOption(hop.request.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);

    // WinHTTP writes the Host header itself, from the address it connects
    // to: a name looked up by us here still goes out under its own name.
    std::wstring headers = L"Accept: */*\r\nConnection: close\r\n";
    if (connect_host != u->host) headers = L"Host: " + widen(u->host_header) + L"\r\n" + headers;
    if (!winhttp().SendRequest(hop.request.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                              WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
        // Read at once, since a later call may overwrite the code. Lookup, connection and TLS
        // handshake all take place inside SendRequest, which is why a timeout here is reported as
        // one of connecting.
        const DWORD e = ::GetLastError();
        if (is_timeout(e)) return make_error(limits.timeout_text(options.connect_timeout, "连接"));
        return make_error("连接 " + u->host_header + " 失败: " + winhttp_text(e));
    }
    if (!winhttp().ReceiveResponse(hop.request.h, nullptr)) {
        const DWORD e = ::GetLastError();
        if (is_timeout(e)) return make_error(limits.timeout_text(options.read_timeout, "读取"));
        return make_error("读取回复失败: " + winhttp_text(e));
    }
    // The number flag makes WinHTTP write the status as a DWORD rather than as text.
    DWORD status = 0, size = sizeof status;
    winhttp().QueryHeaders(hop.request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    hop.status = status;
    if (auto len = header_text(hop.request.h, WINHTTP_QUERY_CONTENT_LENGTH)) {
        // stoull throws for text that is not a number and for one that is too large. The length
        // then stays unknown, and the reply is still used.
        try {
            hop.length = std::stoull(narrow(*len));
        } catch (...) {
        }
    }
    if (auto loc = header_text(hop.request.h, WINHTTP_QUERY_LOCATION)) hop.location = narrow(*loc);
    return hop;
}

class Response final : public HttpResponse {
public:
    Response(Internet session, Hop hop, Limits limits)
        : session_(std::move(session)), hop_(std::move(hop)), limits_(std::move(limits)) {}

    unsigned status() const override { return hop_.status; }
    std::string status_text() const override {
        DWORD size = 0;
        std::string reason;
        winhttp().QueryHeaders(hop_.request.h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                              WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
        if (size > 0) {
            std::wstring buf(size / sizeof(wchar_t), L'\0');
            if (winhttp().QueryHeaders(hop_.request.h, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX,
                                      buf.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
                buf.resize(size / sizeof(wchar_t));
                reason = narrow(buf);
            }
        }
        // A reply may come without a reason phrase; the text is then the bare number, such as 404.
        if (reason.empty()) return std::to_string(hop_.status);
        return std::to_string(hop_.status) + " " + reason;
    }
    std::optional<std::uint64_t> content_length() const override { return hop_.length; }

    // Each call reads one piece. Failure and end are both remembered, so a further call repeats
    // the same error or the empty text without touching the request again.
    asio::awaitable<Result<std::string>> next_piece() override {
        if (failure_) co_return make_error(*failure_);
        if (done_) co_return std::string();
        auto ex = co_await asio::this_coro::executor;
        HINTERNET request = hop_.request.h;
        // Worked out for each piece, so a steady but slow sender passes the read limit and is
        // still stopped by the total.
        const int wait_ms = limits_.step_ms(limits_.options.read_timeout);
        winhttp().SetTimeouts(session_.h, wait_ms, wait_ms, wait_ms, wait_ms);
        // The open request no longer follows the session's limits, so the new wait is also set on
        // the request itself.
        winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, const_cast<int*>(&wait_ms), sizeof wait_ms);
        struct Read {
            std::string bytes;
            DWORD error = 0;
        };
        // The error code travels back inside Read, because this coroutine may go on in a different
        // thread from the one that failed. The lambda holds just the raw handle, so the response
        // must outlive the read.
        Read got = co_await run_blocking(ex, [request] {
            Read r;
            r.bytes.resize(kPieceSize);
            DWORD n = 0;
            if (!winhttp().ReadData(request, r.bytes.data(), static_cast<DWORD>(r.bytes.size()), &n)) {
                r.error = ::GetLastError();
                n = 0;
            }
            r.bytes.resize(n);
            return r;
        });
        if (got.error != 0) {
            failure_ = is_timeout(got.error) ? limits_.timeout_text(limits_.options.read_timeout, "读取")
                                             : std::string("连接在回复结束前断开");
            co_return make_error(*failure_);
        }
        // A successful read of 0 bytes is how WinHTTP reports the end of the body.
        if (got.bytes.empty()) done_ = true;
        co_return std::move(got.bytes);
    }

private:
    // Declared before hop_ and so closed after it: request, connection, session.
    Internet session_;
    Hop hop_;
    Limits limits_;
    std::optional<std::string> failure_;
    bool done_ = false;
};

class Client final : public HttpClient, public std::enable_shared_from_this<Client> {
public:
    explicit Client(HttpClientOptions options) : options_(std::move(options)) {}

    asio::awaitable<Result<std::unique_ptr<HttpResponse>>> get(std::string url) override {
        // Keeps the client alive while the coroutine is suspended, even if the caller drops its
        // pointer.
        auto self = shared_from_this();
        auto ex = co_await asio::this_coro::executor;
        // The clock starts before WinHTTP is loaded, so loading counts towards the total.
        Limits limits{Clock::now() + options_.total_timeout, options_};
        // Has to come before Open, whose pointer is null when loading failed.
        if (DWORD e = winhttp_error(); e != 0)
            co_return make_error("创建 HTTP 客户端失败: " + winhttp_text(e));
        // A session for each get, because open_hop changes the session's time limits and parallel
        // requests would disturb each other.
        Internet session(winhttp().Open(widen(options_.user_agent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (session.h == nullptr) co_return make_error("创建 HTTP 客户端失败: " + winhttp_text(::GetLastError()));
        // TLS 1.2 or later only.
        DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
        protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
        winhttp().SetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
        std::string current = url;
        for (int redirects = 0;; ++redirects) {
            // The holder cannot be copied into the lambda, so the raw handle goes; session stays
            // in this frame until the hop is done.
            HINTERNET s = session.h;
            auto hop = co_await run_blocking(ex, [s, limits, current] { return open_hop(s, limits, current); });
            if (!hop) co_return make_error(hop.error());
            // A redirect without a Location leads nowhere and is returned as an ordinary reply.
            // The session moves along, as the body is still to be read through it.
            if (!is_redirect(hop->status) || !hop->location)
                co_return std::unique_ptr<HttpResponse>(
                    std::make_unique<Response>(std::move(session), std::move(*hop), limits));
            // Counts the redirects already followed: five are allowed, so the sixth request may
            // still succeed, but another redirect in its reply fails.
            if (redirects == kMaxRedirects)
                co_return make_error("重定向次数过多（超过 " + std::to_string(kMaxRedirects) + " 次）: " + url);
            // open_hop has already parsed current, so the dereference holds. A relative Location
            // is resolved against the hop that sent it, and the result is checked by the next
            // open_hop.
            auto next = resolve_location(*parse_url(current), *hop->location);
            if (!next) co_return make_error("无效的重定向地址: " + utf8::sanitize(*hop->location));
            current = std::move(*next);
        }
    }

private:
    HttpClientOptions options_;
};

}  // namespace

std::string unsafe_address_text(std::string_view url) {
    // The address may come from a server's Location header, so it is sanitized before it enters a
    // message.
    return "不安全的更新地址（只允许 https，本机地址除外）: " + utf8::sanitize(url);
}

// Does not load WinHTTP: if the DLL cannot be used, the first get reports it. An empty variable
// counts as unset.
Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    if (const char* ca = std::getenv("MCP_UPDATE_CA_FILE"); ca != nullptr && *ca != '\0') {
        // WinHTTP trusts the Windows certificate store only; an extra CA
        // belongs there, not in a variable this client would have to
        // honour by switching its own checks off.
        return make_error("MCP_UPDATE_CA_FILE 在 Windows 上不受支持: 请把 CA 证书导入系统证书存储");
    }
    return std::shared_ptr<HttpClient>(std::make_shared<Client>(std::move(options)));
}

}  // namespace tovik::update
