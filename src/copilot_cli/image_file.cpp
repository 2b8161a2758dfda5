// Reading an attached image file, capped at the largest image the link
// takes.
#include "copilot_cli/types.h"

#include "platform/file_read.h"
#include "util/utf8.h"

namespace tovik::copilot_cli {

// Turns the status of the capped read into the file's bytes or a message for the user. The path is
// sanitized because a file name need not be valid UTF-8.
Result<std::string> read_image_file(const std::filesystem::path& path) {
    auto file = platform::read_file_capped(path, kMaxImageFileBytes);
    using Status = platform::FileRead::Status;
    switch (file.status) {
    case Status::Read: return std::move(file.bytes);
    case Status::Missing: return make_error("文件不存在: " + utf8::sanitize(path.string()));
    case Status::NoInfo: return make_error("读取文件信息失败: " + file.error);
    case Status::TooLarge:
        // Whole-number division rounds down, so 60,000,000 bytes are shown as 57 MB.
        return make_error("文件过大: " + std::to_string(file.size / 1'048'576) + " MB（最大 50 MB）");
    case Status::Failed: break;
    }
    return make_error("读取文件失败: " + utf8::sanitize(path.string()) + ": " + file.error);
}

}  // namespace tovik::copilot_cli
