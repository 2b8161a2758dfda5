// The records of the terminal link between the Copilot CLI server and the
// terminal client: the client's answer, its image attachments, the summary
// message, and how an answer becomes the feedback value the tool handler
// reads. Also the loading of an image file the user names in the client.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovik::copilot_cli {

struct ImageAttachment {
    std::string name;       // file name of the image
    std::string data;       // the bytes in standard Base64
    std::string mime_type;  // e.g. "image/png"
    std::uint64_t size = 0; // byte count before encoding
};

struct CliFeedbackResult {
    std::string feedback;  // the user's text exactly as submitted
    std::vector<ImageAttachment> images;
};

// Compact JSON with the keys in field order: {"name","data","mime_type","size"}
// and {"feedback","images"}. The answer frame's body is exactly the latter.
std::string image_attachment_to_json(const ImageAttachment& image);
std::string cli_feedback_result_to_json(const CliFeedbackResult& result);

// Reads an answer body. One JSON value and only white space after it. A
// record is an object holding every key of its record (a repeated key is
// an error, other keys are skipped), or an array of exactly its fields'
// values in order. `size` must be a non-negative integer. Fails with the
// reader's description, e.g. "missing field `images`", "duplicate field
// `feedback`", "invalid type: string \"x\", expected struct ImageAttachment".
Result<CliFeedbackResult> cli_feedback_result_from_json(std::string_view body);

// The images as the feedback value holds them: [{"data","name","size","type"}].
nlohmann::json image_attachments_to_json(const std::vector<ImageAttachment>& images);

// The feedback value of an answer: {"command_logs": "", "images": [...],
// "tovik_back": feedback}.
nlohmann::json feedback_value(const CliFeedbackResult& result);

// The summary message body the server sends: {"text":...,"type":"summary"}.
std::string summary_message_json(std::string_view text);

// The frame the server sends on an open exchange when the agent no longer
// waits for its answer: {"type":"cancelled"}. The connection ends after it.
inline constexpr std::string_view kCancelledMessage = R"({"type":"cancelled"})";

// Whether a frame body is that message (one JSON object whose "type" is
// "cancelled").
bool is_cancelled_message(std::string_view body);

// Largest image file the client attaches.
inline constexpr std::uint64_t kMaxImageFileBytes = 50ull * 1024 * 1024;

// Turns a path the user typed (surrounding white space already removed)
// into an attachment. Fails with "路径中不允许包含 '..'", "文件不存在: {}",
// "读取文件信息失败: {}", "文件过大: {} MB（最大 50 MB）" or "读取文件失败: {}: {}".
// A leading "~/" stands for the user's profile folder. The type comes from
// the file name's extension; the bytes are not looked at. Reads at most
// kMaxImageFileBytes + 1 bytes, so a file that grows after the size check
// is refused as too large as well. Blocking.
Result<ImageAttachment> load_image_attachment(std::string_view path_text);

// The file part of load_image_attachment (one per platform): the whole
// file, at most kMaxImageFileBytes. Fails with "文件不存在: {}" (the path),
// "读取文件信息失败: {}", "文件过大: {} MB（最大 50 MB）" or "读取文件失败: {}: {}"
// (the path and the system's error text).
Result<std::string> read_image_file(const std::filesystem::path& path);

// The MIME type the client gives a file name: jpg/jpeg, gif, webp, bmp,
// svg by extension (any letter case), "image/png" for everything else.
std::string mime_type_for_file_name(std::string_view file_name);

}  // namespace tovik::copilot_cli
