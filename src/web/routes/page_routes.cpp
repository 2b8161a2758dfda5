/*
 * Answers the page's GET requests and JSON posts from the current session, the two JSON files in
 * the user's profile and the assets compiled into the program. Handlers that report on the session
 * hold the current_session lock until their reply is built, so the session fields of one reply
 * belong together; where summary_history is needed too, it is locked second. The settings and
 * history handlers use read_json_file and save_file and touch no session. A failed save is told in
 * the reply's "status" and error text. refusal_page stands apart: it needs only the request and
 * the translations.
 */
#include "web/routes/page_routes.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "base/ascii.h"

#include "template/values.h"
#include "update_settings.h"
#include "web/interaction.h"
#include "util/utf8.h"
#include "web/http/assets.h"
#include "web/routes/profile_files.h"
#include "web/server.h"
#include "web/routes/templates.h"

namespace tovik::web {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool standalone_mode() {
    // Only the exact text "true" turns this on: unset, "1" and "TRUE" all give false. The null
    // test must come first, as strcmp may not be given a null pointer.
    const char* v = std::getenv("MCP_DESKTOP_MODE");
    return v != nullptr && utf8::is_valid(v) && std::strcmp(v, "true") == 0;
}

// Each code is also the folder name of its translation file and the key in refusal_texts, so a
// code added here needs a matching asset to have any text.
constexpr const char* kPageLanguages[] = {"zh-CN", "zh-TW", "en"};

// The page language a request names, if it names one we have.
std::optional<std::string> request_language(const Request& req) {
    // Maps a language tag to one of kPageLanguages, ignoring case. Exact codes are tried first,
    // then the English prefix ("en-GB" gives "en"), then the listed Chinese script and region tags
    // ("zh-HK" gives "zh-TW").
    auto known = [](std::string_view tag) -> std::optional<std::string> {
        for (const char* code : kPageLanguages)
            if (ascii_iequals(tag, code)) return std::string(code);
        if (tag.size() >= 2 && ascii_iequals(tag.substr(0, 2), "en")) return std::string("en");
        if (ascii_iequals(tag, "zh") || ascii_iequals(tag, "zh-Hans") || ascii_iequals(tag, "zh-SG")) return std::string("zh-CN");
        if (ascii_iequals(tag, "zh-Hant") || ascii_iequals(tag, "zh-HK") || ascii_iequals(tag, "zh-MO")) return std::string("zh-TW");
        return std::nullopt;
    };
    // The query parameter wins over the header, but a value that known() doesn't recognise falls
    // through to Accept-Language instead of ending the search.
    if (auto lang = query_param(target_query(req.target()), "lang")) {
        if (auto k = known(*lang)) return k;
    }
    if (auto accept = req.find(http::field::accept_language); accept != req.end()) {
        std::string_view list = accept->value();
        // Takes the first known tag in the order listed; weights are cut off, not compared. For
        // "fr, en-GB;q=0.8, zh-TW", "fr" is unknown, then " en-GB;q=0.8" is trimmed to "en-GB" and
        // gives "en".
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            // The last item has no comma, so the list is emptied by hand: npos + 1 wraps to 0, and
            // substr(0) would return the same list again and never end the loop.
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            item = item.substr(0, item.find(';'));
            while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
            while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
            if (auto k = known(item)) return k;
        }
    }
    return std::nullopt;
}

// The refusal texts of each language, from the compiled-in translations.
const std::map<std::string, std::pair<std::string, std::string>>& refusal_texts() {
    // Built on the first call and constant afterwards, so later requests read the map without a
    // lock. A language whose file is absent or lacks the texts gets no entry, which callers must
    // allow for.
    static const auto texts = [] {
        std::map<std::string, std::pair<std::string, std::string>> out;
        for (const char* code : kPageLanguages) {
            const AssetRecord* rec = LocaleAssets.find(std::string(code) + "/translation.json");
            if (rec == nullptr) continue;
            // With exceptions turned off, broken JSON gives a discarded value, which is not an
            // object and so is skipped below.
            json v = json::parse(rec->content, nullptr, false);
            // Indexing a non-const object adds a null member when the key is missing; the
            // is_object test on the next line then rejects it.
            const json* t = v.is_object() ? &v["accessRefused"] : nullptr;
            if (t == nullptr || !t->is_object()) continue;
            out[code] = {t->value("title", ""), t->value("body", "")};
        }
        return out;
    }();
    return texts;
}

}  // namespace

