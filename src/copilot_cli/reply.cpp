#include "copilot_cli/reply.h"

#include <cstdio>

#include "image/compress.h"
#include "mcp/tools.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace tovik::copilot_cli {

using json = nlohmann::json;

std::atomic<std::uint32_t> copilot_interaction_counter{0};

namespace {

constexpr std::size_t kTextLimit = 4000;
constexpr std::size_t kHeadChars = 1333;
constexpr std::size_t kTailChars = 2667;

std::uint64_t non_negative_integer(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string whole_percent(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// The MIME type the bytes' signature names, for the formats a model takes.
std::optional<std::string> signature_mime(const std::string& base64_data) {
    auto head = base64::decode_prefix(base64_data, 16);
    switch (image::sniff_format(head)) {
    case image::Format::Jpeg: return "image/jpeg";
    case image::Format::Png: return "image/png";
    case image::Format::Gif: return "image/gif";
    case image::Format::WebP: return "image/webp";
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<PreparedImage> prepare_image_attachment(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto data = entry.find("data");
    if (data == entry.end() || !data->is_string() || data->get_ref<const std::string&>().empty()) return std::nullopt;
    const std::string& b64 = data->get_ref<const std::string&>();

    PreparedImage p;
    auto name = entry.find("name");
    p.name = (name != entry.end() && name->is_string()) ? name->get<std::string>() : "image.png";
    if (auto size = entry.find("size"); size != entry.end()) p.reported_size = non_negative_integer(*size);
    p.sent_size = p.reported_size;

    const std::string lname = lower(p.name);
    if (lname.size() >= 4 && lname.compare(lname.size() - 4, 4, ".gif") == 0) {
        p.content = mcp::ImageContent{b64, "image/gif"};
        p.note = "GIF 未压缩";
        return p;
    }
    if (auto compressed = image::compress_image(b64)) {
        p.content = mcp::ImageContent{std::move(compressed->data), "image/jpeg"};
        p.note = "已压缩";
        p.sent_size = compressed->size;
        p.saving_percent = compressed->saving_percent;
        return p;
    }
    if (auto mime = signature_mime(b64)) {
        p.content = mcp::ImageContent{b64, *mime};
        p.note = "压缩失败，已回退原图";
        return p;
    }
    p.sent_size = 0;
    p.note = "格式不受支持，未发送";
    return p;
}

std::string build_feedback_text(const json& value, const std::vector<PreparedImage>& images) {
    std::vector<std::string> parts;
    if (auto t = value.find("tovik_back"); t != value.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
        std::string_view text = t->get_ref<const std::string&>();
        const std::size_t m = utf8::char_count(text);
        std::string body;
        if (m <= kTextLimit) {
            body = std::string(text);
        } else {
            body = std::string(utf8::first_chars(text, kHeadChars)) + "\n\n[已省略 " + std::to_string(m - kTextLimit) +
                   " 字符，避免超长反馈增加 token]\n\n" + std::string(utf8::last_chars(text, kTailChars));
        }
        parts.push_back("=== 用户反馈 ===\n" + body);
    }
    const auto listed = value.find("images");
    if (!images.empty()) {
        parts.push_back("=== 图片附件概要 ===\n用户提供了 " + std::to_string(images.size()) + " 张图片：");
        for (std::size_t i = 0; i < images.size(); ++i) {
            const PreparedImage& p = images[i];
            parts.push_back("  " + std::to_string(i + 1) + ". " + p.name + " (原始 " + mcp::size_text(p.reported_size) +
                            " -> 发送 " + mcp::size_text(p.sent_size) + "，节省 " + whole_percent(p.saving_percent) + "% " +
                            p.note + ")");
        }
    } else if (listed != value.end() && listed->is_array() && !listed->empty()) {
        parts.push_back("=== 图片附件概要 ===\n用户提供了 " + std::to_string(listed->size()) + " 张图片：");
        std::size_t n = 0;
        for (const json& e : *listed) {
            ++n;
            std::string name = "unknown";
            std::uint64_t size = 0;
            if (e.is_object()) {
                if (auto nm = e.find("name"); nm != e.end() && nm->is_string()) name = nm->get<std::string>();
                if (auto sz = e.find("size"); sz != e.end()) size = non_negative_integer(*sz);
            }
            parts.push_back("  " + std::to_string(n) + ". " + name + " (" + mcp::size_text(size) + ")");
        }
    }
    if (parts.empty()) return "用户未提供任何反馈内容。";
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) out += "\n\n" + parts[i];
    return out;
}

std::string copilot_reminder_text(std::uint32_t count_before) {
    if (count_before <= 1) {
        return "\n---\n⚠️ tovik_back only. Finish work -> call tovik_back(summary, project_directory) -> read feedback -> "
               "repeat. User cannot see plain replies. summary MUST use Markdown format (## headings, **bold**, - lists, "
               "`code`, > quotes). project_directory must be the real workspace path when known, not '.'. "
               "timeout=172800. Sub-agents must not call it.";
    }
    if (count_before <= 4) {
        return "\n---\n⚠️ After work, call tovik_back(summary). Use Markdown in summary. User cannot see plain replies. "
               "timeout=172800.";
    }
    return "\n---\n⚠️ [tovik_back loop active] Call tovik_back with summary + real project_directory. timeout=172800.";
}

mcp::ToolCallResult build_copilot_reply(const json& value) {
    std::vector<PreparedImage> prepared;
    if (auto imgs = value.find("images"); imgs != value.end() && imgs->is_array()) {
        std::size_t seen = 0;
        for (const json& e : *imgs) {
            if (seen++ == kMaxReplyImages) break;
            if (auto p = prepare_image_attachment(e)) prepared.push_back(std::move(*p));
        }
    }
    mcp::ToolCallResult r;
    r.content.push_back(mcp::to_json(mcp::text_content(build_feedback_text(value, prepared))));
    for (auto& p : prepared) {
        if (p.content) r.content.push_back(mcp::to_json(*p.content));
    }
    const std::uint32_t before = copilot_interaction_counter.fetch_add(1);
    r.content.push_back(mcp::to_json(mcp::assistant_text_content(copilot_reminder_text(before))));
    return r;
}

}  // namespace tovik::copilot_cli
