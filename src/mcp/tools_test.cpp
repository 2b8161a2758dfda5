/*
 * Checks argument parsing, path resolution, reply text, picture fallbacks and the pooled reply
 * builder. Most tests compare whole strings, so a change in wording, spacing or item order shows
 * up here. The last test builds the same reply directly and on a pool, and uses promises to
 * control which thread may proceed, so that it does not depend on timing.
 */
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>

#include "base/scoped_temp_dir.h"
#include "image/compress.h"
#include "util/runtime.h"

namespace tovik::mcp {
namespace {

// Wrong types fall back field by field, while empty strings are kept. A timeout of 300.0 is a
// float to the JSON library and so gives 0, whereas the largest 64-bit value passes unchanged. In
// the last case the summary ends in two backslashes and an n: the second backslash and the n form
// the line feed, and the first backslash stays.
TEST(ToolArguments, DefaultsAndTypes) {
    struct Case {
        json args;
        std::string dir, summary;
        std::uint64_t timeout;
    } cases[] = {
        {json::object(), ".", "我已完成了您请求的任务。", 0},
        {json(nullptr), ".", "我已完成了您请求的任务。", 0},
        {json::array({1}), ".", "我已完成了您请求的任务。", 0},
        {{{"project_directory", ""}, {"summary", ""}}, "", "", 0},
        {{{"project_directory", 5}, {"summary", false}}, ".", "我已完成了您请求的任务。", 0},
        {{{"timeout", 300}}, ".", "我已完成了您请求的任务。", 300},
        {{{"timeout", 18446744073709551615ull}}, ".", "我已完成了您请求的任务。", 18446744073709551615ull},
        {{{"timeout", 300.0}}, ".", "我已完成了您请求的任务。", 0},
        {{{"timeout", -5}}, ".", "我已完成了您请求的任务。", 0},
        {{{"timeout", "300"}}, ".", "我已完成了您请求的任务。", 0},
        // Escaped breaks become real ones; a real line feed stays.
        {{{"summary", "a\\nb\\r\\nc\nd\\\\n"}}, ".", "a\nb\nc\nd\\\n", 0},
    };
    for (const auto& c : cases) {
        ToolArguments a = read_tool_arguments(c.args);
        EXPECT_EQ(a.project_directory, c.dir) << c.args;
        EXPECT_EQ(a.summary, c.summary) << c.args;
        EXPECT_EQ(a.timeout, c.timeout) << c.args;
    }
}

// Expected values go through `canonical` because the temporary folder may itself lie behind a
// symbolic link. The link and the ".." spelling must both lead to the same real folder, while a
// missing path and an empty text give the working folder.
TEST(ToolArguments, ProjectDirectoryIsResolved) {
    namespace fs = std::filesystem;
    ScopedTempDir temp("resolve");
    const fs::path& base = temp.path();
    fs::create_directories(base / "real");
    fs::create_directory_symlink(base / "real", base / "link");
    EXPECT_EQ(resolve_project_directory((base / "link").string()), fs::canonical(base / "real").string());
    EXPECT_EQ(resolve_project_directory((base / "real" / ".." / "real").string()), fs::canonical(base / "real").string());
    EXPECT_EQ(resolve_project_directory((base / "missing").string()), fs::current_path().string());
    EXPECT_EQ(resolve_project_directory(""), fs::current_path().string());
    EXPECT_EQ(resolve_project_directory("."), fs::canonical(".").string());
}

TEST(Reply, SizeTexts) {
    std::pair<std::uint64_t, const char*> cases[] = {{0, "0 B"},          {1023, "1023 B"},    {1024, "1.0 KB"},
                                                     {1280, "1.2 KB"},    {1536, "1.5 KB"},    {1048575, "1024.0 KB"},
                                                     {2097152, "2.0 MB"}, {1048576, "1.0 MB"}};
    for (auto [n, text] : cases) EXPECT_EQ(size_text(n), text) << n;
}

// `n` counts copies of the whole string, so a multi-byte character repeated 4000 times is 4000
// characters but more bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The text item, for the feedback values both editions get.
TEST(Reply, FeedbackTextAndItsCuts) {
    // The "X" at position 1334 is the one character the cut must drop. The tail uses a two-byte
    // letter, so counting bytes instead of characters would give a different result.
    std::string mixed;  // 4001 characters: 1..1333, the note with 1, then 1335..4001
    for (int i = 1; i <= 4001; ++i) mixed += (i == 1334 ? "X" : (i <= 1333 ? "a" : "é"));
    // The same layout with three-byte characters: 1333 + 1 + 2667 = 4001, and the single different
    // character in the middle is the one left out.
    const std::string wide = repeat("甲", 1333) + "乙" + repeat("丙", 2667);
    const std::pair<json, std::string> cases[] = {
        {{{"tovik_back", repeat("字", 4000)}}, "=== 用户反馈 ===\n" + repeat("字", 4000)},
        {{{"tovik_back", mixed}},
         "=== 用户反馈 ===\n" + std::string(1333, 'a') + "\n\n[已省略 1 字符，避免超长反馈增加 token]\n\n" + repeat("é", 2667)},
        {{{"tovik_back", wide}},
         "=== 用户反馈 ===\n" + repeat("甲", 1333) + "\n\n[已省略 1 字符，避免超长反馈增加 token]\n\n" + repeat("丙", 2667)},
        {{{"tovik_back", "ok"}, {"images", json::array()}}, "=== 用户反馈 ===\nok"},
        {{{"tovik_back", ""}}, "用户未提供任何反馈内容。"},
        {{{"tovik_back", 5}}, "用户未提供任何反馈内容。"},
        {{{"tovik_back", ""}, {"images", json::array()}}, "用户未提供任何反馈内容。"},
    };
    for (const auto& [feedback, text] : cases) EXPECT_EQ(format_feedback_reply(feedback, {}), text) << feedback.dump().substr(0, 80);
}

// The fields are set by hand in declaration order: image, name, note, stated size, sent size,
// saving. The percentage is printed as given, not worked out from the sizes.
TEST(Reply, ImageParts) {
    ProcessedImage a{ImageContent{"d", "image/jpeg"}, "a.png", "已压缩", 2048, 1024, 50.0};
    ProcessedImage b{ImageContent{"d", "image/gif"}, "b.gif", "GIF 未压缩", 10, 10, 0};
    EXPECT_EQ(format_feedback_reply({{"tovik_back", "hi"}}, {a, b}),
              "=== 用户反馈 ===\nhi\n\n=== 图片附件概要 ===\n用户提供了 2 张图片：\n\n"
              "  1. a.png (原始 2.0 KB -> 发送 1.0 KB，节省 50% 已压缩)\n\n"
              "  2. b.gif (原始 10 B -> 发送 10 B，节省 0% GIF 未压缩)");
    // A re-encoded picture can be larger than the original; the saving is then negative and must
    // be shown with its sign.
    ProcessedImage worse{ImageContent{"d", "image/jpeg"}, "c.png", "已压缩", 100, 112, -12.0};
    EXPECT_NE(format_feedback_reply(json::object(), {worse}).find("节省 -12% 已压缩"), std::string::npos);

    // Listed but nothing sent: the listed lines.
    json listed = {{"tovik_back", ""}, {"images", {{{"name", "x.png"}, {"size", 1536}}, {{"size", -1}}}}};
    // With no processed pictures the lines come from the feedback itself. The second entry has no
    // name and a negative size, so it reads "unknown (0 B)".
    EXPECT_EQ(format_feedback_reply(listed, {}),
              "=== 图片附件概要 ===\n用户提供了 2 张图片：\n\n  1. x.png (1.5 KB)\n\n  2. unknown (0 B)");
    EXPECT_EQ(format_feedback_reply({{"tovik_back", ""}, {"images", json::array()}}, {}), "用户未提供任何反馈内容。");
}

// Covers rounding to whole percents (99.9 gives 100, -50.4 gives -50) and a picture without
// `image`, which must still be listed with 0 B sent.
TEST(Reply, ImageLinesOfSentAndUnsentPicturesAndListedEntries) {
    ProcessedImage a{ImageContent{"d", "image/jpeg"}, "a.png", "已压缩", 1048576, 1023, 99.9};
    ProcessedImage b{std::nullopt, "c.bmp", "格式不受支持，未发送", 1024, 0, 0};
    ProcessedImage c{ImageContent{"d", "image/jpeg"}, "s.png", "已压缩", 100, 150, -50.4};
    EXPECT_EQ(format_feedback_reply({{"tovik_back", "hi"}}, {a, b, c}),
              "=== 用户反馈 ===\nhi\n\n=== 图片附件概要 ===\n用户提供了 3 张图片：\n\n"
              "  1. a.png (原始 1.0 MB -> 发送 1023 B，节省 100% 已压缩)\n\n"
              "  2. c.bmp (原始 1.0 KB -> 发送 0 B，节省 0% 格式不受支持，未发送)\n\n"
              "  3. s.png (原始 100 B -> 发送 150 B，节省 -50% 已压缩)");
    // Every entry lacked data: all of them are listed, past the first 20 too.
    json listed = json::array();
    for (int i = 0; i < 22; ++i) listed.push_back({{"name", "n" + std::to_string(i)}, {"size", 1048575}});
    listed.push_back(json::object());
    std::string t = format_feedback_reply({{"images", listed}}, {});
    // `rfind` with position 0 can match only at the start, which makes this a prefix check.
    EXPECT_EQ(t.rfind("=== 图片附件概要 ===\n用户提供了 23 张图片：\n\n  1. n0 (1024.0 KB)\n\n", 0), 0u);
    EXPECT_NE(t.find("\n\n  22. n21 (1024.0 KB)\n\n  23. unknown (0 B)"), std::string::npos);
}

TEST(Reply, ImageAttachmentFallbacks) {
    // Empty data, absent data and an entry that is no object give no result at all, unlike a
    // picture that was refused.
    EXPECT_FALSE(process_image_attachment({{"name", "a.png"}, {"data", ""}}).has_value());
    EXPECT_FALSE(process_image_attachment({{"name", "a.png"}}).has_value());
    EXPECT_FALSE(process_image_attachment(json("x")).has_value());

    // The data is deliberately invalid base64: it must come back untouched, which shows that a GIF
    // is recognized by its name, in any letter case, and is not decoded.
    auto gif = process_image_attachment({{"name", "Photo.GIF"}, {"data", "not base64 at all"}, {"size", 7}});
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->image->mime_type, "image/gif");
    EXPECT_EQ(gif->image->data, "not base64 at all");
    EXPECT_EQ(gif->note, "GIF 未压缩");
    EXPECT_EQ(gif->sent_size, 7u);

