/*
 * Makes one random token per process, stores it in a private file named after the port, and finds
 * other servers' tokens from the port in a URL. Publishing picks a folder with token_dir, writes
 * the file and then registers it for removal at exit; reading walks the same two base folders in
 * the same order but creates nothing. The URL functions work on text alone, and the peer functions
 * join them with split_url and loopback_name, so a token file is read only for a loopback host.
 */
#include "web/http/token.h"

#include <cstdlib>
#include <random>

#include "platform/exit_cleanup.h"
#include "platform/fs_write.h"
#include "platform/paths.h"
#include "platform/private_file.h"

namespace tovik::web {

namespace fs = std::filesystem;

namespace {

// Both the length random_token makes and the shortest is_token_text accepts, so raising it would
// also refuse shorter tokens written by servers already running.
constexpr std::size_t kTokenHexDigits = 32;

// Upper-case digits are refused. Text that passes needs no escaping in a URL, a header or HTML.
bool is_token_text(std::string_view t) {
    if (t.size() < kTokenHexDigits || t.size() > 128) return false;
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// An unset, empty or relative value counts as no folder. A relative one would depend on the
// working directory, and two processes could then look in different places.
std::optional<fs::path> runtime_base() {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    if (v == nullptr || *v == '\0') return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p / "mcp-ai-tovik";
}

std::optional<fs::path> fallback_base() {
    auto roaming = platform::roaming_data_dir();
    if (!roaming) return std::nullopt;
    return *roaming / "mcp-ai-tovik" / "run";
}

// Writer and reader both take the name from here; they find each other only while it is the same.
std::string file_name(std::uint16_t port) { return "web-" + std::to_string(port) + ".token"; }

struct UrlParts {
    std::string host;  // IPv6 without brackets
    std::uint16_t port = 80;
};

std::optional<UrlParts> split_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view rest = url.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) return std::nullopt;  // no credentials here
    UrlParts parts;
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        // Without a colon the position is npos, and substr then takes the whole authority.
        parts.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (!port_text.empty()) {
        unsigned v = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
            // Checked after every digit, so v cannot overflow on a long run of digits: it never
            // passes 65535 * 10 + 9 = 655359.
            if (v > 65535) return std::nullopt;
        }
        parts.port = static_cast<std::uint16_t>(v);
    }
    if (parts.host.empty()) return std::nullopt;
    return parts;
}

// Compares text and resolves no names. "127.0.0.1.evil.example" begins like a loopback address but
// fails at its first letter, and "127.1" fails for having one dot instead of three.
bool loopback_name(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

// The span of the query of `url` (after '?', before '#'); npos when none.
std::pair<std::size_t, std::size_t> query_span(std::string_view url) {
    auto q = url.find('?');
    auto hash = url.find('#');
    if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) return {std::string_view::npos, 0};
    std::size_t end = hash == std::string_view::npos ? url.size() : hash;
    return {q + 1, end - (q + 1)};
}

std::string random_token() {
    std::random_device rd;  // the kernel's random source
    static const char* hex = "0123456789abcdef";
    std::string t;
    while (t.size() < kTokenHexDigits) {
        // Each draw gives eight digits, lowest four bits first, so four draws fill the 32. A draw
        // of 0x1234abcd adds "dcba4321".
        std::uint32_t r = rd();
        for (int j = 0; j < 8; ++j) {
            t += hex[r & 0xF];
            r >>= 4;
        }
    }
    return t;
}

// Trims the newline publish_token adds. Leading blanks stay and make the text invalid.
std::optional<std::string> token_from_file_text(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
    if (!is_token_text(t)) return std::nullopt;
    return std::string(t);
}

}  // namespace

const std::string& process_token() {
    // A local static is initialized once even when several threads make the first call together.
    static const std::string token = random_token();
    return token;
}

std::string legacy_cookie_name(std::uint16_t port) { return "tovik_token_" + std::to_string(port); }

std::string url_with_token(std::string_view url, std::string_view token) {
    std::string_view fragment;
    // The fragment is set aside and put back last; a parameter added behind "#" would be part of
    // the fragment and never reach the server.
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
        fragment = url.substr(hash);
        url = url.substr(0, hash);
    }
    std::string out(url);
    auto scheme_end = out.find("://");
    // The search starts past "://" so that its slashes are not taken for the path. npos means a
    // bare host, which needs a "/"; text without a scheme gets 0 and is left as it is.
    std::size_t path_start = scheme_end == std::string::npos ? 0 : out.find_first_of("/?", scheme_end + 3);
    if (path_start == std::string::npos) out += '/';
    if (out.find('?') == std::string::npos) out += '?';
    else if (out.back() != '?' && out.back() != '&') out += '&';
    out += "token=";
    // Added without percent-encoding, so the caller must pass URL-ready text. A token parameter
    // already in the URL stays in front, and token_in_url would find that one first.
    out += token;
    out += fragment;
    return out;
}

