/*
 * Turns request lines into JsonRpcRequest records and results into response text. Reading goes in
 * two steps: parse_jsonrpc_request checks the line and fills the envelope, then
 * cancelled_request_id or parse_tool_call_params interprets the params it built. On the way out,
 * the to_json functions make plain JSON values, the response constructors wrap them, and
 * serialize_response fixes the order of the envelope's keys. Faults in requests travel back as
 * Result errors, with a position in the text where one is known.
 */
#include "mcp/protocol.h"

#include <cmath>
#include <limits>

#include "util/json_text.h"

namespace tovik::mcp {
namespace {

const char* const kRequestIdMismatch = "data did not match any variant of untagged enum RequestId";

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

// A null id succeeds with an empty optional, so it reads the same as a missing one. Fractions,
// booleans, arrays and objects are refused.
Result<std::optional<RequestId>> read_request_id(const json& v) {
    if (v.is_null()) return std::optional<RequestId>{};
    // is_number_integer is also true for unsigned values, so they are excluded here and get the
    // range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) return std::optional<RequestId>{RequestId{v.get<int64_t>()}};
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // 9223372036854775807 is the largest id accepted; one more would not fit the int64_t in
        // RequestId.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::optional<RequestId>{RequestId{static_cast<int64_t>(u)}};
        return make_error(kRequestIdMismatch);
    }
    if (v.is_string()) return std::optional<RequestId>{RequestId{v.get<std::string>()}};
    return make_error(kRequestIdMismatch);
}

Result<std::string> read_string(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return make_error(invalid_type(v, "a string"));
}

}  // namespace

json to_json(const RequestId& id) {
    if (std::holds_alternative<int64_t>(id)) return std::get<int64_t>(id);
    return std::get<std::string>(id);
}

// Fields that are not set are left out, so annotations with neither field become an empty object.
json to_json(const ContentAnnotations& a) {
    json j = json::object();
    if (a.audience) j["audience"] = *a.audience;
    if (a.priority) {
        // JSON has no notation for NaN or infinity, so such a priority is written as null but its
        // key stays.
        if (std::isfinite(*a.priority)) j["priority"] = *a.priority;
        else j["priority"] = nullptr;
    }
    return j;
}

json to_json(const TextContent& c) {
    json j = {{"type", "text"}, {"text", c.text}};
    if (c.annotations) j["annotations"] = to_json(*c.annotations);
    return j;
}

json to_json(const ImageContent& c) { return {{"type", "image"}, {"data", c.data}, {"mimeType", c.mime_type}}; }

json to_json(const ToolCallResult& r) {
    json j = {{"content", r.content}};
    if (r.is_error) j["isError"] = *r.is_error;
    return j;
}

json to_json(const InitializeResult& r) {
    return {{"protocolVersion", r.protocol_version},
            {"capabilities", {{"tools", {{"listChanged", r.tools_list_changed}}}}},
            {"serverInfo", {{"name", r.server_info.name}, {"version", r.server_info.version}}}};
}

json to_json(const ToolDefinition& d) {
    return {{"name", d.name}, {"description", d.description}, {"inputSchema", d.input_schema}};
}

json tools_list_to_json(const std::vector<ToolDefinition>& tools) {
    json list = json::array();
    for (const auto& t : tools) list.push_back(to_json(t));
    return {{"tools", list}};
}

std::string serialize_response(const JsonRpcResponse& r) {
    // ordered_json keeps keys in the order of insertion, so the order of the assignments below is
    // the order on the wire.
    nlohmann::ordered_json j;
    j["jsonrpc"] = "2.0";
    if (r.id) {
        if (std::holds_alternative<int64_t>(*r.id)) j["id"] = std::get<int64_t>(*r.id);
        else j["id"] = std::get<std::string>(*r.id);
    } else {
        j["id"] = nullptr;
    }
    // The result passes through text to become an ordered value, and its keys keep the sorted
    // order they had. parse throws on malformed UTF-8, so dump_compact has to give valid text even
    // when a tool's output holds bad bytes.
    if (r.result) j["result"] = nlohmann::ordered_json::parse(dump_compact(*r.result));
    if (r.error) {
        nlohmann::ordered_json e;
        e["code"] = r.error->code;
        e["message"] = r.error->message;
        if (r.error->data) e["data"] = nlohmann::ordered_json::parse(dump_compact(*r.error->data));
        j["error"] = std::move(e);
    }
    return dump_compact_any(j);
}

