/*
 * Serves one tool call from its JSON arguments to the reply. Arguments are read with defaults, the
 * project path is resolved, and the wait for feedback is raced against cancellation. The feedback
 * then becomes a text item, the pictures that can be sent, and a closing reminder. The reply can
 * be built on the calling thread or on a pool; both routes share the per-picture step and the
 * final assembly, so they agree on content and order. Calls share one interaction counter, which
 * picks the reminder.
 */
#include "mcp/tools.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/ascii.h"
#include "image/compress.h"
#include "setup/project_settings.h"
#include "base/base64.h"
#include "util/path_text.h"
#include "util/utf8.h"
#include "util/work_pool.h"
#include "web/launcher.h"

namespace tovik::mcp {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

const char* const kDefaultSummary = "我已完成了您请求的任务。";
const char* const kSessionEndedReply = "⚠️ 反馈会话已结束（可能由于超时或窗口关闭）。请重新发起对话。";

// Copies from left to right and never rescans what it has inserted, so a replacement cannot
// produce new matches. `from` must not be empty: an empty match is found without moving `pos`, and
// the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (true) {
        size_t at = s.find(from, pos);
        if (at == std::string::npos) break;
        out.append(s, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(s, pos, std::string::npos);
    return out;
}

// Negative numbers, floats (300.0 as well) and non-numbers all give 0, which callers cannot tell
// from a real 0. The signed branch is for values built in C++ from an int, which the JSON library
// stores as signed even when positive.
std::uint64_t non_negative_integer(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;
}

// `fmt` must consume exactly one double. Output beyond 63 characters is cut.
std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

}  // namespace

std::string resolve_project_directory(const std::string& given) {
    namespace fs = std::filesystem;
    // The agent's text is UTF-8, on Windows too.
    const fs::path path = path_from_utf8(given);
    std::error_code ec;
    // The error_code overloads keep a bad path from throwing. An empty text skips the lookup; its
    // default status is not `not_found`, which is why emptiness is tested again below.
    const fs::file_status st = given.empty() ? fs::file_status{} : fs::status(path, ec);
    if (!given.empty() && !ec && st.type() != fs::file_type::not_found) {
        fs::path canon = fs::canonical(path, ec);
        // The path exists but may still fail to canonicalize; then the agent's own spelling is
        // kept rather than the working folder.
        return utf8::sanitize(ec ? given : utf8_of_path(canon));
    }
    // Reached for an empty text, a missing path, or one whose status cannot be read.
    fs::path cwd = fs::current_path(ec);
    if (ec) return ".";
    return utf8::sanitize(utf8_of_path(cwd));
}

// Stricter than resolve_project_directory, which also accepts a plain file. An omitted argument
// arrives here as ".", which is a folder and so passes.
bool names_existing_folder(const std::string& given) {
    std::error_code ec;
    return !given.empty() && std::filesystem::is_directory(path_from_utf8(given), ec) && !ec;
}

std::string size_text(std::uint64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    if (n < 1048576) return format("%.1f KB", static_cast<double>(n) / 1024.0);
    return format("%.1f MB", static_cast<double>(n) / 1048576.0);
}

namespace {

// The MIME type the bytes' signature names, for the formats a model takes.
std::optional<std::string> signature_mime(const std::string& base64_data) {
    // A prefix is enough because these formats carry their signature at the start.
    auto head = base64::decode_prefix(base64_data, 16);
    switch (image::sniff_format(head)) {
    case image::Format::Jpeg: return "image/jpeg";
    case image::Format::Png: return "image/png";
    case image::Format::Gif: return "image/gif";
    case image::Format::WebP: return "image/webp";
    default: return std::nullopt;
    }
}

// Expects a name already in lower case. Other endings count as PNG, so "scan.bmp" gives image/png;
// names ending in ".gif" have been handled before this is asked.
std::string mime_by_name(const std::string& lname) {
    if (lname.ends_with(".jpg") || lname.ends_with(".jpeg")) return "image/jpeg";
    if (lname.ends_with(".webp")) return "image/webp";
    return "image/png";
}

}  // namespace

