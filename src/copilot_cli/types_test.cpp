/*
 * Checks the JSON forms of the client's answer, the feedback value, the cancel message, and the
 * loading of image files. The JSON tests compare exact text when writing, then feed the reader
 * both its own output and hand-written bodies, accepted and refused. The LoadImage tests create
 * real files in a temporary folder and go through load_image_attachment, so path handling, file
 * reading, encoding and type choice are tested together.
 */
#include "copilot_cli/types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/scoped_env.h"
#include "base/scoped_temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tovik::copilot_cli {
namespace {

TEST(CliFeedbackResultJson, WritesKeysInFieldOrder) {
    CliFeedbackResult r{"a\"b\n中", {ImageAttachment{"x.png", "QUJD", "image/png", 3}}};
    EXPECT_EQ(cli_feedback_result_to_json(r),
              R"({"feedback":"a\"b\n中","images":[{"name":"x.png","data":"QUJD","mime_type":"image/png","size":3}]})");
    EXPECT_EQ(cli_feedback_result_to_json(CliFeedbackResult{"", {}}), R"({"feedback":"","images":[]})");
    EXPECT_EQ(summary_message_json("## 标题\n\"q\""), R"({"text":"## 标题\n\"q\"","type":"summary"})");
}

// The first size is the largest 64-bit unsigned value; a detour through a signed integer or a
// double would change it. The second image covers empty data with size 0.
TEST(CliFeedbackResultJson, ReadsWhatTheWriterWrites) {
    CliFeedbackResult r{"ok", {ImageAttachment{"a.gif", "R0lG", "image/gif", 18446744073709551615ull},
                               ImageAttachment{"b.png", "", "image/png", 0}}};
    auto back = cli_feedback_result_from_json(cli_feedback_result_to_json(r));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->feedback, "ok");
    ASSERT_EQ(back->images.size(), 2u);
    EXPECT_EQ(back->images[0].size, 18446744073709551615ull);
    EXPECT_EQ(back->images[1].name, "b.png");
}

// These bodies differ in key order, surrounding white space, unknown keys and the array form, yet
// all must read as the same answer.
TEST(CliFeedbackResultJson, AcceptedForms) {
    const char* cases[] = {
        R"({"feedback":"ok","images":[]})",
        R"(  {"images":[],"feedback":"ok","extra":1}  )",
        R"({"feedback":"ok","images":[],"extra":{"feedback":1,"feedback":2}})",  // repeats inside a skipped value
        R"(["ok",[]])",
        "{\"feedback\":\"ok\",\"images\":[]}\r\n\t ",
    };
    for (const char* c : cases) {
        auto r = cli_feedback_result_from_json(c);
        ASSERT_TRUE(r) << c << ": " << r.error();
        EXPECT_EQ(r->feedback, "ok") << c;
        EXPECT_TRUE(r->images.empty()) << c;
    }
    // Both records use the array form here, so the image's values are matched by position: name,
    // data, mime_type, size.
    auto arr = cli_feedback_result_from_json(R"(["t",[["n","ZA==","image/png",1]]])");
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->images.at(0).data, "ZA==");
}

// Each row breaks one rule of the format. An empty `fault` is found in every string, so for broken
// JSON, trailing text and the invalid UTF-8 byte the test asks only for a refusal with some
// description and leaves the parser's wording open.
TEST(CliFeedbackResultJson, RefusedForms) {
    struct Case {
        const char* body;
        const char* fault;  // part of the description
    };
    const Case cases[] = {
        {R"({"feedback":"ok"})", "missing field `images`"},
        {R"({"feedback":"ok","feedback":"x","images":[]})", "duplicate field `feedback`"},
        {R"({"feedback":"ok","images":[{"name":"a","data":"","mime_type":"m","size":-1}]})", "integer `-1`"},
        {R"({"feedback":"ok","images":[{"name":"a","data":"","mime_type":"m","size":1.5}]})", "floating point"},
        {R"({"feedback":"ok","images":[{"name":"a","name":"b","data":"","mime_type":"m","size":1}]})",
         "duplicate field `name`"},
        {R"({"feedback":"ok","images":[{"name":"a","data":"","size":1}]})", "missing field `mime_type`"},
        {R"({"feedback":"ok","images":[7]})", "expected struct ImageAttachment"},
        {R"({"feedback":1,"images":[]})", "invalid type: integer `1`"},
        {R"({"feedback":"ok","images":{}})", "invalid type: map"},
        {R"("ok")", "expected struct CliFeedbackResult"},
        {R"(["ok"])", "invalid length 1"},
        {R"(["ok",[],1])", "invalid length 3"},
        {"not json", ""},
        {"", ""},
        {R"({"feedback":"ok","images":[]} x)", ""},
        {"{\"feedback\":\"\xff\",\"images\":[]}", ""},
    };
    for (const auto& c : cases) {
        auto r = cli_feedback_result_from_json(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().find(c.fault), std::string::npos) << c.body << " -> " << r.error();
        EXPECT_FALSE(r.error().empty());
    }
    // A hundred thousand nested arrays must come back as an ordinary failure; running out of stack
    // would end the whole test program.
    std::string deep(100000, '[');
    EXPECT_FALSE(cli_feedback_result_from_json(deep + std::string(100000, ']')));
}

