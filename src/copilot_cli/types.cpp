/*
 * Converts the link's records to and from JSON and builds an image attachment from a file path.
 * Reading an answer runs from read_json through record_fields, which finds a record's values in a
 * fixed order, to read_string and read_size, which check the type of each one; the first failure
 * ends the read and its text is passed up unchanged. Writing has two shapes: the wire form keeps
 * field order, while the feedback value uses other key names and the sorted keys of plain json.
 */
#include "copilot_cli/types.h"

#include <filesystem>

#include "platform/paths.h"
#include "base/base64.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace tovik::copilot_cli {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string invalid_type(const json& v, std::string_view expected) {
    return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

Result<std::string> read_string(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return make_error(invalid_type(v, "a string"));
}

// A non-negative integer is held as unsigned, so the second test is reached only by a negative one
// such as -1, which gets "invalid value". A number like 1.5 fails both tests and is reported as a
// wrong type.
Result<std::uint64_t> read_size(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return make_error("invalid value: " + describe_json_value(v) + ", expected u64");
    return make_error(invalid_type(v, "u64"));
}

// The values of a record's fields, from its object or array form.
Result<std::vector<const json*>> record_fields(const json& v, const JsonRead& reader, const char* record,
                                               std::initializer_list<const char*> fields) {
    // The pointers refer into `v`, which saves copying long Base64 texts but means `v` must
    // outlive them. Their order is that of `fields` in both forms, so callers can pick values by
    // index.
    std::vector<const json*> out;
    if (v.is_array()) {
        if (v.size() != fields.size()) {
            return make_error("invalid length " + std::to_string(v.size()) + ", expected " + record + " with " +
                              std::to_string(fields.size()) + " elements");
        }
        for (const json& e : v) out.push_back(&e);
        return out;
    }
    if (!v.is_object()) return make_error(invalid_type(v, record));
    for (const char* f : fields) {
        // A parsed object keeps one value for a key, so a repeat can be learned only from the
        // reader's notes. Just the record's own fields are asked about; a repeated unknown key
        // passes.
        if (reader.repeated(v, f)) return make_error(std::string("duplicate field `") + f + "`");
        auto it = v.find(f);
        if (it == v.end()) return make_error(std::string("missing field `") + f + "`");
        out.push_back(&*it);
    }
    return out;
}

Result<ImageAttachment> read_image(const json& v, const JsonRead& reader) {
    // The indexes 0 to 3 below follow this list, so a change of order here must be matched there.
    // With several bad fields, the earliest in the list gives the error.
    auto f = record_fields(v, reader, "struct ImageAttachment", {"name", "data", "mime_type", "size"});
    if (!f) return make_error(f.error());
    ImageAttachment img;
    auto name = read_string(*(*f)[0]);
    if (!name) return make_error(name.error());
    auto data = read_string(*(*f)[1]);
    if (!data) return make_error(data.error());
    auto mime = read_string(*(*f)[2]);
    if (!mime) return make_error(mime.error());
    auto size = read_size(*(*f)[3]);
    if (!size) return make_error(size.error());
    img.name = std::move(*name);
    img.data = std::move(*data);
    img.mime_type = std::move(*mime);
    img.size = *size;
    return img;
}

}  // namespace

std::string image_attachment_to_json(const ImageAttachment& image) {
    // ordered_json writes keys in the order they are assigned, where plain json would sort them
    // and put "data" first.
    nlohmann::ordered_json o;
    o["name"] = image.name;
    o["data"] = image.data;
    o["mime_type"] = image.mime_type;
    o["size"] = image.size;
    return dump_compact_any(o);
}

std::string cli_feedback_result_to_json(const CliFeedbackResult& result) {
    // Joined as text because placing the images in a plain json value would sort their keys.
    // dump_compact supplies the quotes and escapes of the feedback.
    std::string out = "{\"feedback\":" + dump_compact(json(result.feedback)) + ",\"images\":[";
    for (std::size_t i = 0; i < result.images.size(); ++i) {
        if (i > 0) out += ',';
        out += image_attachment_to_json(result.images[i]);
    }
    out += "]}";
    return out;
}

