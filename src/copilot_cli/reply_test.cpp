/*
 * Exercises the shared image processing and reply builder under this edition's options. One test
 * feeds single image entries through and checks type, note and sizes; the other builds whole
 * replies and checks the order and number of content items and the wording of the reminder. The
 * second relies on the process-wide reply counter, so it sets a known value before each sequence
 * it checks and leaves zero behind.
 */
#include "copilot_cli/reply.h"

#include <gtest/gtest.h>

#include "image/compress.h"
#include "base/base64.h"

namespace tovik::copilot_cli {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// An answer's entry as this edition processes it.
std::optional<mcp::ProcessedImage> process_image_attachment(const json& entry) {
    // Goes through the real options, so a change to the typing rule in copilot_reply_options shows
    // up in these tests.
    return mcp::process_image_attachment(entry, copilot_reply_options());
}

std::string jpeg_base64(int w, int h) {
    image::Picture pic(w, h, 3);
    // The cast keeps the low 8 bits, so values climb by 7 and wrap: index 36 gives 252, index 37
    // gives 259 - 256 = 3. The picture is thus not one flat colour.
    for (std::size_t i = 0; i < pic.pixels.size(); ++i) pic.pixels[i] = static_cast<std::uint8_t>(i * 7);
    auto jpg = image::encode_jpeg(pic, 90);
    EXPECT_TRUE(jpg);
    return base64::encode(*jpg);
}

TEST(CopilotPrepareImage, ByKindOfBytes) {
    // Empty data, data that is no string, and an entry that is no object give no result at all.
    // That differs from an unsupported picture further down, which gives a result with a note but
    // no image.
    EXPECT_FALSE(process_image_attachment({{"name", "a.png"}, {"data", ""}}));
    EXPECT_FALSE(process_image_attachment({{"name", "a.png"}, {"data", 5}}));
    EXPECT_FALSE(process_image_attachment(json::array()));

    // The stated size is deliberately untrue: 999 must come back as stated_size, while sent_size
    // has to come from the re-encoded bytes. The .png name must not decide the type either.
    auto jpg = process_image_attachment({{"name", "photo.png"}, {"data", jpeg_base64(64, 48)}, {"size", 999}});
    ASSERT_TRUE(jpg && jpg->image);
    EXPECT_EQ(jpg->image->mime_type, "image/jpeg");
    EXPECT_EQ(jpg->note, "已压缩");
    EXPECT_EQ(jpg->stated_size, 999u);
    EXPECT_GT(jpg->sent_size, 0u);
    EXPECT_NE(jpg->sent_size, 999u);

    // Eight Base64 characters without padding are 6 bytes, hence the sent size of 6. The data must
    // come back unchanged, and the upper-case extension must not matter.
    auto gif = process_image_attachment({{"name", "Anim.GIF"}, {"data", "R0lGODlh"}, {"size", 6}});
    ASSERT_TRUE(gif && gif->image);
    EXPECT_EQ(gif->image->mime_type, "image/gif");
    EXPECT_EQ(gif->image->data, "R0lGODlh");
    EXPECT_EQ(gif->note, "GIF 未压缩");
    EXPECT_EQ(gif->sent_size, 6u);

    // Re-encoding fails: the bytes' signature names the type, whatever the name says.
    struct Case {
        std::string bytes;
        const char* name;
        // Empty when the picture is expected to be listed but not sent.
        std::optional<std::string> mime;
    };
    // The s suffix makes std::string literals, which keep their zero bytes; a plain literal
    // converted to std::string would end at the first one and shorten the WEBP and BM rows.
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0 broken jpeg"s, "photo.png", "image/jpeg"},
        {"\x89PNG\r\n\x1a\n broken png"s, "photo.JPG", "image/png"},
        {"GIF89a broken"s, "still.png", "image/gif"},
        {"RIFF\x10\0\0\0WEBPVP8 broken"s, "w.jpeg", "image/webp"},
        {"BM\x3a\0\0\0\0\0\0\0\x36\0\0\0"s, "scan.png", std::nullopt},
        {"plain text"s, "photo", std::nullopt},
    };
    for (const auto& c : cases) {
        auto p = process_image_attachment({{"name", c.name}, {"data", base64::encode(c.bytes)}, {"size", 40}});
        ASSERT_TRUE(p) << c.name;
        if (c.mime) {
            ASSERT_TRUE(p->image) << c.name;
            EXPECT_EQ(p->image->mime_type, *c.mime) << c.name;
            EXPECT_EQ(p->image->data, base64::encode(c.bytes));
            EXPECT_EQ(p->note, "压缩失败，已回退原图");
            // On fallback the sent size is the entry's stated 40, not the decoded length: the
            // first row holds 4 + 12 = 16 bytes.
            EXPECT_EQ(p->sent_size, 40u);
        } else {
            EXPECT_FALSE(p->image) << c.name;
            EXPECT_EQ(p->note, "格式不受支持，未发送");
            EXPECT_EQ(p->sent_size, 0u);
        }
    }
    // A missing name gets a default, and a negative size is taken as 0 instead of wrapping to a
    // huge unsigned number.
    auto unnamed = process_image_attachment({{"data", base64::encode(std::string("x"))}, {"size", -3}});
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, "image.png");
    EXPECT_EQ(unnamed->stated_size, 0u);
}

