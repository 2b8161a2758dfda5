/*
 * Converts feedback answers and images to JSON, reads images back from it, and carries a session
 * from creation to its end. Incoming JSON is checked for type before its values are used, and
 * errors come back as a Result. A session has two ways out: `complete` stores the answer and wakes
 * the waiter through the notifier, while `end_unanswered` only closes the request and tells the
 * pages. Messages to the pages go through `broadcast`. Nothing here takes a lock, so callers must
 * already hold the one that guards the session.
 */
#include "web/session.h"

#include <nlohmann/json.hpp>

#include <random>

#include "base/ascii.h"
#include "util/parallel.h"

namespace tovik::web {

using nlohmann::json;

json to_json(const ImageData& img) {
    json out = json::object();
    out["name"] = img.name;
    out["data"] = copy_text(img.data);  // megabytes for a photo
    out["size"] = img.size;
    out["mime_type"] = img.mime_type;
    return out;
}

// Chosen when the caller passes the result with std::move. Its texts are moved from afterwards and
// must not be read again.
json to_json(FeedbackResult&& r) {
    // Member by member: a braced list would copy the strings.
    json images = json::array();
    for (auto& img : r.images) {
        json one = json::object();
        one["name"] = std::move(img.name);
        one["data"] = std::move(img.data);
        one["size"] = img.size;
        one["mime_type"] = std::move(img.mime_type);
        images.push_back(std::move(one));
    }
    json out = json::object();
    out["tovik_back"] = std::move(r.tovik_back);
    out["command_logs"] = std::move(r.command_logs);
    out["images"] = std::move(images);
    return out;
}

json to_json(const FeedbackResult& r) {
    json images = json::array();
    for (const auto& img : r.images) images.push_back(to_json(img));
    return json{{"tovik_back", r.tovik_back}, {"command_logs", r.command_logs}, {"images", std::move(images)}};
}

// On an error `v` may already be partly emptied, because `mime_type` is checked after `data` has
// been moved out.
Result<ImageData> read_image_data(json&& v) {
    if (!v.is_object()) return make_error("image: expected an object");
    ImageData img;
    auto name = v.find("name");
    if (name == v.end() || !name->is_string()) return make_error("image: `name` must be a string");
    auto data = v.find("data");
    if (data == v.end() || !data->is_string()) return make_error("image: `data` must be a string");
    // A number too large for 64 unsigned bits is parsed as a float and so refused too. A value
    // built in code from a plain int is signed and also refused, though the same digits parsed
    // from text pass.
    auto size = v.find("size");
    // Integers only: a negative number is signed, 1.5 is a float.
    if (size == v.end() || !size->is_number_unsigned())
        return make_error("image: `size` must be a non-negative integer");
    img.name = name->get<std::string>();
    img.data = std::move(data->get_ref<std::string&>());  // a picture's text can be megabytes
    img.size = size->get<std::uint64_t>();
    // A missing key leaves the type empty, and image_mime_type then goes by the name. A null is a
    // present key of the wrong type.
    if (auto mt = v.find("mime_type"); mt != v.end()) {
        if (!mt->is_string()) return make_error("image: `mime_type` must be a string");
        img.mime_type = mt->get<std::string>();
    }
    return img;
}

// All or nothing: one bad element discards those already read, and their texts are gone from `v`
// as well. An empty array is a valid, empty list.
Result<std::vector<ImageData>> read_image_list(json&& v) {
    if (!v.is_array()) return make_error("images: expected an array");
    std::vector<ImageData> out;
    out.reserve(v.size());
    for (auto& e : v) {
        auto img = read_image_data(std::move(e));
        if (!img) return make_error(img.error());
        out.push_back(std::move(img).value());
    }
    return out;
}

// A set type wins even against the name. Without one, the ending decides regardless of case, and
// an unknown or missing ending gives image/png.
std::string image_mime_type(const ImageData& img) {
    if (!img.mime_type.empty()) return img.mime_type;
    const std::string lower = ascii_lower(img.name);
    if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
    if (lower.ends_with(".gif")) return "image/gif";
    if (lower.ends_with(".webp")) return "image/webp";
    return "image/png";
}

// An image "b.gif" with data "QUJD" and no type becomes "data:image/gif;base64,QUJD". `size` stays
// the number the page sent, not the length of the URL.
json build_image_data_urls(const std::vector<ImageData>& images) {
    json out = json::array();
    for (const auto& img : images) {
        std::string url = "data:";
        url += image_mime_type(img);
        url += ";base64,";
        url += img.data;
        out.push_back(json{{"name", img.name}, {"data", std::move(url)}, {"size", img.size}});
    }
    return out;
}

std::string new_uuid_v4() {
    // One generator per thread needs no lock; it is seeded on the thread's first call.
    thread_local std::mt19937_64 gen = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    unsigned char b[16];
    // Two 64-bit draws fill the 16 bytes, at i = 0 and i = 8, low byte first.
    for (int i = 0; i < 16; i += 8) {
        std::uint64_t r = gen();
        for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12: 32 digits and 4 hyphens,
        // 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0x0F];
    }
    return s;
}

FeedbackSession FeedbackSession::create(boost::asio::any_io_executor ex, std::string project_directory,
                                        std::string summary, std::uint64_t timeout) {
    FeedbackSession s;
    s.session_id = new_uuid_v4();
    s.project_directory = std::move(project_directory);
    s.summary = std::move(summary);
    s.notifier = std::make_shared<Notify>(std::move(ex));
    s.timeout = timeout;
    return s;
}

// The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw. The -1
// gives one line without spaces, and false leaves non-ASCII text unescaped.
void FeedbackSession::broadcast(const json& message) { broadcaster.send(message.dump(-1, ' ', false, json::error_handler_t::replace)); }

// The result and status are set before the signal, so that a woken waiter finds them in place.
void FeedbackSession::complete(FeedbackResult r) {
    result = std::move(r);
    status = kCompleted;
    notifier->notify();
}

void FeedbackSession::add_command_log(std::string_view entry) { command_logs.emplace_back(entry); }

// Entries are not escaped, so one that contains line breaks cannot be told apart again in the
// joined text.
std::string FeedbackSession::joined_command_logs() const {
    std::string out;
    for (size_t i = 0; i < command_logs.size(); ++i) {
        if (i) out += '\n';
        out += command_logs[i];
    }
    return out;
}

// Reaches only pages subscribed to this session's own channel at the time of the call; `create`
// does not announce by itself.
void FeedbackSession::announce_new_session() {
    broadcast(json{{"action", "new_session_created"},
                   {"message", "新的会话已创建"},
                   {"session_info",
                    {{"project_directory", project_directory}, {"session_id", session_id}, {"summary", summary}}},
                   {"type", "session_updated"}});
}

// `reason` must not be null, as it is copied into a string. The status stays at waiting and the
// notifier is not signalled: this is called for a wait that is already over.
void FeedbackSession::end_unanswered(const char* reason) {
    awaited = false;
    ended_reason = reason;
    broadcast(json{{"code", "session.requestEnded"},
                   {"messageCode", "session.requestEnded"},
                   {"reason", reason},
                   {"session_id", session_id},
                   {"severity", "warning"},
                   {"type", "notification"}});
}

}  // namespace tovik::web