std::string tokened_url(std::string_view url) { return url_with_token(url, process_token()); }

// The first match wins and its value is not decoded. "token=" gives an empty string, while a bare
// "token" gives nothing.
std::optional<std::string> token_in_url(std::string_view url) {
    auto [start, len] = query_span(url);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view query = url.substr(start, len);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.rfind("token=", 0) == 0) return std::string(pair.substr(6));
    }
    return std::nullopt;
}

std::string url_without_token(std::string_view url) {
    auto [start, len] = query_span(url);
    if (start == std::string_view::npos) return std::string(url);
    std::string_view query = url.substr(start, len);
    std::string kept;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pairs are dropped along with the token, so "a=1&&b=2" becomes "a=1&b=2".
        if (pair == "token" || pair.rfind("token=", 0) == 0 || pair.empty()) continue;
        if (!kept.empty()) kept += '&';
        kept += pair;
    }
    // start - 1 is the "?" itself; it is cut here and comes back only if some pair was kept.
    std::string out(url.substr(0, start - 1));
    if (!kept.empty()) out += "?" + kept;
    out += url.substr(start + len);
    return out;
}

std::optional<fs::path> token_dir() {
    if (auto base = runtime_base()) {
        // The runtime folder is the session's to make, never ours.
        std::error_code ec;
        if (fs::is_directory(base->parent_path(), ec) && platform::make_private_dir(*base)) return base;
    }
    if (auto base = fallback_base()) {
        std::error_code ec;
        // The error is ignored because make_private_dir then fails as well and reports it.
        fs::create_directories(base->parent_path(), ec);
        if (platform::make_private_dir(*base)) return base;
    }
    return std::nullopt;
}

std::optional<fs::path> token_file(std::uint16_t port) {
    auto dir = token_dir();
    if (!dir) return std::nullopt;
    return *dir / file_name(port);
}

Result<fs::path> publish_token(std::uint16_t port) {
    auto dir = token_dir();
    if (!dir) return make_error("创建令牌目录失败");
    const fs::path target = *dir / file_name(port);
    if (auto written = platform::write_private_file(target, process_token() + "\n"); !written)
        return make_error("写入令牌文件失败: " + written.error());
    // Registered only once the write has succeeded.
    platform::remove_at_exit(target);
    return target;
}

Result<fs::path> write_page_opener(std::string_view url) {
    auto parts = split_url(url);
    if (!parts) return make_error("无效的页面地址");
    auto dir = token_dir();
    if (!dir) return make_error("创建令牌目录失败");
    std::string address;
    // The address goes into two double-quoted attributes, so its "&" is written "&amp;" and the
    // browser turns it back when it reads the page.
    for (char c : url_with_token(url, process_token())) {
        if (c == '&') address += "&amp;";
        else if (c == '"') address += "&quot;";
        else if (c == '<') address += "&lt;";
        else if (c == '>') address += "&gt;";
        else address += c;
    }
    const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                             "<meta name=\"referrer\" content=\"no-referrer\">"
                             "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">"
                             "<title>MCP AI Tovik</title></head>\n<body><p><a href=\"" + address +
                             "\">MCP AI Tovik</a></p></body></html>\n";
    const fs::path target = *dir / ("open-" + std::to_string(parts->port) + ".html");
    if (auto written = platform::write_private_file(target, page); !written)
        return make_error("写入页面文件失败: " + written.error());
    platform::remove_at_exit(target);
    return target;
}

void withdraw_token(const fs::path& file) {
    // Comes before the removal, so that the cleanup at exit cannot delete a file another process
    // has since published for the same port.
    platform::forget_at_exit(file);
    std::error_code ec;
    fs::remove(file, ec);
}

std::optional<std::string> read_peer_token(std::uint16_t port) {
    // A folder that is missing or not private, or a file without a valid token, only moves the
    // search on, since the peer may have published in the other folder.
    for (const auto& base : {runtime_base(), fallback_base()}) {
        if (!base || !platform::is_private_dir(*base)) continue;
        if (auto t = token_from_file_text(platform::read_private_file(*base / file_name(port), 160))) return t;
    }
    return std::nullopt;
}

std::optional<std::string> peer_token_for(std::string_view url) {
    auto parts = split_url(url);
    if (!parts) return std::nullopt;
    // A token in the URL is used for any host, since the caller supplied it; an empty one falls
    // through to the token file.
    if (auto own = token_in_url(url); own && !own->empty()) return own;
    if (!loopback_name(parts->host)) return std::nullopt;
    return read_peer_token(parts->port);
}

std::string peer_page_url(std::string_view url) {
    // Any token parameter, even an empty one, leaves the URL unchanged, so a second one is never
    // added.
    if (token_in_url(url)) return std::string(url);
    auto parts = split_url(url);
    if (!parts || !loopback_name(parts->host)) return std::string(url);
    auto token = read_peer_token(parts->port);
    return token ? url_with_token(url, *token) : std::string(url);
}

}  // namespace tovik::web
