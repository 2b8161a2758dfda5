/*
 * Turns a finished clipboard read into an attachment, or into the message that tells why there is
 * none. The platform call does the reading, so the checks and the conversion can run on a prepared
 * result without any tool.
 */
#include "copilot_cli/client/clipboard_image.h"

#include <ctime>

#include "copilot_cli/client/ui_helpers.h"
#include "base/base64.h"

namespace tovik::copilot_cli {

Result<ImageAttachment> clipboard_attachment_from(const platform::ClipboardImage& read) {
    using S = platform::ClipboardImage::Status;
    switch (read.status) {
    case S::NoSession: return make_error("剪贴板不可用：没有图形会话");
    case S::StartFailed: return make_error(read.tool + " 执行失败: " + read.error);
    case S::TimedOut: return make_error("剪贴板工具超时（5秒）");
    case S::NoImage: return make_error("剪贴板中没有图片");
    case S::BadOutput: return make_error("Base64 解码失败: " + read.error);
    case S::Done: break;
    }
    if (read.bytes.empty()) return make_error("剪贴板图片数据为空");
    static constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
    // substr shortens to what is there, so data of fewer than eight bytes compares unequal instead
    // of throwing.
    if (std::string_view(read.bytes).substr(0, kPngSignature.size()) != kPngSignature)
        return make_error("剪贴板中没有图片");
    ImageAttachment a;
    a.name = "screenshot_" + format_local_time(std::time(nullptr), "%H%M%S") + ".png";
    a.data = base64::encode(std::string_view(read.bytes));
    a.mime_type = "image/png";
    // Counts the raw bytes, not the longer Base64 text.
    a.size = read.bytes.size();
    return a;
}

Result<ImageAttachment> capture_clipboard_image() { return clipboard_attachment_from(platform::read_clipboard_png()); }

}  // namespace tovik::copilot_cli
