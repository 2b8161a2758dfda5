/*
 * Builds an embedded file's ETag and the full bytes of its 200 reply once, then hands the same
 * bytes to later requests. A request leads from the record's address to a bucket chain, to the
 * file's entry, and there to one reply slot chosen by encoding, keep-alive and HTTP version.
 * Threads share nodes and replies through atomic pointers: each object is filled in first and then
 * published by compare-exchange, and a thread that loses the race drops its own copy and uses the
 * winner's.
 */
#include "web/static_reply.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "web/assets.h"
#include "web/compression.h"
#include "web/http_server.h"

namespace tovik::web {

namespace {

// Must stay above the highest numeric value of Encoding, since prepared_reply turns that value
// straight into an array index.
constexpr std::size_t kEncodings = 5;
// (encoding, keep-alive, HTTP/1.0 or 1.1)
constexpr std::size_t kSlots = kEncodings * 2 * 2;

struct AssetEntry {
    std::string etag;
    std::array<std::atomic<const PreparedReply*>, kSlots> replies{};
};

// Embedded files live as long as the process, and so do their entries: at
// most one per file, each with a bounded number of replies, never freed.
// Insert-only chains behind atomic heads: every request reads without a
// lock, and only a file's first requests ever write.
struct Node {
    const AssetRecord* key;
    AssetEntry entry;
    Node* next = nullptr;
};
constexpr std::size_t kBuckets = 512;
std::array<std::atomic<Node*>, kBuckets> g_buckets{};

// Takes the first 16 bytes of the SHA-256 if any of its bytes is nonzero, and otherwise hashes the
// content. The 32 hex digits are followed by a dash and the size in decimal, so a 1234-byte file's
// tag ends in -1234 before the closing quote.
std::string make_etag(const AssetRecord& asset) {
    static constexpr char hex[] = "0123456789abcdef";
    std::array<std::uint8_t, 16> digest{};
    const bool has_digest = std::any_of(asset.sha256.begin(), asset.sha256.end(), [](auto b) { return b != 0; });
    if (has_digest) {
        std::copy_n(asset.sha256.begin(), digest.size(), digest.begin());
    } else {
        // Two FNV-1a runs with different offsets: enough to tell files apart.
        std::uint64_t a = 14695981039346656037ull, b = 0x9e3779b97f4a7c15ull;
        for (unsigned char c : asset.content) {
            a = (a ^ c) * 1099511628211ull;
            b = (b ^ c) * 0x100000001b3ull + 1;
        }
        for (int i = 0; i < 8; ++i) {
            digest[i] = static_cast<std::uint8_t>(a >> (8 * i));
            digest[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
        }
    }
    std::string out = "W/\"";
    for (auto byte : digest) {
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    out += '-';
    out += std::to_string(asset.content.size());
    out += '"';
    return out;
}

AssetEntry& entry_for(const AssetRecord& asset) {
    auto& head = g_buckets[(reinterpret_cast<std::uintptr_t>(&asset) >> 4) % kBuckets];
    Node* seen = head.load(std::memory_order_acquire);
    for (Node* n = seen; n; n = n->next)
        if (n->key == &asset) return n->entry;
    auto fresh = std::make_unique<Node>();
    fresh->key = &asset;
    fresh->entry.etag = make_etag(asset);
    for (;;) {
        // A failed exchange reloads seen with the current head, so the link must be set again on
        // each pass. The weak form may also fail with the head unchanged, which only repeats the
        // loop.
        fresh->next = seen;
        if (head.compare_exchange_weak(seen, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
            return fresh.release()->entry;
        // Someone else added a node: it may be this file's.
        for (Node* n = seen; n; n = n->next)
            if (n->key == &asset) return n->entry;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view opaque(std::string_view tag) {
    if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
    return tag;
}

}  // namespace

std::string_view asset_etag(const AssetRecord& asset) { return entry_for(asset).etag; }

// Walks the comma-separated list, skipping empty items and ignoring W/ on both sides: for the tag
// W/"b", the header "a", W/"b" fails on its first item and matches on its second. An empty header
// matches nothing.
bool etag_matches(std::string_view header, std::string_view etag) {
    const std::string_view want = opaque(etag);
    while (!header.empty()) {
        const auto comma = header.find(',');
        const std::string_view item = trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        if (item == "*") return true;
        if (!item.empty() && opaque(item) == want) return true;
    }
    return false;
}

std::string serialize_head(http::status status, unsigned version, const http::fields& headers,
                           std::size_t content_length, bool keep_alive) {
    std::string out;
    out.reserve(256);
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(static_cast<unsigned>(status));
    out += ' ';
    out += http::obsolete_reason(status);
    out += "\r\n";
    for (const auto& f : headers) {
        out += f.name_string();
        out += ": ";
        out += f.value();
        out += "\r\n";
    }
    if (status != http::status::not_modified && status != http::status::no_content) {
        out += "Content-Length: ";
        out += std::to_string(content_length);
        out += "\r\n";
    }
    // Connection is written only where it differs from the version's default: HTTP/1.0 closes
    // after a reply, HTTP/1.1 stays open.
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
    if (version != 10 && !keep_alive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

const PreparedReply* prepared_reply(const Request& req, Response& res, bool keep_alive) {
    if (!res.asset || !res.prepared || res.status != http::status::ok) return nullptr;
    const unsigned version = req.version();
    if (version != 10 && version != 11) return nullptr;
    auto ae = req.find(http::field::accept_encoding);
    const Encoding enc = ae == req.end() ? Encoding::identity : choose_encoding(ae->value());
    // Gives each combination its own slot: encoding value 2 with keep-alive over HTTP/1.1 is (2 *
    // 2 + 1) * 2 + 1 = 11, and value 4 reaches the last slot, 19.
    const std::size_t index = (static_cast<std::size_t>(enc) * 2 + (keep_alive ? 1 : 0)) * 2 + (version == 11 ? 1 : 0);

    AssetEntry& entry = entry_for(*res.asset);
    std::atomic<const PreparedReply*>& slot = entry.replies[index];
    // A hit ignores the headers in res, so they must be the same for every request for this file.
    if (const PreparedReply* p = slot.load(std::memory_order_acquire)) return p;

    // What the general path would send, laid out once. Concurrent first
    // requests may both build it; the first one stored wins.
    Response copy = res;
    // Works on the copy, so res is still unchanged for the general path if nullptr is returned
    // below.
    WireBody body = encode_body(req, copy);
    if (!body.owned.empty()) return nullptr;  // not an embedded file's bytes
    auto built = std::make_unique<PreparedReply>();
    built->head = serialize_head(copy.status, version, copy.headers, body.view.size(), keep_alive);
    built->compressed = body.shared;
    built->body = body.shared ? std::string_view(*body.shared) : body.view;
    const PreparedReply* expected = nullptr;
    // On success the slot takes over ownership; on failure expected holds the reply already
    // stored, and built is freed on return.
    if (slot.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return built.release();
    return expected;
}

}  // namespace tovik::web
