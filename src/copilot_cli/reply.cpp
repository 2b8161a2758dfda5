/*
 * Hands a feedback value to the shared reply builder together with this edition's options and a
 * reply number. Both build functions draw that number from one atomic counter with fetch_add, so
 * replies built at the same time get different numbers, and the number picks the wording of the
 * closing reminder.
 */
#include "copilot_cli/reply.h"

namespace tovik::copilot_cli {

using json = nlohmann::json;

std::atomic<std::uint32_t> copilot_interaction_counter{0};

std::string copilot_reminder_text(std::uint32_t count_before) {
    // The count excludes the reply being built, so the limits are zero-based: a count of 1 is the
    // second reply, 4 the fifth.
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

mcp::ReplyOptions copilot_reply_options() {
    mcp::ReplyOptions o;
    o.max_images = kMaxReplyImages;
    o.type_by_signature = true;
    o.reminder = copilot_reminder_text;
    return o;
}

mcp::ToolCallResult build_copilot_reply(const json& value) {
    return mcp::build_feedback_result(value, copilot_interaction_counter.fetch_add(1), copilot_reply_options());
}

boost::asio::awaitable<mcp::ToolCallResult> build_copilot_reply_on_pool(json value, boost::asio::thread_pool& pool) {
    // Counted when the coroutine first runs, before any image work, so overlapping replies are
    // numbered by start, not by finish.
    const std::uint32_t before = copilot_interaction_counter.fetch_add(1);
    auto building = mcp::build_feedback_result_on_pool(std::move(value), before, pool, copilot_reply_options());
    co_return co_await std::move(building);
}

}  // namespace tovik::copilot_cli
