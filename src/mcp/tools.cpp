#include "mcp/tools.h"

namespace tovik::mcp {

std::atomic<uint32_t> interaction_counter{0};

std::vector<ToolDefinition> build_tool_list() {
    json schema = {
        {"type", "object"},
        {"properties",
         {{"project_directory", {{"type", "string"}, {"description", "项目目录路径"}, {"default", "."}}},
          {"summary",
           {{"type", "string"},
            {"description",
             "AI 工作完成的摘要说明。请使用 Markdown 格式（标题、列表、粗体、代码块等），终端会渲染美化显示"},
            {"default", "我已完成了您请求的任务。"}}},
          {"timeout", {{"type", "integer"}, {"description", "等待用户反馈的超时时间（秒）"}, {"default", 0}}}}}};
    return {ToolDefinition{
        "tovik_back",
        "Only user channel. Work -> tovik_back(summary) -> read feedback -> repeat. User cannot see plain replies.",
        std::move(schema)}};
}

boost::asio::awaitable<void> handle_tool_call(json arguments, ToolResultSender sender) {
    sender.send(tool_result_text("⚠️ 反馈会话已结束（可能由于超时或窗口关闭）。请重新发起对话。"));
    co_return;
}

}  // namespace tovik::mcp
