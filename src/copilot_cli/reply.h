// The tool result for a feedback value of the Copilot CLI edition: the
// user's text and a summary of the images, the images as small JPEGs where
// possible, and a closing reminder whose length falls with the number of
// replies this process has given.
#pragma once
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcp/protocol.h"

namespace tovik::copilot_cli {

// Replies built in this process; separate from the editor edition's count.
extern std::atomic<std::uint32_t> copilot_interaction_counter;

// At most this many images of one answer are looked at.
inline constexpr std::size_t kMaxReplyImages = 20;

struct PreparedImage {
    std::optional<mcp::ImageContent> content;  // none: not sent (a format no model accepts)
    std::string name;
    std::string note;
    std::uint64_t reported_size = 0;
    std::uint64_t sent_size = 0;
    double saving_percent = 0;
};

// One entry of `images`; nothing when it has no non-empty string `data`.
// A GIF (by name) goes unchanged; others are re-encoded as JPEG; when that
// fails, the received bytes go as they are, typed by their signature, and
// bytes that are no JPEG, PNG, GIF or WebP are not sent at all.
std::optional<PreparedImage> prepare_image_attachment(const nlohmann::json& entry);

// The text item: "=== 用户反馈 ===" with the text (cut to 4000 characters),
// the image summary, or "用户未提供任何反馈内容。".
std::string build_feedback_text(const nlohmann::json& value, const std::vector<PreparedImage>& images);

// The reminder for a reply when `count_before` replies were built before.
std::string copilot_reminder_text(std::uint32_t count_before);

// Text item, image items, reminder; counts the reply.
mcp::ToolCallResult build_copilot_reply(const nlohmann::json& value);

}  // namespace tovik::copilot_cli