// The texts are escaped because they go into HTML. The language codes are not: they come from
// kPageLanguages or the literals below, never straight from the request.
std::string refusal_page(const Request& req) {
    const auto& texts = refusal_texts();
    std::vector<std::string> shown;
    // Either branch leaves at least one code in `shown`, which shown.front() below relies on. A
    // language that is recognised but has no loaded texts also falls back to the pair.
    if (auto lang = request_language(req); lang && texts.count(*lang)) shown.push_back(*lang);
    else shown = {"zh-CN", "en"};
    std::string title;
    std::string body;
    for (const auto& code : shown) {
        auto it = texts.find(code);
        if (it == texts.end()) continue;
        // With two languages the title reads "first / second", while the body gets one section for
        // each, marked with its own lang attribute.
        if (!title.empty()) title += " / ";
        title += templating::escaped(it->second.first);
        body += "<section lang=\"" + code + "\"><h1>" + templating::escaped(it->second.first) + "</h1><p>" +
                templating::escaped(it->second.second) + "</p></section>\n";
    }
    return "<!DOCTYPE html>\n<html lang=\"" + shown.front() + "\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head>\n<body>\n" + body + "</body></html>\n";
}

std::string read_layout_mode() {
    // Read anew on each call, so a layout saved by handle_save_settings shows at the next page
    // load without a restart. The string is passed on as it stands, not checked against a list of
    // layouts.
    auto v = read_json_file(settings_file_path());
    if (v && v->is_object()) {
        if (auto m = v->find("layoutMode"); m != v->end() && m->is_string()) return m->get<std::string>();
    }
    return "combined-horizontal";
}

std::string project_dir_short(std::string_view dir) {
    // Both separators count on every platform: "/home/u/app" and "C:\work\app" both give "app". A
    // text without a separator is returned whole, and one that ends in a separator gives an empty
    // string.
    size_t cut = dir.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? dir : dir.substr(cut + 1));
}

Response handle_index(RouteContext& ctx) {
    // Held through the rendering, because `s` below refers to the session inside the slot and
    // another request could replace it.
    auto slot = ctx.state->current_session.lock();
    if (slot->has_value()) {
        const FeedbackSession& s = **slot;
        json context = {{"title", "Interactive Feedback - MCP AI Tovik"},
                        {"project_directory", s.project_directory},
                        {"summary", s.summary},
                        {"version", TOVIK_VERSION},
                        {"session_id", s.session_id},
                        {"has_session", true},
                        {"layout_mode", read_layout_mode()},
                        {"project_dir_short", project_dir_short(s.project_directory)},
                        {"download_url", update::kDownloadPage}};
        return Response::html(render_template("feedback.html", context));
    }
    json context = {{"title", "MCP AI Tovik - Waiting"},
                    {"version", TOVIK_VERSION},
                    {"has_session", false},
                    {"download_url", update::kDownloadPage}};
    return Response::html(render_template("index.html", context));
}

Response handle_session_status(RouteContext& ctx) {
    auto slot = ctx.state->current_session.lock();
    // "no_session" and "active" tell only whether the slot is filled; whether an answer has
    // arrived is told by feedback_completed.
    if (!slot->has_value()) return Response::json({{"has_session", false}, {"status", "no_session"}});
    const FeedbackSession& s = **slot;
    return Response::json({{"has_session", true},
                           {"session_info",
                            {{"feedback_completed", s.result.has_value()},
                             {"project_directory", s.project_directory},
                             {"summary", s.summary}}},
                           {"status", "active"}});
}

