// The updater's HTTP client: GET over http or https (OpenSSL; the chain is
// checked against the system's certificate store, plus the one CA that
// MCP_UPDATE_CA_FILE names, and the host name or IP address against the
// certificate), following up to 5 redirects, each hop under the transport
// rule: plain http only to a loopback host, and only when the caller
// allows it. The body is read piece by piece as it arrives.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovik::update {

inline constexpr int kMaxRedirects = 5;

struct HttpClientOptions {
    std::chrono::milliseconds total_timeout{10000};  // the whole request, body included
    // Name lookup, connection and TLS handshake of each hop; none: only the total.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Longest wait for the next bytes of the reply; none: only the total.
    std::optional<std::chrono::milliseconds> read_timeout;
    std::string user_agent;  // empty: no User-Agent header
    bool plain_http_to_loopback = false;
};

// The text of a refused address.
std::string unsafe_address_text(std::string_view url);

// A reply whose head has been read.
class HttpResponse {
public:
    virtual ~HttpResponse() = default;
    virtual unsigned status() const = 0;
    // The status number and its standard reason phrase: "404 Not Found".
    virtual std::string status_text() const = 0;
    virtual std::optional<std::uint64_t> content_length() const = 0;
    // The next piece of the body; an empty text once the body has ended.
    virtual boost::asio::awaitable<Result<std::string>> next_piece() = 0;
};

class HttpClient {
public:
    // Fails when the TLS set-up cannot be made (for instance when the file
    // MCP_UPDATE_CA_FILE names cannot be read as PEM).
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
    virtual ~HttpClient() = default;

    // Sends GET to `url` on the caller's executor. Fails for an address that
    // does not parse or is refused, a lookup, connection or TLS failure, a
    // timeout, a malformed reply head and too many redirects.
    virtual boost::asio::awaitable<Result<std::unique_ptr<HttpResponse>>> get(std::string url) = 0;
};

}  // namespace tovik::update
