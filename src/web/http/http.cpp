/*
 * Builds replies, takes request targets apart and compares entity tags. Targets and queries are
 * cut as views into the caller's string, and only decoded values become new strings. ReplyTag
 * folds values into one running 64-bit hash in which their order counts, and its quoted text is
 * the form that if_none_match_hits compares with the request's header lines.
 */
#include "web/http/http.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <functional>

#include "base/ascii.h"
#include "web/http/assets.h"

namespace tovik::web {

std::string_view Response::body_view() const { return asset ? asset->content : std::string_view(body); }

Response Response::empty(http::status status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::json(const nlohmann::json& value) {
    Response r;
    r.headers.set(http::field::content_type, "application/json");
    // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw
    // from dump().
    r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return r;
}

Response Response::text(http::status status, std::string body, std::string_view content_type) {
    Response r;
    r.status = status;
    r.headers.set(http::field::content_type, content_type);
    r.body = std::move(body);
    return r;
}

Response Response::html(std::string body) {
    return text(http::status::ok, std::move(body), "text/html; charset=utf-8");
}

Response Response::file(const AssetRecord& asset, std::string_view content_type) {
    Response r;
    r.headers.set(http::field::content_type, content_type);
    // Only the address is kept, so the record has to outlive the reply.
    r.asset = &asset;
    return r;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view target_query(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the string: "%41" passes at i = 0 (2 < 3), while the '%'
        // ending "100%" is copied as it is.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a '/'. The result is not decoded again, so "%2541"
                // becomes "%41".
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        auto eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        if (key == name) {
            // A bare name counts as present: asking "a&b" for "a" gives an empty string, not
            // nullopt.
            std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
            // '+' becomes a space before the escapes are decoded, so an encoded plus survives:
            // "a+b%2Bc" gives "a b+c".
            for (auto& c : value) {
                if (c == '+') c = ' ';
            }
            return percent_decode(value);
        }
    }
    return std::nullopt;
}

namespace {

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace

ReplyTag& ReplyTag::add(std::string_view bytes) {
    // The length goes in too: ("ab", "c") and ("a", "bc") differ.
    hash_ = mix(hash_ ^ std::hash<std::string_view>{}(bytes)) + bytes.size();
    return *this;
}

ReplyTag& ReplyTag::add(std::uint64_t value) {
    // mix(0) is 0; the added constant keeps a value of 0 from adding nothing but one more mixing
    // round.
    hash_ = mix(hash_ ^ mix(value + 0x632be59bd9b4e019ull));
    return *this;
}

std::string ReplyTag::text() const {
    // Two quotes, 16 hex digits and the terminating NUL take 19 bytes.
    char out[20];
    std::snprintf(out, sizeof out, "\"%016llx\"", static_cast<unsigned long long>(hash_));
    return out;
}

bool if_none_match_hits(const Request& req, std::string_view etag) {
    auto [it, end] = req.equal_range(http::field::if_none_match);
    for (; it != end; ++it) {
        std::string_view list = it->value();
        while (!list.empty()) {
            // A ReplyTag text is hex digits in quotes, so cutting at each comma cannot split one.
            auto comma = list.find(',');
            std::string_view item = trim_blanks(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            if (item.starts_with("W/")) item.remove_prefix(2);
            if (item == "*" || item == etag) return true;
        }
    }
    return false;
}

}  // namespace tovik::web
