// For tests: one GET through the update's HTTP client, read to its end,
// with what went wrong kept apart by where it happened (getting the head,
// or reading the body). Runs on a runtime of its own in the calling thread.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

#include "update/http_client.h"
#include "util/runtime.h"

namespace tovik::update::testing {

struct Fetched {
    std::string get_error;   // empty: the head was read
    std::string body;        // the pieces read
    std::string body_error;  // empty: the body ended normally
    unsigned status = 0;     // set once the head was read
};

inline boost::asio::awaitable<Fetched> fetch_all(HttpClientOptions options, std::string url) {
    Fetched out;
    auto client = HttpClient::create(options);
    if (!client) {
        out.get_error = "client: " + client.error();
        co_return out;
    }
    auto getting = (*client)->get(url);
    auto res = co_await std::move(getting);
    if (!res) {
        out.get_error = res.error();
        co_return out;
    }
    out.status = (*res)->status();
    for (;;) {
        auto reading = (*res)->next_piece();
        auto piece = co_await std::move(reading);
        if (!piece) {
            out.body_error = piece.error();
            break;
        }
        if (piece->empty()) break;
        out.body += *piece;
    }
    co_return out;
}

inline Fetched fetch(HttpClientOptions options, std::string url) {
    auto rt = Runtime::current_thread();
    return rt->block_on(fetch_all(std::move(options), std::move(url)));
}

}  // namespace tovik::update::testing