Response handle_current_session(RouteContext& ctx) {
    auto slot = ctx.state->current_session.lock();
    // The counters are not covered by the session lock and may move at any moment. Each is read
    // once into a local, so that the entity tag and the reply describe the same values.
    std::uint32_t n = interaction_counter.load();
    const bool standalone = standalone_mode();
    const auto connections = ctx.state->ws_connections.load();
    const FeedbackSession* s = slot->has_value() ? &**slot : nullptr;
    const std::string logs = s ? s->joined_command_logs() : std::string();
    // The reply's entity tag: a hash of every value it carries.
    ReplyTag tag;
    // A value added to the reply below must be added to the tag too; otherwise a client whose copy
    // differs only in that value would be told that nothing changed.
    tag.add(n).add(standalone).add(connections).add(s != nullptr);
    if (s) {
        tag.add(logs).add(s->result.has_value()).add(s->project_directory).add(s->session_id).add(s->summary).add(s->timeout);
        tag.add(s->ended_reason);
    }
    const std::string etag = tag.text();
    // Tested before the JSON is built, so a client that asks again with an unchanged tag gets an
    // empty 304 and costs no serialization.
    if (if_none_match_hits(ctx.req, etag)) {
        Response same = Response::empty(http::status::not_modified);
        same.headers.set(http::field::etag, etag);
        return same;
    }
    // The level is "low" up to 5 interactions, "medium" from 6 to 9 and "high" from 10 on, the
    // same count at which continuation_recommended turns true.
    json reply = {{"continuation_recommended", n >= 10},
                  {"economy_level", n < 6 ? "low" : (n < 10 ? "medium" : "high")},
                  {"feedback_completed", false},
                  {"has_session", false},
                  {"interaction_count", n},
                  {"standalone_mode", standalone},
                  {"ws_connections", connections}};
    if (s) {
        reply["command_logs"] = logs;
        reply["feedback_completed"] = s->result.has_value();
        reply["has_session"] = true;
        reply["project_directory"] = s->project_directory;
        reply["session_id"] = s->session_id;
        reply["summary"] = s->summary;
        reply["timeout"] = s->timeout;
        // The key is left out when there is no reason, so its presence alone tells the page that
        // the session has ended with one.
        if (!s->ended_reason.empty()) reply["ended_reason"] = s->ended_reason;
    }
    Response res = Response::json(reply);
    res.headers.set(http::field::etag, etag);
    return res;
}

Response handle_all_sessions(RouteContext& ctx) {
    auto slot = ctx.state->current_session.lock();
    // Holds one entry at most, as the server keeps a single current session; earlier ones live
    // only in the summary history.
    json sessions = json::array();
    if (slot->has_value()) {
        const FeedbackSession& s = **slot;
        sessions.push_back({{"project_directory", s.project_directory},
                            {"session_id", s.session_id},
                            {"status", s.result ? "completed" : "active"},
                            {"summary", s.summary}});
    }
    return Response::json({{"sessions", sessions}});
}

Response handle_summary_history(RouteContext& ctx) {
    auto slot = ctx.state->current_session.lock();
    json history = json::array();
    json current_summary = nullptr;
    json current_feedback = "";
    json current_images = json::array();
    if (slot->has_value()) {
        const FeedbackSession& s = **slot;
        current_summary = s.summary;
        {
            // Taken while current_session is held, the same order as in archive_exchange; the
            // reverse order could deadlock with it. The list is copied out, and the inner block
            // frees this lock before the images are encoded.
            auto all = ctx.state->summary_history.lock();
            if (auto it = all->find(s.project_directory); it != all->end()) history = it->second;
        }
        // A held result means the session is completed; an open session
        // has no answer to show yet.
        if (s.status != kCompleted && s.result) {
            current_feedback = s.result->tovik_back;
            current_images = build_image_data_urls(s.result->images);
        }
    }
    size_t total = history.size();
    return Response::json({{"current_feedback", current_feedback},
                           {"current_images", current_images},
                           {"current_summary", current_summary},
                           {"history", history},
                           {"total", total}});
}