    // The data is no picture, so compression fails and the default options type it by name. A name
    // with an unknown ending becomes PNG. The size is a string here and therefore counts as 0.
    std::pair<const char*, const char*> fallbacks[] = {
        {"shot.webp", "image/webp"}, {"scan.bmp", "image/png"}, {"a.JPG", "image/jpeg"}, {"b.jpeg", "image/jpeg"}};
    for (auto [name, mime] : fallbacks) {
        auto p = process_image_attachment({{"name", name}, {"data", "QUJDRA=="}, {"size", "12"}});
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(p->image->mime_type, mime) << name;
        EXPECT_EQ(p->note, "压缩失败，已回退原图");
        EXPECT_EQ(p->stated_size, 0u);
        EXPECT_EQ(p->image->data, "QUJDRA==");
    }
    auto unnamed = process_image_attachment({{"data", "QUJDRA=="}});
    EXPECT_EQ(unnamed->name, "image.png");
}

// The first entry has empty data and is dropped, so the text counts one picture and the reply has
// three items: text, the GIF, and the reminder addressed to the assistant.
TEST(Reply, ContentOrderAndReminders) {
    json fb = {{"tovik_back", ""}, {"images", {{{"name", "a.png"}, {"data", ""}}, {{"name", "b.gif"}, {"data", "R0lG"}, {"size", 4}}}}};
    ToolCallResult r = build_feedback_result(fb, 0);
    ASSERT_EQ(r.content.size(), 3u);
    EXPECT_EQ(r.content[0]["text"],
              "=== 图片附件概要 ===\n用户提供了 1 张图片：\n\n  1. b.gif (原始 4 B -> 发送 4 B，节省 0% GIF 未压缩)");
    EXPECT_EQ(r.content[1], (json{{"type", "image"}, {"data", "R0lG"}, {"mimeType", "image/gif"}}));
    EXPECT_EQ(r.content[2]["annotations"], (json{{"audience", {"assistant"}}}));
    EXPECT_FALSE(r.is_error.has_value());

    // Both ends of each reminder range are checked: 0 and 1, 2 and 4, then 5 and a count near the
    // top of 32 bits.
    for (uint32_t n : {0u, 1u}) EXPECT_NE(reminder_text(n).find("Sub-agents must not call it."), std::string::npos);
    for (uint32_t n : {2u, 4u}) EXPECT_EQ(reminder_text(n), "\n---\n⚠️ After work, call tovik_back(summary). User cannot see plain replies. timeout=172800.");
    for (uint32_t n : {5u, 4000000000u}) EXPECT_NE(reminder_text(n).find("[tovik_back loop active]"), std::string::npos);
    EXPECT_EQ(build_feedback_result(json::object(), 9).content[0]["text"], "用户未提供任何反馈内容。");
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. Missing bytes count as zero
// and their digits become "=". A single byte 255 gives the digits 63 and 48, so "/w==".
std::string base64_of(const std::vector<std::uint8_t>& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t b = bytes[i] << 16 | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                          (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += a[b >> 18];
        out += a[(b >> 12) & 63];
        out += i + 1 < bytes.size() ? a[(b >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? a[b & 63] : '=';
    }
    return out;
}

// A noisy photo, the kind that needs every attempt to come near the size goal.
json noisy_jpeg(const std::string& name, int width, int height, unsigned seed) {
    // The fixed seed makes the pixels the same on each run. Random noise compresses badly, which
    // keeps the JPEG large. The stated size is the real byte count of the encoded file.
    image::Picture p(width, height, 3);
    std::mt19937 gen(seed);
    for (auto& v : p.pixels) v = static_cast<std::uint8_t>(gen());
    auto bytes = image::encode_jpeg(p, 95);
    EXPECT_TRUE(bytes.ok());
    return {{"name", name}, {"data", base64_of(*bytes)}, {"size", bytes->size()}};
}

TEST(Reply, PicturesAreShrunkOnThePoolWhileTheRuntimeServesOthers) {
    json fb = {{"tovik_back", "with pictures"},
               {"images",
                {noisy_jpeg("one.jpg", 1600, 1200, 1), {{"name", "b.gif"}, {"data", "R0lG"}, {"size", 4}},
                 noisy_jpeg("two.jpg", 900, 1400, 2)}}};
    // The direct build serves as the reference. Five items are the text, three pictures and the
    // reminder; the GIF between the photos makes a mix-up in order visible.
    const ToolCallResult expected = build_feedback_result(fb, 3);
    ASSERT_EQ(expected.content.size(), 5u);

    // The runtime has one thread; the pool's only thread is held until the
    // runtime has served another task. Were the pictures shrunk on the
    // runtime's thread, that task could not run and nothing would finish.
    auto rt = Runtime::multi_thread(1);
    boost::asio::thread_pool pool(1);
    std::promise<void> release;
    // Posted before the reply is started, so the picture jobs queue up behind it until `release`
    // is set.
    boost::asio::post(pool, [held = release.get_future().share()] { held.wait(); });
    std::promise<ToolCallResult> done;
    auto result = done.get_future();
    // The completion handler refers to `done`, which must live until the task has ended. An
    // exception is passed on through the promise, so `result.get()` would rethrow it in the test.
    boost::asio::co_spawn(rt->executor(), build_feedback_result_on_pool(fb, 3, pool),
                          [&done](std::exception_ptr e, ToolCallResult r) {
                              if (e) done.set_exception(e);
                              else done.set_value(std::move(r));
                          });
    auto other = []() -> boost::asio::awaitable<int> { co_return 42; };
    EXPECT_EQ(rt->block_on(other()), 42);
    // The pool's thread is still held, so the reply cannot be ready yet. A wait of zero seconds
    // only asks for the state.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    // The limit turns a stuck task into a failed assertion instead of an endless wait on the
    // future.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const ToolCallResult got = result.get();
    // Compares the items in order, so the pooled build must match the direct one picture by
    // picture.
    EXPECT_EQ(got.content, expected.content);
    pool.join();
}

}  // namespace
}  // namespace tovik::mcp
