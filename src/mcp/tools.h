// The tovik_back tool: its definition and the handler of one call.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "mcp/protocol.h"
#include "mcp/server.h"
#include "web/interaction.h"

namespace tovik::mcp {

// The handler counts the feedback values it receives in
// tovik::interaction_counter (web/interaction.h), which chooses the
// reminder.

std::vector<ToolDefinition> build_tool_list();

struct ToolArguments {
    std::string project_directory;
    std::string summary;
    std::uint64_t timeout;  // seconds, 0 = no limit
};

// The call's arguments with their defaults; escaped "\n" in the summary
// become line feeds and "\r" disappear.
ToolArguments read_tool_arguments(const json& arguments);

// An existing path in canonical form, else the current directory.
std::string resolve_project_directory(const std::string& given);

// Whether the agent's `project_directory` names a folder that exists (an
// empty text names none).
bool names_existing_folder(const std::string& given);

// One image of the answer, as it is sent to the agent.
struct ProcessedImage {
    std::optional<ImageContent> image;  // none: not sent (bytes of a format no model takes)
    std::string name;
    std::string note;
    std::uint64_t stated_size = 0;
    std::uint64_t sent_size = 0;
    double saving_percent = 0;
};

std::string reminder_text(uint32_t count_before);

// What the editions' replies differ in.
struct ReplyOptions {
    // At most this many entries of `images` are looked at.
    std::size_t max_images = SIZE_MAX;
    // A picture that cannot be re-encoded goes typed by its bytes'
    // signature, and not at all when they are no JPEG, PNG, GIF or WebP;
    // else it goes typed by its name (PNG unless it says otherwise).
    bool type_by_signature = false;
    // The closing reminder after `count_before` earlier replies.
    std::string (*reminder)(uint32_t count_before) = reminder_text;
};

// One entry of `images`; nothing when it has no non-empty string `data`.
// A GIF (by name) goes unchanged; others are re-encoded as JPEG, and when
// that fails they go as received.
std::optional<ProcessedImage> process_image_attachment(const json& element, const ReplyOptions& options = {});
// The text item: "=== 用户反馈 ===" with the text (cut to 4000 characters),
// the image summary, or "用户未提供任何反馈内容。".
std::string format_feedback_reply(const json& feedback, const std::vector<ProcessedImage>& images);
std::string size_text(std::uint64_t bytes);

// Reply text, image items and reminder for one feedback value, its images
// processed on the calling thread.
ToolCallResult build_feedback_result(const json& feedback, uint32_t count_before, const ReplyOptions& options = {});
// The same with the images processed on `pool`, side by side, while the
// awaiting task's threads go on with other work.
boost::asio::awaitable<ToolCallResult> build_feedback_result_on_pool(json feedback, uint32_t count_before,
                                                                     boost::asio::thread_pool& pool,
                                                                     ReplyOptions options = {});

// The editor edition's call: shows the request and waits for the answer,
// the timeout or the closed window; a cancelled `cancel` ends the wait
// (the request's page is told it ended) and sends nothing.
boost::asio::awaitable<void> handle_tool_call(json arguments, CancelToken cancel, ToolResultSender sender);

}  // namespace tovik::mcp