namespace {

// The methods whose params this server reads: the call, and the client's
// cancel of it (a small object naming the request).
constexpr std::string_view kToolsCall = "tools/call";
constexpr std::string_view kCancelled = "notifications/cancelled";

// A member of the envelope, built: in full for the params of a method that
// reads them (with the params' own members), else shallow, which names a
// wrong value's kind and keeps a long line's memory near the line's size.
JsonRead envelope_member(std::string_view line, const TopMember& m, bool whole = false) {
    return read_member(line, m, !whole);
}

}  // namespace

Result<JsonRpcRequest> parse_jsonrpc_request(std::string_view line) {
    // The whole line is checked; of the envelope only its four fields are
    // built, and params only for the method that reads them.
    JsonReadOptions options;
    options.positions = true;
    options.lazy = true;
    // The loop over object members below relies on this list: it takes a key that is not jsonrpc,
    // method or params for the id.
    options.lazy_keys = {"jsonrpc", "id", "method", "params"};
    // Four elements cover the positional form; a longer array is noticed through top_size, not
    // through the members.
    options.lazy_elements = 4;
    JsonRead parsed = read_json(line, options);
    if (!parsed) return make_error(parsed.error);
    const json& v = parsed.value;
    // Faults of the envelope as a whole, such as a missing field, are placed at its end; a fault
    // in one field is placed at the end of that field's value.
    const std::string end = at_pos(parsed.value_end);
    JsonRpcRequest req;
    // Looks at req.method to choose between a full and a shallow build, so it must run after the
    // method is stored. Called earlier, it would build the params of a tools/call shallow and lose
    // their content.
    auto set_params = [&](const TopMember& m) {
        JsonRead p = envelope_member(line, m, req.method == kToolsCall || req.method == kCancelled);
        req.params = std::move(p.value);
        req.params_members = std::move(p.members);
    };

    if (v.is_array()) {
        // Positional form: jsonrpc, id, method[, params].
        const auto& m = parsed.members;
        const std::size_t size = parsed.top_size;
        auto too_short = [&](size_t n) {
            return make_error("invalid length " + std::to_string(n) + ", expected struct JsonRpcRequest with 4 elements" + end);
        };
        // Length and content are checked in turn, element by element, so the first fault from the
        // left is reported: [1] fails on the type of its first element, not on its length.
        if (size < 1) return too_short(0);
        auto jr = read_string(envelope_member(line, m[0]).value);
        if (!jr) return make_error(jr.error() + at_pos(m[0].value_end));
        req.jsonrpc = *jr;
        if (size < 2) return too_short(1);
        auto id = read_request_id(envelope_member(line, m[1]).value);
        if (!id) return make_error(id.error() + at_pos(m[1].value_end));
        req.id = *id;
        if (size < 3) return too_short(2);
        auto method = read_string(envelope_member(line, m[2]).value);
        if (!method) return make_error(method.error() + at_pos(m[2].value_end));
        req.method = *method;
        // Checked after the three fields, so a wrong field is reported before the excess length.
        if (size > 4)
            return make_error("invalid length " + std::to_string(size) + ", expected fewer elements in array" + end);
        if (size == 4) set_params(m[3]);
        return req;
    }
    if (!v.is_object()) return make_error(invalid_type(v, "struct JsonRpcRequest") + end);

    bool seen_jsonrpc = false, seen_id = false, seen_method = false;
    const TopMember* params = nullptr;
    for (const auto& m : parsed.members) {
        // A copy made on each pass: setting it through seen has no lasting effect, and the params
        // pointer is what remembers the field.
        bool seen_params = params != nullptr;
        bool* seen = m.key == "jsonrpc" ? &seen_jsonrpc
                     : m.key == "id"    ? &seen_id
                     : m.key == "method" ? &seen_method
                                         : &seen_params;
        if (*seen) return make_error("duplicate field `" + m.key + "`" + at_pos(m.key_end));
        *seen = true;
        // In an object, params may stand before method, so only a pointer to the member is kept.
        // It points into parsed.members, which must stay unchanged until set_params has run.
        if (m.key == "params") {
            params = &m;
            continue;
        }
        // With no duplicates, this member's value is the field's.
        const json value = envelope_member(line, m).value;
        if (m.key == "jsonrpc") {
            auto s = read_string(value);
            if (!s) return make_error(s.error() + at_pos(m.value_end));
            req.jsonrpc = *s;
        } else if (m.key == "method") {
            auto s = read_string(value);
            if (!s) return make_error(s.error() + at_pos(m.value_end));
            req.method = *s;
        } else {
            auto id = read_request_id(value);
            if (!id) return make_error(id.error() + at_pos(m.value_end));
            req.id = *id;
        }
    }
    // Only these two are required. A missing id makes the request a notification, and missing
    // params stay null.
    if (!seen_jsonrpc) return make_error("missing field `jsonrpc`" + end);
    if (!seen_method) return make_error("missing field `method`" + end);
    // Once the method is known.
    if (params) set_params(*params);
    return req;
}