// There are three outcomes: nothing for an unusable entry, which then gets no line of its own
// among processed pictures; a result with `image` set, to be sent; and a result without it, which
// is listed in the text but not sent.
std::optional<ProcessedImage> process_image_attachment(const json& element, const ReplyOptions& options) {
    if (!element.is_object()) return std::nullopt;
    auto data = element.find("data");
    if (data == element.end() || !data->is_string() || data->get_ref<const std::string&>().empty()) return std::nullopt;
    const std::string& b64 = data->get_ref<const std::string&>();

    ProcessedImage p;
    auto name = element.find("name");
    p.name = (name != element.end() && name->is_string()) ? name->get<std::string>() : "image.png";
    if (auto size = element.find("size"); size != element.end()) p.stated_size = non_negative_integer(*size);
    // The size is what the feedback states, not a measurement. Pictures passed on unchanged keep
    // it as their sent size; the branches below overwrite it only after re-encoding or refusal.
    p.sent_size = p.stated_size;
    const std::string lname = ascii_lower(p.name);

    // Decided by name alone and before any decoding. JPEG holds a single frame, so re-encoding
    // would lose an animation.
    if (lname.ends_with(".gif")) {
        p.image = ImageContent{b64, "image/gif"};
        p.note = "GIF 未压缩";
        return p;
    }
    auto compressed = image::compress_image(b64);
    if (compressed) {
        p.image = ImageContent{std::move(compressed->data), "image/jpeg"};
        p.note = "已压缩";
        p.sent_size = compressed->size;
        p.saving_percent = compressed->saving_percent;
        return p;
    }
    // Without `type_by_signature` there is always a type, so the refusal below can happen only in
    // signature mode.
    std::optional<std::string> mime = options.type_by_signature ? signature_mime(b64) : mime_by_name(lname);
    if (!mime) {
        p.sent_size = 0;
        p.note = "格式不受支持，未发送";
        return p;
    }
    p.image = ImageContent{b64, std::move(*mime)};
    p.note = "压缩失败，已回退原图";
    return p;
}

// Collects sections and lines in `parts`, then joins them with blank lines. Fields of the wrong
// type are treated as absent.
std::string format_feedback_reply(const json& feedback, const std::vector<ProcessedImage>& images) {
    std::vector<std::string> parts;
    if (auto t = feedback.find("tovik_back"); t != feedback.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
        std::string_view text = t->get_ref<const std::string&>();
        // The limit counts characters, not bytes, so a cut cannot split a UTF-8 sequence. The kept
        // head and tail add up to 1333 + 2667 = 4000, which makes `m - 4000` the exact number left
        // out: 4001 characters lose one.
        size_t m = utf8::char_count(text);
        std::string body;
        if (m <= 4000) {
            body = std::string(text);
        } else {
            body = std::string(utf8::first_chars(text, 1333)) + "\n\n[已省略 " + std::to_string(m - 4000) +
                   " 字符，避免超长反馈增加 token]\n\n" + std::string(utf8::last_chars(text, 2667));
        }
        parts.push_back("=== 用户反馈 ===\n" + body);
    }
    auto listed = feedback.find("images");
    // Once a single picture was processed, the count and lines cover processed pictures only;
    // entries dropped for lack of data do not appear. The raw list is used when none was
    // processed.
    if (!images.empty()) {
        parts.push_back("=== 图片附件概要 ===\n用户提供了 " + std::to_string(images.size()) + " 张图片：");
        for (size_t i = 0; i < images.size(); ++i) {
            const ProcessedImage& p = images[i];
            parts.push_back("  " + std::to_string(i + 1) + ". " + p.name + " (原始 " + size_text(p.stated_size) + " -> 发送 " +
                            size_text(p.sent_size) + "，节省 " + format("%.0f", p.saving_percent) + "% " + p.note + ")");
        }
    } else if (listed != feedback.end() && listed->is_array() && !listed->empty()) {
        // Here the array's full length is reported, and entries that are no objects still take a
        // numbered line as "unknown (0 B)".
        parts.push_back("=== 图片附件概要 ===\n用户提供了 " + std::to_string(listed->size()) + " 张图片：");
        size_t n = 0;
        for (const json& e : *listed) {
            ++n;
            std::string name = "unknown";
            std::uint64_t size = 0;
            if (e.is_object()) {
                if (auto nm = e.find("name"); nm != e.end() && nm->is_string()) name = nm->get<std::string>();
                if (auto sz = e.find("size"); sz != e.end()) size = non_negative_integer(*sz);
            }
            parts.push_back("  " + std::to_string(n) + ". " + name + " (" + size_text(size) + ")");
        }
    }
    if (parts.empty()) return "用户未提供任何反馈内容。";
    std::string out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) out += "\n\n" + parts[i];
    return out;
}

