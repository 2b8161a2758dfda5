// The records of MCP as this server speaks it: JSON-RPC 2.0 requests and
// responses, tools/call parameters, tool results and their content items.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json_text.h"
#include "base/result.h"

namespace tovik::mcp {

using json = nlohmann::json;

// An id is written back in the form it came in: integer or text.
using RequestId = std::variant<int64_t, std::string>;

struct JsonRpcRequest {
    std::string jsonrpc;
    std::optional<RequestId> id;  // none: a notification
    std::string method;
    // Null when absent. Built in full for the methods whose params this
    // server reads (`tools/call`, `notifications/cancelled`); for any other only its kind is kept (an
    // empty object or array, or the value itself when it is not one), so
    // that a long line costs memory near its own size.
    json params;
    // The members of `params` as they stood in the text, duplicates
    // included (empty when it is not an object or array, or not built).
    std::vector<TopMember> params_members;
};

struct JsonRpcError {
    int32_t code = 0;
    std::string message;
    std::optional<json> data;
};

struct JsonRpcResponse {
    std::optional<RequestId> id;  // written as null when none
    std::optional<json> result;
    std::optional<JsonRpcError> error;
};

struct ToolCallParams {
    std::string name;
    json arguments;           // null when absent
    std::optional<json> meta; // `_meta`; none when absent or null
};

struct ContentAnnotations {
    std::optional<std::vector<std::string>> audience;
    std::optional<double> priority;
};

struct TextContent {
    std::string text;
    std::optional<ContentAnnotations> annotations;
};

struct ImageContent {
    std::string data;  // Base64
    std::string mime_type;
};

struct ToolCallResult {
    std::vector<json> content;  // finished content items
    std::optional<bool> is_error;
};

struct ServerInfo {
    std::string name;
    std::string version;
};

struct InitializeResult {
    std::string protocol_version;
    bool tools_list_changed = false;
    ServerInfo server_info;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    json input_schema;
};

// Conversions to JSON values (keys come out in ascending order).
json to_json(const ContentAnnotations& a);
json to_json(const TextContent& c);
json to_json(const ImageContent& c);
json to_json(const ToolCallResult& r);
json to_json(const InitializeResult& r);
json to_json(const ToolDefinition& d);
json tools_list_to_json(const std::vector<ToolDefinition>& tools);
json to_json(const RequestId& id);

// Compact text of a response, without the line feed. The envelope keeps its
// declaration order: jsonrpc, id, result/error (code, message, data).
std::string serialize_response(const JsonRpcResponse& r);

// The request a `notifications/cancelled` names (params.requestId); none
// for any other method, or when it names none.
std::optional<RequestId> cancelled_request_id(const JsonRpcRequest& req);

// Readers. Faults come back as messages such as "missing field `method` at
// line 1 column 20"; the caller wraps them.
Result<JsonRpcRequest> parse_jsonrpc_request(std::string_view line);
Result<ToolCallParams> parse_tool_call_params(json value);
// The same for the params of a request read from text: a field given twice
// there is an error, as in the envelope.
Result<ToolCallParams> parse_tool_call_params(JsonRpcRequest& req);

// Constructors.
TextContent text_content(std::string text);
TextContent assistant_text_content(std::string text);
ToolCallResult tool_result_text(std::string text);
ToolCallResult tool_result_error(std::string text);
JsonRpcResponse success_response(std::optional<RequestId> id, json result);
JsonRpcResponse error_response(std::optional<RequestId> id, int32_t code, std::string message);
JsonRpcResponse method_not_found_response(std::optional<RequestId> id, const std::string& method);

inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInternalError = -32603;

}  // namespace tovik::mcp
