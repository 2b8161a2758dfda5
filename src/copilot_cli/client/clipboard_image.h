// The clipboard's image as an attachment of the next answer.
#pragma once
#include "copilot_cli/types.h"
#include "platform/clipboard.h"
#include "base/result.h"

namespace tovik::copilot_cli {

// Takes the PNG on the clipboard: "screenshot_HHMMSS.png" (local time),
// type "image/png", the bytes in Base64. Fails with "剪贴板不可用：没有图形会话",
// "{tool} 执行失败: {}", "剪贴板工具超时（5秒）", "剪贴板中没有图片" (the tool
// failed, or what it gave is no PNG) or "剪贴板图片数据为空". Blocks while the
// tool runs.
Result<ImageAttachment> capture_clipboard_image();

// The same from a finished read (the part that does not run the tool).
Result<ImageAttachment> clipboard_attachment_from(const platform::ClipboardImage& read);

}  // namespace tovik::copilot_cli