// The reminder shrinks as replies add up: the full text for counts 0 and 1, a shorter one for 2 to
// 4, the shortest from 5 on.
std::string reminder_text(uint32_t count_before) {
    if (count_before <= 1)
        return "\n---\n⚠️ tovik_back only. Finish work -> call tovik_back(summary) -> read feedback -> repeat. User cannot "
               "see plain replies. timeout=172800. Sub-agents must not call it.";
    if (count_before <= 4)
        return "\n---\n⚠️ After work, call tovik_back(summary). User cannot see plain replies. timeout=172800.";
    return "\n---\n⚠️ [tovik_back loop active] Call tovik_back with summary after work. timeout=172800.";
}

// Each field falls back on its own, so one wrong type does not spoil the others. An empty string
// is a valid value and is kept. Breaks are replaced in two passes: an escaped "\r\n" first becomes
// "\r" plus a line feed, then just the line feed.
ToolArguments read_tool_arguments(const json& arguments) {
    ToolArguments a{".", kDefaultSummary, 0};
    if (!arguments.is_object()) return a;
    if (auto p = arguments.find("project_directory"); p != arguments.end() && p->is_string()) a.project_directory = p->get<std::string>();
    if (auto s = arguments.find("summary"); s != arguments.end() && s->is_string()) a.summary = s->get<std::string>();
    if (auto t = arguments.find("timeout"); t != arguments.end()) a.timeout = non_negative_integer(*t);
    // Agents often send escaped line breaks: make them real ones.
    a.summary = replace_all(replace_all(std::move(a.summary), "\\n", "\n"), "\\r", "");
    return a;
}

namespace {

// The item order is fixed: text, pictures, reminder. The text describes all processed pictures,
// including those without an `image`, which add no item of their own.
ToolCallResult assemble_feedback_result(const json& feedback, std::vector<ProcessedImage> processed,
                                        uint32_t count_before, const ReplyOptions& options) {
    ToolCallResult r;
    r.content.push_back(to_json(text_content(format_feedback_reply(feedback, processed))));
    for (const auto& p : processed) {
        if (p.image) r.content.push_back(to_json(*p.image));
    }
    r.content.push_back(to_json(assistant_text_content(options.reminder(count_before))));
    return r;
}

}  // namespace

ToolCallResult build_feedback_result(const json& feedback, uint32_t count_before, const ReplyOptions& options) {
    std::vector<ProcessedImage> processed;
    if (auto imgs = feedback.find("images"); imgs != feedback.end() && imgs->is_array()) {
        std::size_t seen = 0;
        for (const json& e : *imgs) {
            // Counts entries looked at, not pictures kept, so an unusable entry also uses up the
            // limit.
            if (seen++ == options.max_images) break;
            if (auto p = process_image_attachment(e, options)) processed.push_back(std::move(*p));
        }
    }
    return assemble_feedback_result(feedback, std::move(processed), count_before, options);
}