Result<CliFeedbackResult> cli_feedback_result_from_json(std::string_view body) {
    // A record refuses a field given twice, and ignores repeats elsewhere.
    JsonReadOptions options;
    options.note_repeats = true;
    const JsonRead reader = read_json(body, options);
    if (!reader) {
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> the part after "] ".
        std::string error = reader.error;
        // Without the "] " mark the message is kept whole.
        if (auto p = error.find("] "); p != std::string::npos) error.erase(0, p + 2);
        return make_error(error);
    }
    const json& root = reader.value;

    auto f = record_fields(root, reader, "struct CliFeedbackResult", {"feedback", "images"});
    if (!f) return make_error(f.error());
    CliFeedbackResult result;
    auto feedback = read_string(*(*f)[0]);
    if (!feedback) return make_error(feedback.error());
    result.feedback = std::move(*feedback);
    // Refers into the reader's value, which lives until the function returns.
    const json& images = *(*f)[1];
    if (!images.is_array()) return make_error(invalid_type(images, "a sequence"));
    result.images.reserve(images.size());
    for (const json& e : images) {
        auto img = read_image(e, reader);
        if (!img) return make_error(img.error());
        result.images.push_back(std::move(*img));
    }
    return result;
}

json image_attachments_to_json(const std::vector<ImageAttachment>& images) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json arr = json::array();
    for (const auto& img : images) {
        // The MIME type is stored under "type" here, unlike "mime_type" in the wire form.
        arr.push_back(json{{"name", img.name}, {"data", img.data}, {"size", img.size}, {"type", img.mime_type}});
    }
    return arr;
}

json feedback_value(const CliFeedbackResult& result) {
    return json{{"tovik_back", result.feedback}, {"command_logs", ""}, {"images", image_attachments_to_json(result.images)}};
}

std::string summary_message_json(std::string_view text) {
    return "{\"text\":" + dump_compact(json(std::string(text))) + ",\"type\":\"summary\"}";
}

bool is_cancelled_message(std::string_view body) {
    try {
        const json j = json::parse(body);
        // Anything but an object yields the end iterator and so false. A "type" that is no string,
        // such as 1, simply compares unequal.
        auto it = j.is_object() ? j.find("type") : j.end();
        return it != j.end() && *it == "cancelled";
    } catch (const std::exception&) {
        return false;
    }
}

std::string mime_type_for_file_name(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    // The whole name must be valid UTF-8, so one bad byte before ".jpg" is enough to give
    // "image/png".
    if (dot == std::string_view::npos || !utf8::is_valid(file_name)) return "image/png";
    std::string ext(file_name.substr(dot + 1));
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "bmp") return "image/bmp";
    if (ext == "svg") return "image/svg+xml";
    return "image/png";
}

Result<ImageAttachment> load_image_attachment(std::string_view path_text) {
    // This looks for the two characters anywhere, so a harmless name such as "x..y.png" is refused
    // too.
    if (path_text.find("..") != std::string_view::npos) return make_error("路径中不允许包含 '..'");
    fs::path path{std::string(path_text)};
    if (path_text.size() >= 2 && path_text.substr(0, 2) == "~/") {
        // With no home folder known, the path keeps its literal "~".
        if (auto home = platform::home_dir()) path = *home / std::string(path_text.substr(2));
    }
    auto read = read_image_file(path);
    if (!read) return make_error(read.error());
    const std::string bytes = std::move(*read);
    const std::size_t got = bytes.size();

    ImageAttachment img;
    std::string file_name = path.filename().string();
    img.name = file_name.empty() ? "image.png" : utf8::sanitize(file_name);
    // The type is taken from the raw name; the cleaned one might turn an invalid name into a valid
    // one and change the result.
    img.mime_type = mime_type_for_file_name(file_name);
    img.data = base64::encode(std::string_view(bytes));
    img.size = got;
    return img;
}

}  // namespace tovik::copilot_cli
