/*
 * Pins down the exact text and error messages of the protocol layer. The first tests compare
 * serialized results and responses character by character, including key order. The others pass
 * request lines to parse_jsonrpc_request and hand some of the parsed requests on to
 * cancelled_request_id or parse_tool_call_params, the way a caller chains them. Expected errors
 * include line and column, so a change in how the reader tracks positions shows up here.
 */
#include "mcp/protocol.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tovik::mcp {
namespace {

// nlohmann::json stores object keys sorted, which is why "text" comes before "type" although
// to_json names type first.
TEST(Protocol, ContentItemsAndResultsKeepKeysSorted) {
    EXPECT_EQ(to_json(tool_result_text("ok")).dump(), R"({"content":[{"text":"ok","type":"text"}]})");
    EXPECT_EQ(to_json(tool_result_error("ok")).dump(), R"({"content":[{"text":"ok","type":"text"}],"isError":true})");
    EXPECT_EQ(to_json(assistant_text_content("ok")).dump(),
              R"({"annotations":{"audience":["assistant"]},"text":"ok","type":"text"})");
    EXPECT_EQ(to_json(ImageContent{"QUJD", "image/jpeg"}).dump(), R"({"data":"QUJD","mimeType":"image/jpeg","type":"image"})");
    // NaN is set, so the key appears with null; the unset audience leaves no key at all.
    ContentAnnotations bad{std::nullopt, std::nan("")};
    EXPECT_EQ(to_json(bad).dump(), R"({"priority":null})");
}

TEST(Protocol, EnvelopeKeepsDeclarationOrder) {
    JsonRpcResponse r = error_response(std::nullopt, -1, "m");
    // The data is given with z first and comes out with a first, while code, message and data keep
    // their insertion order: only the envelope is ordered by hand.
    r.error->data = json{{"z", 1}, {"a", 2}};
    EXPECT_EQ(serialize_response(r), R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"m","data":{"a":2,"z":1}}})");
    EXPECT_EQ(serialize_response(success_response(RequestId{std::string("x")}, json{{"b", 1}, {"a", 1}})),
              R"({"jsonrpc":"2.0","id":"x","result":{"a":1,"b":1}})");
}

TEST(Protocol, InvalidUtf8InAResultIsReplacedNotThrown) {
    // The byte 0xFF cannot occur in UTF-8; it must come out as U+FFFD, the three bytes EF BF BD,
    // so that one bad byte in a tool's output does not cost the whole response.
    std::string line = serialize_response(success_response(RequestId{int64_t{1}}, to_json(tool_result_text("a\xff"))));
    EXPECT_NE(line.find("a\xEF\xBF\xBD"), std::string::npos);
}

TEST(Protocol, RequestReader) {
    // Neither id nor params is an error when missing.
    auto r = parse_jsonrpc_request(R"({"jsonrpc":"2.0","method":"m"})");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->id.has_value());
    EXPECT_TRUE(r->params.is_null());

    // The unknown field "extra" is skipped at the top level.
    r = parse_jsonrpc_request(R"({"jsonrpc":"2.0","method":"tools/call","id":7,"extra":[1,2],"params":{"k":{"k":1,"k":2}}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::get<int64_t>(*r->id), 7);
    EXPECT_EQ(r->params["k"]["k"], 2);  // nested duplicates: the last wins

    EXPECT_FALSE(parse_jsonrpc_request("{\"jsonrpc\":\"2.0\",\n\"method\":1}").ok());
    EXPECT_EQ(parse_jsonrpc_request("{\"jsonrpc\":\"2.0\",\n\"method\":1}").error(),
              "invalid type: integer `1`, expected a string at line 2 column 10");
    // An unexpected end is placed at the last byte read, here the 29th.
    EXPECT_EQ(parse_jsonrpc_request(R"({"jsonrpc":"2.0","method":"m")").error(), "EOF while parsing an object at line 1 column 29");
    // Only the start of the message is compared, which leaves the position open. The 200 open
    // brackets must end in an error and not in unbounded recursion.
    EXPECT_EQ(parse_jsonrpc_request(std::string(200, '[')).error().rfind("recursion limit exceeded", 0), 0u);
}

// Only the envelope's fields are built, and params only for tools/call;
// the rest of the line is checked all the same, and a field of the wrong
// kind is named by its kind wherever it stands.
TEST(Protocol, CancelledRequestId) {
    struct Case {
        const char* line;
        std::optional<RequestId> id;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})", RequestId{int64_t{7}}},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"a"}})", RequestId{std::string("a")}},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":null}})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":[1]}})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", std::nullopt},
        // Another method names none.
        {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"requestId":7}})", std::nullopt},
    };
    // Each line must parse as a request first: an unusable requestId is no fault of the envelope,
    // it only means that no id comes back.
    for (const auto& c : cases) {
        auto r = parse_jsonrpc_request(c.line);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(cancelled_request_id(*r), c.id) << c.line;
    }
}