// Anything unusable as an id gives none instead of an error: a missing or null requestId, one of
// the wrong kind, or params in array form.
std::optional<RequestId> cancelled_request_id(const JsonRpcRequest& req) {
    if (req.method != kCancelled || !req.params.is_object()) return std::nullopt;
    auto it = req.params.find("requestId");
    if (it == req.params.end()) return std::nullopt;
    auto id = read_request_id(*it);
    if (!id) return std::nullopt;
    return *id;
}

// Takes the value by copy or move so that arguments and meta can be moved out of it. The array
// form is name, arguments, meta: ["a",{},null] gives the name "a", an empty object and no meta.
// Errors carry no position, since a JSON value no longer knows its place in the text.
Result<ToolCallParams> parse_tool_call_params(json value) {
    ToolCallParams p;
    if (value.is_array()) {
        if (value.empty()) return make_error("invalid length 0, expected struct ToolCallParams with 3 elements");
        // Unlike in the envelope, excess length is reported before a wrong name.
        if (value.size() > 3)
            return make_error("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
        auto name = read_string(value[0]);
        if (!name) return make_error(name.error());
        p.name = *name;
        p.arguments = value.size() > 1 ? std::move(value[1]) : json(nullptr);
        if (value.size() > 2 && !value[2].is_null()) p.meta = std::move(value[2]);
        return p;
    }
    if (!value.is_object()) return make_error(invalid_type(value, "struct ToolCallParams"));
    auto it = value.find("name");
    if (it == value.end()) return make_error("missing field `name`");
    auto name = read_string(*it);
    if (!name) return make_error(name.error());
    p.name = *name;
    // When the key is missing, arguments keeps its default null, so a missing key and an explicit
    // null look the same to the caller.
    if (auto a = value.find("arguments"); a != value.end()) p.arguments = std::move(*a);
    if (auto m = value.find("_meta"); m != value.end() && !m->is_null()) p.meta = std::move(*m);
    return p;
}

// Repeated fields must be looked for in params_members, because the built object holds each key
// once. Params in array form have no names to repeat and skip the scan. On success req.params has
// been moved out, so call this once per request and read what else is needed from the params
// beforehand.
Result<ToolCallParams> parse_tool_call_params(JsonRpcRequest& req) {
    if (req.params.is_object()) {
        bool seen_name = false, seen_arguments = false, seen_meta = false;
        for (const auto& m : req.params_members) {
            bool* seen = m.key == "name" ? &seen_name
                         : m.key == "arguments" ? &seen_arguments
                         : m.key == "_meta" ? &seen_meta
                                            : nullptr;
            // Unknown fields are ignored, even when repeated.
            if (!seen) continue;
            if (*seen) return make_error("duplicate field `" + m.key + "`" + at_pos(m.key_end));
            *seen = true;
        }
    }
    return parse_tool_call_params(std::move(req.params));
}

TextContent text_content(std::string text) { return TextContent{std::move(text), std::nullopt}; }

TextContent assistant_text_content(std::string text) {
    return TextContent{std::move(text), ContentAnnotations{std::vector<std::string>{"assistant"}, std::nullopt}};
}

// is_error stays unset, so isError is left out of the output instead of being written as false.
ToolCallResult tool_result_text(std::string text) {
    return ToolCallResult{{to_json(text_content(std::move(text)))}, std::nullopt};
}

ToolCallResult tool_result_error(std::string text) {
    return ToolCallResult{{to_json(text_content(std::move(text)))}, true};
}

// This and error_response each fill one of result and error, so a response built through them
// never carries both.
JsonRpcResponse success_response(std::optional<RequestId> id, json result) {
    return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse error_response(std::optional<RequestId> id, int32_t code, std::string message) {
    return JsonRpcResponse{std::move(id), std::nullopt, JsonRpcError{code, std::move(message), std::nullopt}};
}

JsonRpcResponse method_not_found_response(std::optional<RequestId> id, const std::string& method) {
    return error_response(std::move(id), kMethodNotFound, "Method not found: " + method);
}

}  // namespace tovik::mcp
