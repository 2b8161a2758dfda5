#include "web/http/static_reply.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "web/http/assets.h"
#include "web/http/compression.h"
#include "web/http/wire_body.h"

namespace tovik::web {

namespace {

constexpr std::size_t kEncodings = 5;
// (encoding, keep-alive, HTTP/1.0 or 1.1, stamped or not)
constexpr std::size_t kSlots = kEncodings * 2 * 2 * 2;

struct AssetEntry {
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

AssetEntry& entry_for(const AssetRecord& asset) {
    auto& head = g_buckets[(reinterpret_cast<std::uintptr_t>(&asset) >> 4) % kBuckets];
    Node* seen = head.load(std::memory_order_acquire);
    for (Node* n = seen; n; n = n->next)
        if (n->key == &asset) return n->entry;
    auto fresh = std::make_unique<Node>();
    fresh->key = &asset;
    for (;;) {
        fresh->next = seen;
        if (head.compare_exchange_weak(seen, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
            return fresh.release()->entry;
        // Someone else added a node: it may be this file's.
        for (Node* n = seen; n; n = n->next)
            if (n->key == &asset) return n->entry;
    }
}

}  // namespace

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
    out += "Content-Length: ";
    out += std::to_string(content_length);
    out += "\r\n";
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
    const Encoding enc =
        ae == req.end() ? Encoding::identity : choose_encoding(ae->value(), br_and_zstd_for(*res.asset));
    // A stamped address's reply carries Cache-Control (web/static_routes.h), the same for all of them.
    const bool stamped = res.headers.find(http::field::cache_control) != res.headers.end();
    const std::size_t index =
        ((static_cast<std::size_t>(enc) * 2 + (keep_alive ? 1 : 0)) * 2 + (version == 11 ? 1 : 0)) * 2 + (stamped ? 1 : 0);

    AssetEntry& entry = entry_for(*res.asset);
    std::atomic<const PreparedReply*>& slot = entry.replies[index];
    if (const PreparedReply* p = slot.load(std::memory_order_acquire)) return p;

    // What the general path would send, laid out once. Concurrent first
    // requests may both build it; the first one stored wins.
    Response copy = res;
    WireBody body = encode_body(req, copy);
    if (!body.owned.empty()) return nullptr;  // not an embedded file's bytes
    auto built = std::make_unique<PreparedReply>();
    built->head = serialize_head(copy.status, version, copy.headers, body.view.size(), keep_alive);
    built->compressed = body.shared;
    built->body = body.shared ? std::string_view(*body.shared) : body.view;
    const PreparedReply* expected = nullptr;
    if (slot.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel, std::memory_order_acquire))
        return built.release();
    return expected;
}

}  // namespace tovik::web