// The expected text has its keys in alphabetical order because plain json sorts them, and "images"
// must be [] when there are none.
TEST(FeedbackValue, HoldsTextEmptyLogsAndImagesWithType) {
    CliFeedbackResult r{"ok", {ImageAttachment{"a.png", "QQ==", "image/png", 1}}};
    EXPECT_EQ(feedback_value(r).dump(),
              R"({"command_logs":"","images":[{"data":"QQ==","name":"a.png","size":1,"type":"image/png"}],"tovik_back":"ok"})");
    EXPECT_EQ(feedback_value(CliFeedbackResult{"ok", {}}).dump(), R"({"command_logs":"","images":[],"tovik_back":"ok"})");
}

// Extra keys do not matter, but the body must be an object. The refused bodies include a "type"
// that is a number, the bare word as a string or in an array, and text that does not parse.
TEST(CancelledMessage, OnlyThatObject) {
    EXPECT_TRUE(is_cancelled_message(kCancelledMessage));
    EXPECT_TRUE(is_cancelled_message(R"({"type":"cancelled","extra":1})"));
    for (std::string_view body : {R"({"type":"summary","text":"x"})", R"({"type":1})", R"(["cancelled"])",
                                  R"("cancelled")", "{", ""})
        EXPECT_FALSE(is_cancelled_message(body)) << body;
}

// Unknown, empty and absent extensions all fall back to "image/png". So does the name with the
// byte 0xFF, although it ends in ".jpg", because an invalid name is turned down before its
// extension is read.
TEST(MimeTypeForFileName, ByExtensionAnyCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.PNG", "image/png"},     {"photo.JPEG", "image/jpeg"}, {"x.jpg", "image/jpeg"},
        {"icon.svg", "image/svg+xml"}, {"a.GiF", "image/gif"},   {"w.webp", "image/webp"},
        {"s.bmp", "image/bmp"},     {"scan.tiff", "image/png"},   {"noext", "image/png"},
        {"trailing.", "image/png"}, {"bad\xff.jpg", "image/png"},
    };
    for (auto [name, mime] : cases) EXPECT_EQ(mime_type_for_file_name(name), mime) << name;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's files. Members
// are destroyed in reverse order, which puts `env_` before `temp_`.
class LoadImage : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_.path();
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path sized(const std::string& name, off_t size) {
        fs::path p = dir_ / name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a path.
        EXPECT_GE(fd, 0);
        // Extending a file this way fills it with zero bytes without writing them, which keeps
        // even the 300 MiB case cheap to set up.
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return p;
    }
    ScopedTempDir temp_{"loadimg"};
    fs::path dir_;
    ScopedEnv env_;  // HOME, where a test changes it
};

TEST_F(LoadImage, ReadsNameTypeBytesAndSize) {
    auto p = file("shot.JPG", "abcd");
    // Four bytes encode to eight Base64 characters, the last two being padding, while `size` still
    // counts the four.
    auto r = load_image_attachment(p.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "shot.JPG");
    EXPECT_EQ(r->mime_type, "image/jpeg");
    EXPECT_EQ(r->data, "YWJjZA==");
    EXPECT_EQ(r->size, 4u);

    // An empty file is a valid attachment, not an error.
    auto empty = load_image_attachment(file("e.png", "").string());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->data, "");
    EXPECT_EQ(empty->size, 0u);
}

TEST_F(LoadImage, TildeMeansTheProfileFolder) {
    fs::create_directories(dir_ / "Pictures");
    file("Pictures/a.PNG", "xyz");
    // Pointing HOME at the temporary folder lets the "~/" form be tested without touching the real
    // profile.
    env_.set("HOME", dir_.string());
    auto r = load_image_attachment("~/Pictures/a.PNG");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "a.PNG");
    EXPECT_EQ(r->mime_type, "image/png");
    EXPECT_EQ(r->size, 3u);
}

// The ".." check comes before any file access, so "../other.png" gets its message whether or not
// such a file exists. The name "x..y.png" shows that the dots need not form a path step.
TEST_F(LoadImage, Failures) {
    fs::create_directories(dir_ / "folder.png");
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {"../other.png", "路径中不允许包含 '..'"},
        {(dir_ / "x..y.png").string(), "路径中不允许包含 '..'"},
        {(dir_ / "missing.png").string(), "文件不存在: " + (dir_ / "missing.png").string()},
        {(dir_ / "folder.png").string(), "读取文件失败: " + (dir_ / "folder.png").string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        auto r = load_image_attachment(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(LoadImage, FiftyMebibytesIsTheLimit) {
    auto ok = load_image_attachment(sized("max.png", 52'428'800).string());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size, 52'428'800u);
    // The size is 17,476,266 groups of three bytes with two bytes left over. The groups give four
    // characters each and the rest one padded group of four, 69,905,068 in all.
    EXPECT_EQ(ok->data.size(), 52'428'800u / 3 * 4 + 4);
    auto big = load_image_attachment(sized("big.png", 52'428'801).string());
    ASSERT_FALSE(big);
    // One byte over the limit is refused, yet the message says 50 MB because the size is rounded
    // down to whole mebibytes.
    EXPECT_EQ(big.error(), "文件过大: 50 MB（最大 50 MB）");
    auto huge = load_image_attachment(sized("huge.png", 300ll * 1024 * 1024).string());
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "文件过大: 300 MB（最大 50 MB）");
}

TEST_F(LoadImage, AFifoIsRefusedAtOnceWithoutAWriter) {
    // Nobody ever writes it: a read that waited for a writer would hang here.
    fs::path fifo = dir_ / "grow.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = load_image_attachment(fifo.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("不是普通文件"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tovik::copilot_cli