TEST(Protocol, RequestReaderBuildsOnlyWhatItReads) {
    auto r = parse_jsonrpc_request(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":[1,2,3]},"extra":{"a":[1]}})");
    ASSERT_TRUE(r.ok()) << r.error();
    // ping's params are built shallow: the kind, an object, is kept, but "pad" is not.
    EXPECT_EQ(r->params, json::object());
    EXPECT_TRUE(r->params_members.empty());
    r = parse_jsonrpc_request(R"(["2.0",1,"tools/call",{"name":"n","arguments":{"a":[1,{"b":2}]}}])");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->params, json::parse(R"({"name":"n","arguments":{"a":[1,{"b":2}]}})"));
    ASSERT_EQ(r->params_members.size(), 2u);
    // key_end is the column of the key's closing quote: {"name":"n", ends at column 34, and
    // "arguments" with its quotes takes 35 to 45.
    EXPECT_EQ(at_pos(r->params_members[1].key_end), " at line 1 column 45");
    // A cancel names the request it gives up.
    r = parse_jsonrpc_request(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"x"}})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->params, json::parse(R"({"requestId":3,"reason":"x"})"));
    struct Case {
        const char* line;
        const char* error;
    };
    // The first three lines are broken inside values the reader does not build, so they show that
    // skipped text is still checked. The rest are well-formed JSON with a wrong envelope. There a
    // wrong value is reported at its last byte, as with the id [1,[2]] ending at column 29, and a
    // repeated field at the closing quote of its second key.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":[1,2,}]}})", "expected value at line 1 column 62"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":[1,2,]})", "trailing comma at line 1 column 54"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\n\"params\":[\"\\ud800\"]}", "lone leading surrogate in hex escape at line 2 column 17"},
        {R"({"jsonrpc":"2.0","id":[1,[2]],"method":"ping"})",
         "data did not match any variant of untagged enum RequestId at line 1 column 29"},
        {R"({"jsonrpc":{"v":"2.0"},"method":"ping"})", "invalid type: map, expected a string at line 1 column 22"},
        {R"(["2.0",1,"ping",{},[0,0,0]])", "invalid length 5, expected fewer elements in array at line 1 column 27"},
        {R"({"jsonrpc":"2.0","method":"ping","params":1,"params":2})", "duplicate field `params` at line 1 column 52"},
    };
    for (const auto& c : cases) {
        // When parse_json_text accepts the line, the fault lies in the envelope alone and the
        // second comparison does not run.
        EXPECT_EQ(parse_jsonrpc_request(c.line).error(), c.error) << c.line;
        // A fault in the text reads as the reader that builds everything says it.
        if (auto whole = parse_json_text(c.line); !whole) EXPECT_EQ(whole.error(), c.error) << c.line;
    }
}

TEST(Protocol, ToolCallParamsReader) {
    // Passing a JSON value picks the overload without text positions, so the messages expected
    // below end without a line and column.
    auto p = parse_tool_call_params(json{{"name", "t"}});
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->arguments.is_null());
    EXPECT_FALSE(p->meta.has_value());
    // A null _meta counts as none; only a value that is not null sets it.
    p = parse_tool_call_params(json{{"name", "t"}, {"_meta", nullptr}});
    EXPECT_FALSE(p->meta.has_value());
    p = parse_tool_call_params(json{{"name", "t"}, {"_meta", {{"progressToken", 1}}}});
    EXPECT_TRUE(p->meta.has_value());
    EXPECT_EQ(parse_tool_call_params(json{{"arguments", json::object()}}).error(), "missing field `name`");
    EXPECT_EQ(parse_tool_call_params(json(5)).error(), "invalid type: integer `5`, expected struct ToolCallParams");
    EXPECT_EQ(parse_tool_call_params(json{{"name", true}}).error(), "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(parse_tool_call_params(json::array()).error(), "invalid length 0, expected struct ToolCallParams with 3 elements");
}

TEST(Protocol, ToolCallParamsFromTextRefuseARepeatedField) {
    // These cases start from text because a JSON value has already folded repeated keys into one.
    // The fourth case repeats "x" and a key inside arguments, and both are allowed: only the three
    // known fields of the params themselves must be unique. The third shows that the check also
    // works when the envelope is an array.
    struct Case {
        const char* line;
        const char* error;  // empty: read
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"other","name":"tovik_back"}})",
         "duplicate field `name` at line 1 column 77"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","_meta":{},"_meta":1}})",
         "duplicate field `_meta` at line 1 column 85"},
        {R"(["2.0",1,"tools/call",{"arguments":1,"name":"a","arguments":2}])",
         "duplicate field `arguments` at line 1 column 59"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","x":1,"x":2,"arguments":{"k":1,"k":2}}})", ""},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":["a",{},null]})", ""},
    };
    for (const auto& c : cases) {
        auto req = parse_jsonrpc_request(c.line);
        ASSERT_TRUE(req) << req.error();
        // The request is passed as an lvalue, which selects the overload that scans params_members
        // before moving the params out.
        auto p = parse_tool_call_params(*req);
        if (*c.error) {
            ASSERT_FALSE(p) << c.line;
            EXPECT_EQ(p.error(), c.error);
        } else {
            EXPECT_TRUE(p) << c.line;
        }
    }
}

}  // namespace
}  // namespace tovik::mcp
