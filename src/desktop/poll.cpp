#include "desktop/poll.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "desktop/http_get.h"
#include "util/console.h"

namespace tovik::desktop {

using nlohmann::json;

bool session_poll_step(SessionPollState& state, std::string_view body) {
    json reply = json::parse(body, nullptr, false);
    if (reply.is_discarded()) return false;

    auto member = [&](const char* key) -> const json* {
        if (!reply.is_object()) return nullptr;
        auto it = reply.find(key);
        return it == reply.end() ? nullptr : &*it;
    };
    const json* has_session = member("has_session");
    if (has_session == nullptr || !has_session->is_boolean() || !has_session->get<bool>()) {
        state.previous_had_no_session = true;
        return false;
    }

    std::optional<std::string> current;
    if (const json* id = member("session_id"); id != nullptr && id->is_string()) current = id->get<std::string>();
    const json* done = member("feedback_completed");
    bool completed = done != nullptr && done->is_boolean() && done->get<bool>();

    bool is_new = (current && current != state.last_session_id) || state.previous_had_no_session;
    state.last_session_id = std::move(current);
    state.previous_had_no_session = false;
    return is_new && !completed;
}

std::string current_session_url(std::string_view viewer_url) {
    while (!viewer_url.empty() && viewer_url.back() == '/') viewer_url.remove_suffix(1);
    return std::string(viewer_url) + "/api/current-session";
}

void poll_current_session(const std::string& viewer_url, const PostCommand& post, std::stop_token stop,
                          SessionPollTiming timing, const std::string& token) {
    const std::string url = current_session_url(viewer_url);
    SessionPollState state;
    std::string tag;  // the entity tag of the last reply read
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(m);
            if (cv.wait_for(lock, stop, timing.interval, [] { return false; }) || stop.stop_requested()) return;
        }
        auto reply = http_get(url, timing.request_timeout, kDefaultMaxBody, token, tag);
        if (!reply) continue;  // no server, too slow: ask again later
        // Unchanged since the last reply read: nothing new to see (and no
        // summary of megabytes fetched and parsed every second).
        if (reply->status == 304) continue;
        tag = reply->etag;
        if (session_poll_step(state, reply->body)) {
            eprintln("[BG-POLL] 检测到新会话，发送 Restore 命令");
            (void)post(WindowCommand::Restore);
        }
    }
}

bool start_session_poll_thread(std::string viewer_url, PostCommand post, std::string token) {
    try {
        std::thread([url = std::move(viewer_url), post = std::move(post), token = std::move(token)] {
            poll_current_session(url, post, {}, {}, token);
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace tovik::desktop