TEST(CopilotReply, ContentOrderLimitAndReminders) {
    // The counter outlives a single test, so without this the expected reminder would depend on
    // which tests ran earlier in the process.
    copilot_interaction_counter = 0;
    const std::string gif = "R0lGODlh";
    json images = json::array();
    for (int i = 0; i < 25; ++i) images.push_back({{"name", "g" + std::to_string(i) + ".gif"}, {"data", gif}, {"size", 6}});
    mcp::ToolCallResult r = build_copilot_reply({{"tovik_back", "ok"}, {"images", images}});
    // One text item, 20 of the 25 images and the reminder make 22, so the reminder sits at index
    // 21.
    ASSERT_EQ(r.content.size(), 22u);
    // Position 0 makes this a prefix check; the lines for the single pictures are not compared
    // here.
    EXPECT_EQ(r.content[0]["text"].get<std::string>().find("=== 用户反馈 ===\nok\n\n=== 图片附件概要 ===\n用户提供了 20 张图片："), 0u);
    // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared
    // whole.
    EXPECT_EQ(r.content[1].dump(), R"({"data":"R0lGODlh","mimeType":"image/gif","type":"image"})");
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.content[21].dump(), json({{"annotations", {{"audience", {"assistant"}}}},
                                         {"text", copilot_reminder_text(0)},
                                         {"type", "text"}})
                                        .dump());

    // A BMP is listed but sends no item.
    r = build_copilot_reply({{"tovik_back", ""}, {"images", {{{"name", "s.bmp"}, {"data", base64::encode(std::string("BM\x3a\0\0\0", 6))}, {"size", 6}}}}});
    // Summary text and reminder only. The empty answer leaves out the feedback section, and a
    // picture that is not sent reports a saving of 0%, not 100%.
    ASSERT_EQ(r.content.size(), 2u);
    EXPECT_EQ(r.content[0]["text"], "=== 图片附件概要 ===\n用户提供了 1 张图片：\n\n  1. s.bmp (原始 6 B -> 发送 0 B，节省 0% 格式不受支持，未发送)");

    // Levels by the count before each reply: 0-1 full, 2-4 short, 5+ minimal.
    copilot_interaction_counter = 0;
    std::vector<std::string> got;
    // Each reply moves the counter on by one, so the seven see counts 0 to 6; the reminder is the
    // last content item.
    for (int i = 0; i < 7; ++i) got.push_back(build_copilot_reply({{"tovik_back", "x"}}).content.back()["text"]);
    const std::string full = copilot_reminder_text(0), brief = copilot_reminder_text(2), minimal = copilot_reminder_text(5);
    EXPECT_EQ(got, (std::vector<std::string>{full, full, brief, brief, brief, minimal, minimal}));
    EXPECT_EQ(full,
              "\n---\n⚠️ tovik_back only. Finish work -> call tovik_back(summary, project_directory) -> read feedback -> "
              "repeat. User cannot see plain replies. summary MUST use Markdown format (## headings, **bold**, - lists, "
              "`code`, > quotes). project_directory must be the real workspace path when known, not '.'. "
              "timeout=172800. Sub-agents must not call it.");
    EXPECT_EQ(brief, "\n---\n⚠️ After work, call tovik_back(summary). Use Markdown in summary. User cannot see plain replies. timeout=172800.");
    EXPECT_EQ(minimal, "\n---\n⚠️ [tovik_back loop active] Call tovik_back with summary + real project_directory. timeout=172800.");
    // Calling copilot_reminder_text directly does not count, so only the seven built replies show.
    EXPECT_EQ(copilot_interaction_counter.load(), 7u);
    copilot_interaction_counter = 0;
}

}  // namespace
}  // namespace tovik::copilot_cli
