// The tool result for a feedback value of the Copilot CLI edition: the
// shared reply builder (mcp/tools.h) with this edition's options. At most
// 20 images of one answer are looked at; a picture that cannot be
// re-encoded goes typed by its bytes, or not at all when they are no format
// a model takes; the closing reminder's length falls with the number of
// replies this process has given.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "mcp/protocol.h"
#include "mcp/tools.h"

namespace tovik::copilot_cli {

// Replies built in this process; separate from the editor edition's count.
extern std::atomic<std::uint32_t> copilot_interaction_counter;

// At most this many images of one answer are looked at.
inline constexpr std::size_t kMaxReplyImages = 20;

// The reminder for a reply when `count_before` replies were built before.
std::string copilot_reminder_text(std::uint32_t count_before);

// This edition's reply options.
mcp::ReplyOptions copilot_reply_options();

// Text item, image items, reminder; counts the reply. The images are
// processed on the calling thread.
mcp::ToolCallResult build_copilot_reply(const nlohmann::json& value);

// The same with the images processed on `pool`.
boost::asio::awaitable<mcp::ToolCallResult> build_copilot_reply_on_pool(nlohmann::json value,
                                                                       boost::asio::thread_pool& pool);

}  // namespace tovik::copilot_cli
