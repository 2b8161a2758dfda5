// The feedback session: one request of the agent waiting for the user's
// answer, with the records that carry the answer back.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/broadcast.h"
#include "util/notify.h"
#include "base/result.h"

namespace tovik::web {

// One attached image as the page sends it.
struct ImageData {
    std::string name;
    std::string data;  // standard Base64, no data-URL prefix
    std::uint64_t size = 0;
    std::string mime_type;  // empty when the page gave none

    bool operator==(const ImageData&) const = default;
};

// The answer handed back to the agent.
struct FeedbackResult {
    std::string tovik_back;
    std::string command_logs;  // the session's command logs joined with "\n"
    std::vector<ImageData> images;

    bool operator==(const FeedbackResult&) const = default;
};

nlohmann::json to_json(const ImageData& img);
nlohmann::json to_json(const FeedbackResult& r);
nlohmann::json to_json(FeedbackResult&& r);  // moves the texts, pictures included

// Reads an image object: `name` and `data` strings, `size` a non-negative
// integer, `mime_type` an optional string (null is refused); other keys are
// ignored. Duplicate keys cannot reach here: the JSON parser keeps the last.
// The strings are moved out of `v`.
Result<ImageData> read_image_data(nlohmann::json&& v);
// Reads an array of image objects; the first element that fails fails all.
Result<std::vector<ImageData>> read_image_list(nlohmann::json&& v);

// The images as objects for the page: {name, data "data:{mime};base64,{data}", size}.
nlohmann::json build_image_data_urls(const std::vector<ImageData>& images);
// The MIME type used above: `mime_type` when set, else from the name's ending.
std::string image_mime_type(const ImageData& img);

constexpr std::size_t kSessionChannelCapacity = 100;

enum SessionStatus : std::uint8_t { kWaitingForFeedback = 1, kCompleted = 2 };

// Lives in WebServer::current_session and is only read or changed under
// that lock. The notifier and the broadcaster are shared handles, so a
// launcher or a WebSocket connection can wait on them after unlocking.
class FeedbackSession {
public:
    // A new session with a fresh UUID v4 id and a channel with no subscriber.
    static FeedbackSession create(boost::asio::any_io_executor ex, std::string project_directory,
                                  std::string summary, std::uint64_t timeout);

    FeedbackSession(FeedbackSession&&) noexcept = default;
    FeedbackSession& operator=(FeedbackSession&&) noexcept = default;

    std::string session_id;
    std::string project_directory;
    std::string summary;
    std::vector<std::string> command_logs;
    std::optional<FeedbackResult> result;
    std::shared_ptr<Notify> notifier;
    BroadcastSender broadcaster{kSessionChannelCapacity};
    std::uint64_t timeout = 0;  // seconds, 0 = none
    bool archived = false;
    std::uint8_t status = kWaitingForFeedback;
    // A call waits for this session's answer: set by its launcher for as
    // long as it waits. Only then is an answer from a page taken.
    bool awaited = false;
    // Why the waiting call ended without the user's answer ("timeout",
    // "cancelled", "window_closed"); empty otherwise.
    std::string ended_reason;

    // Sends the value as compact JSON to every subscribed page; without
    // subscribers the message is dropped.
    void broadcast(const nlohmann::json& message);
    // Stores the answer (replacing any earlier one), sets status 2 and
    // signals the notifier once.
    void complete(FeedbackResult r);
    void add_command_log(std::string_view entry);
    // The command logs joined with "\n".
    std::string joined_command_logs() const;
    // Broadcasts the session_updated / new_session_created announcement.
    void announce_new_session();
    // Ends the wait for an answer without one: records `reason` and tells
    // the pages that this request ended (notification session.requestEnded).
    void end_unanswered(const char* reason);
    // A new receiver of this session's channel.
    BroadcastReceiver subscribe(boost::asio::any_io_executor ex) const { return broadcaster.subscribe(std::move(ex)); }

private:
    FeedbackSession() = default;
};

// A random UUID version 4, 36 lower-case characters.
std::string new_uuid_v4();

}  // namespace tovik::web