Response handle_save_settings(RouteContext&, const json& body) {
    fs::path path = settings_file_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);  // a failure shows in the write
    // The body is stored whatever its shape, which is why read_layout_mode checks for an object
    // and a string when it reads the file back.
    auto saved = save_file(path, pretty_json(body));
    if (!saved) return Response::json({{"status", "error"}, {"error", saved.error()}});
    return Response::json({{"status", "success"}});
}

Response save_settings_too_deep() { return Response::json({{"status", "error"}, {"error", kJsonTooDeepText}}); }

// The text goes under "message", the key handle_save_session_history uses for its own errors,
// whereas the settings save uses "error".
Response save_session_history_too_deep() {
    return Response::json({{"status", "error"}, {"message", std::string("序列化失败: ") + kJsonTooDeepText}});
}

Response handle_load_settings(RouteContext&) {
    auto v = read_json_file(settings_file_path());
    // A file that is missing or can't be parsed reads as an empty object, so a first start looks
    // like settings with nothing chosen.
    return Response::json(v ? *v : json::object());
}

Response handle_save_session_history(RouteContext&, const json& body) {
    fs::path path = history_file_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Response::json({{"status", "error"}, {"message", "创建配置目录失败: " + ec.message()}});
    json sessions = json::array();
    json last_cleanup = 0;
    // Only these two keys are taken from the body; savedAt and version are set here. Without a
    // "sessions" key the file is written with an empty list.
    if (body.is_object()) {
        if (auto s = body.find("sessions"); s != body.end()) sessions = *s;
        if (auto l = body.find("lastCleanup"); l != body.end()) last_cleanup = *l;
    }
    // size() of a JSON object would count its members, so anything but an array is reported as 0
    // sessions.
    size_t count = sessions.is_array() ? sessions.size() : 0;
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    json file = {{"lastCleanup", last_cleanup},
                 {"savedAt", static_cast<std::int64_t>(now_ms.count())},
                 {"sessions", sessions},
                 {"version", "1.0"}};
    auto saved = save_file(path, pretty_json(file));
    if (!saved) return Response::json({{"status", "error"}, {"message", "写入文件失败: " + saved.error()}});
    return Response::json(
        {{"messageCode", "session.historyPersistSuccess"}, {"params", {{"count", count}}}, {"status", "success"}});
}

Response handle_load_session_history(RouteContext&) {
    json sessions = json::array();
    json last_cleanup = 0;
    auto v = read_json_file(history_file_path());
    // Starts from the same defaults as the save, so a missing file or key still gives a complete
    // reply. savedAt and version stay in the file and are not sent.
    if (v && v->is_object()) {
        if (auto s = v->find("sessions"); s != v->end()) sessions = *s;
        if (auto l = v->find("lastCleanup"); l != v->end()) last_cleanup = *l;
    }
    return Response::json({{"lastCleanup", last_cleanup}, {"sessions", sessions}});
}

Response handle_get_log_level(RouteContext&) { return Response::json({{"logLevel", "INFO"}}); }

Response handle_set_log_level(RouteContext&, const json&) { return Response::json({{"status", "success"}}); }

Response handle_version(RouteContext&) {
    return Response::json({{"runtime", "C++20 (Boost.Asio + Boost.Beast)"}, {"version", TOVIK_VERSION}});
}

std::string translations_reply_text() {
    json out = json::object();
    for (const char* code : {"zh-CN", "zh-TW", "en"}) {
        const AssetRecord* rec = LocaleAssets.find(std::string(code) + "/translation.json");
        if (rec == nullptr) continue;
        json v = json::parse(rec->content, nullptr, false);
        // A translation that fails to parse is left out, and the other languages are still served.
        if (!v.is_discarded()) out[code] = std::move(v);
    }
    return Response::json(out).body;
}

Response handle_translations(RouteContext&) {
    // The translation files are compiled in: parsing and writing them again
    // for every page load cost more than the rest of the reply.
    static const std::string text = translations_reply_text();
    return Response::text(http::status::ok, text, "application/json");
}

}  // namespace tovik::web