// The feedback and options are taken by value so that the coroutine owns them across its
// suspensions. The pool is held by reference and must outlive the task.
boost::asio::awaitable<ToolCallResult> build_feedback_result_on_pool(json feedback, uint32_t count_before,
                                                                     boost::asio::thread_pool& pool,
                                                                     ReplyOptions options) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Every picture goes to the pool at once, so they are shrunk side by
    // side; the results are collected in the answer's order. Each job owns
    // its element: it may outlive this task at shutdown. What stays behind
    // is the element without its picture, for the reply's list.
    std::vector<PoolJob<std::optional<ProcessedImage>>> jobs;
    if (auto imgs = feedback.find("images"); imgs != feedback.end() && imgs->is_array()) {
        jobs.reserve(std::min(imgs->size(), options.max_images));
        for (json& e : *imgs) {
            // Each entry looked at adds one job, usable or not, so this limit matches the one in
            // build_feedback_result.
            if (jobs.size() == options.max_images) break;
            // Moving avoids copying the large base64 text. It leaves `e` null, so name, size and
            // other small fields are copied back below for format_feedback_reply.
            json element = std::move(e);
            if (element.is_object()) {
                e = json::object();
                for (auto it = element.begin(); it != element.end(); ++it)
                    if (it.key() != "data") e[it.key()] = it.value();
            } else {
                e = element;
            }
            jobs.emplace_back(ex, pool, [element = std::move(element), options] {
                return process_image_attachment(element, options);
            });
        }
    }
    // Jobs may finish in any order, but they are awaited in list order, and empty results are
    // dropped as in the direct version.
    std::vector<ProcessedImage> processed;
    for (auto& job : jobs) {
        auto waiting = job.wait();
        if (auto p = co_await std::move(waiting)) processed.push_back(std::move(*p));
    }
    co_return assemble_feedback_result(feedback, std::move(processed), count_before, options);
}

// The advertised defaults must match those in read_tool_arguments. No field is marked as required,
// so a call with an empty object is valid.
std::vector<ToolDefinition> build_tool_list() {
    json schema = {
        {"type", "object"},
        {"properties",
         {{"project_directory", {{"type", "string"}, {"description", "项目目录路径"}, {"default", "."}}},
          {"summary",
           {{"type", "string"},
            {"description",
             "AI 工作完成的摘要说明。请使用 Markdown 格式（标题、列表、粗体、代码块等），终端会渲染美化显示"},
            {"default", kDefaultSummary}}},
          {"timeout", {{"type", "integer"}, {"description", "等待用户反馈的超时时间（秒）"}, {"default", 0}}}}}};
    return {ToolDefinition{
        "tovik_back",
        "Only user channel. Work -> tovik_back(summary) -> read feedback -> repeat. User cannot see plain replies.",
        std::move(schema)}};
}

// Sends at most one result: none when cancelled, a fixed notice when the session ended without
// feedback, otherwise the built reply.
boost::asio::awaitable<void> handle_tool_call(json arguments, CancelToken cancel, ToolResultSender sender) {
    ToolArguments a = read_tool_arguments(arguments);
    std::string project = resolve_project_directory(a.project_directory);
    // A project that does not exist gets no settings: the working folder
    // the session falls back to is not the agent's project.
    if (names_existing_folder(a.project_directory)) setup::configure_project_vscode_settings(project);
    // Named first: GCC 12 mishandles temporaries inside co_await expressions.
    // The launcher that loses the race is stopped, and so ends its session's
    // wait: a page that answers now is told that nobody took it.
    auto waiting = web::launch_ui_and_wait_feedback(project, a.summary, a.timeout);
    auto cancelled = cancel.wait();
    // The operand order sets the variant's index: 0 is cancellation, 1 the feedback. Swapping the
    // operands means changing both the index test and the `std::get`.
    auto first = co_await (std::move(cancelled) || std::move(waiting));
    if (first.index() == 0) co_return;  // the request is gone: nothing to answer
    std::optional<json> feedback = std::move(std::get<1>(first));
    if (!feedback) {
        sender.send(tool_result_text(kSessionEndedReply));
        co_return;
    }
    // fetch_add returns the value before the increment, so the first feedback sees 0 and gets the
    // longest reminder. Being atomic, it gives concurrent calls different counts. Sessions that
    // end without feedback are not counted.
    uint32_t before = interaction_counter.fetch_add(1);
    // Decoding and re-encoding a large photo takes a while: off the
    // runtime's threads, which keep serving the page meanwhile.
    auto building = build_feedback_result_on_pool(std::move(*feedback), before, work_pool());
    sender.send(co_await std::move(building));
}

}  // namespace tovik::mcp
