#include "util/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/parallel.h"

namespace tovik {
namespace {

// The reader with positions: a recursive descent over the text that counts
// lines and columns as it goes.
class Reader {
public:
    // Keeps a view of the text and references to options and out, so all three must outlive the
    // reader.
    Reader(std::string_view s, const JsonReadOptions& options, JsonRead& out)
        : s_(s), options_(options), out_(out) {}

    // Reads from `offset`, at `pos`, one value to the end of the text.
    void run(std::size_t offset = 0, TextPos pos = {}) {
        // The offset and the position must name the same character, because lines and columns are
        // counted on from here.
        i_ = offset;
        line_ = pos.line;
        col_ = pos.column;
        skip_ws();
        if (eof()) return refuse(fail_here("EOF while parsing a value").message);
        top_ = &out_.members;
        if (!parse_value(&out_.value, 0)) return refuse(err_);
        out_.value_end = last_pos();
        skip_ws();
        // The first stray character is stepped over so that the column counts it: for `1 x` the
        // error names column 3.
        if (!eof()) {
            advance();
            return refuse("trailing characters" + at_pos(last_pos()));
        }
    }

private:
    // The fault's kind comes from too_deep_, which fail_too_deep sets before the failure travels
    // up to run.
    void refuse(std::string why) {
        out_.fault = too_deep_ ? JsonRead::too_deep : JsonRead::not_json;
        out_.error = std::move(why);
    }
    bool fail_too_deep() {
        too_deep_ = true;
        return fail("recursion limit exceeded");
    }

    bool eof() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    // Must not be called at the end of the text. A column is the number of bytes consumed on the
    // line, so a character of two UTF-8 bytes counts as two.
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        ++i_;
    }
    TextPos last_pos() const { return TextPos{line_, col_}; }
    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }
    Error fail_here(const std::string& what) {
        // The position names the character that was looked at.
        TextPos p = last_pos();
        // For the text `x` nothing is consumed yet, so column 0 becomes 1. At the end of the text
        // or before a line feed there is no character on this line to name, and the column stays
        // at the last byte consumed.
        if (!eof() && peek() != '\n') p.column += 1;
        return make_error(what + at_pos(p));
    }
    // Returns false so that a parse method can pass it straight up. The message waits in err_
    // until run hands it to refuse.
    bool fail(const std::string& what) {
        err_ = fail_here(what).message;
        return false;
    }
    bool fail_at(const std::string& what, TextPos p) {
        err_ = what + at_pos(p);
        return false;
    }

    // `out` null: the value is checked, not built.
    bool parse_value(nlohmann::json* out, int depth) {
        // Depth is the number of containers already open around the value. Only the two container
        // cases raise it, so scalars never count towards the limit.
        if (eof()) return fail("EOF while parsing a value");
        char c = peek();
        switch (c) {
        case '{': return parse_object(out, depth + 1);
        case '[': return parse_array(out, depth + 1);
        case '"': {
            if (!out) return parse_string(nullptr);
            std::string str;
            if (!parse_string(&str)) return false;
            *out = std::move(str);
            return true;
        }
        case 't': return parse_word("true", out, true);
        case 'f': return parse_word("false", out, false);
        case 'n': return parse_word("null", out, nullptr);
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
            return fail("expected value");
        }
    }

    template <class V>
    bool parse_word(std::string_view word, nlohmann::json* out, V v) {
        // Checks just the word's own characters. In `truex` the word passes, and the x is refused
        // by whoever next expects a comma, a bracket or the end of the text.
        for (char w : word) {
            if (eof()) return fail("EOF while parsing a value");
            if (peek() != w) return fail("expected ident");
            advance();
        }
        if (out) *out = v;
        return true;
    }

    bool parse_number(nlohmann::json* out) {
        // The grammar is walked first, then the span from start is converted. A fraction or an
        // exponent makes the number floating-point even if its value is whole, as in 1e2.
        size_t start = i_;
        bool is_float = false;
        if (peek() == '-') advance();
        if (eof()) return fail("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            // A leading zero must be the whole integer part: 012 is refused, 0.12 goes on to the
            // fraction.
            if (!eof() && peek() >= '0' && peek() <= '9') return fail("invalid number");
        } else if (peek() >= '1' && peek() <= '9') {
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        } else {
            return fail("invalid number");
        }
        if (!eof() && peek() == '.') {
            is_float = true;
            advance();
            if (eof()) return fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            advance();
            if (!eof() && (peek() == '+' || peek() == '-')) advance();
            if (eof()) return fail("EOF while parsing a value");
            if (!(peek() >= '0' && peek() <= '9')) return fail("invalid number");
            while (!eof() && peek() >= '0' && peek() <= '9') advance();
        }
        std::string_view text = s_.substr(start, i_ - start);
        // A minus sign selects int64_t, anything else uint64_t. So 18446744073709551615 stays an
        // integer, while 18446744073709551616 does not fit and falls through to strtod.
        if (!is_float) {
            if (text[0] == '-') {
                int64_t v = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
                    if (out) *out = v;
                    return true;
                }
            } else {
                uint64_t v = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
                    if (out) *out = v;
                    return true;
                }
            }
            // Too large for 64 bits: a floating-point value, as JSON readers do.
        }
        // strtod needs a terminated string, which a view into the middle of the text is not.
        std::string copy(text);
        char* end = nullptr;
        double d = std::strtod(copy.c_str(), &end);
        // 1e999 converts to infinity and is refused here. The test also runs when out is null, so
        // a lazy check refuses the same numbers as a building read.
        if (!std::isfinite(d)) return fail_at("number out of range", last_pos());
        if (out) *out = d;
        return true;
    }

    static bool is_hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    bool read_hex4(uint32_t& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return fail("EOF while parsing a string");
            char c = peek();
            if (!is_hex(c)) return fail("invalid escape");
            advance();
            // A digit gives its distance from '0'. For a letter, | 0x20 makes it lower case first:
            // 'A' (0x41) becomes 'a' (0x61) and yields 10. The digits 00e9 add up to 0xE9.
            v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return true;
    }

    static void put_utf8(std::string* to, uint32_t cp) {
        // A null target means the string is only being checked. Otherwise the range of cp sets the
        // length: 0xE9 takes two bytes, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
        if (!to) return;
        std::string& out = *to;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // `out` null: the string is checked, not kept.
    bool parse_string(std::string* out) {
        const auto put = [out](char ch) {
            if (out) out->push_back(ch);
        };
        advance();  // opening quote
        while (true) {
            if (eof()) return fail("EOF while parsing a string");
            // As a signed char, a byte from 0x80 up would be negative and be taken for a control
            // character below.
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return true;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                // A run of plain bytes at once (no line feed among them).
                std::size_t j = i_ + 1;
                while (j < s_.size()) {
                    const auto d = static_cast<unsigned char>(s_[j]);
                    if (d == '"' || d == '\\' || d < 0x20) break;
                    ++j;
                }
                if (out) out->append(s_.data() + i_, j - i_);
                col_ += j - i_;
                i_ = j;
                continue;
            }
            advance();
            if (eof()) return fail("EOF while parsing a string");
            char e = peek();
            advance();
            switch (e) {
            case '"': put('"'); break;
            case '\\': put('\\'); break;
            case '/': put('/'); break;
            case 'b': put('\b'); break;
            case 'f': put('\f'); break;
            case 'n': put('\n'); break;
            case 'r': put('\r'); break;
            case 't': put('\t'); break;
            case 'u': {
                uint32_t cp = 0;
                if (!read_hex4(cp)) return false;
                // A low surrogate is valid only as the second half of a pair, which the branch
                // below reads itself, so one met here has no partner.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", last_pos());
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (eof() || peek() != '\\') return fail_at("lone leading surrogate in hex escape", last_pos());
                    advance();
                    if (eof() || peek() != 'u') return fail("unexpected end of hex escape");
                    advance();
                    uint32_t lo = 0;
                    if (!read_hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail_at("lone leading surrogate in hex escape", last_pos());
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                put_utf8(out, cp);
                break;
            }
            default:
                return fail_at("invalid escape", last_pos());
            }
        }
    }

    // Where a container records its members: the outermost one in top_,
    // the one right inside it in the member being read (not in a lazy
    // read, whose members are read on their own later).
    std::vector<TopMember>* members_for(int depth) {
        // In a full read of {"a":{"b":1}}, the outer object records a in top_, and the object
        // inside it records b in the list that parse_member set up for a. Taking inner_ also
        // clears it, so containers deeper down find nothing to record into.
        if (depth == 1) return top_;
        if (depth == 2) return std::exchange(inner_, nullptr);
        return nullptr;
    }

    // The outermost container of a lazy read: its members are not built.
    bool lazy_top(int depth) const { return options_.lazy && depth == 1; }

    // Whether a lazy read lists the outermost container's member `key`, or
    // its element `index` (key null).
    bool lazy_listed(const std::string* key, std::size_t index) const {
        // With lazy_elements at 2, elements 0 and 1 are listed and element 2 is not.
        if (!key) return index < options_.lazy_elements;
        for (const auto& k : options_.lazy_keys)
            if (k == *key) return true;
        return false;
    }

    // One member's value, at `depth` inside its container, and its record
    // in `members`. The outermost container of a lazy read checks its
    // members' values without building them. `built` is where a built
    // value goes.
    bool parse_member(nlohmann::json* built, int depth, std::vector<TopMember>* members, const std::string* key,
                      TextPos key_end, std::size_t index) {
        const bool lazy = lazy_top(depth);
        // The callers have already skipped white space, so offset and start both name the value's
        // first byte. read_member relies on that pair to resume there.
        const std::size_t offset = i_;
        const TextPos start = last_pos();
        std::vector<TopMember> inner;
        // inner_ points into this call's frame, so it is reset once the value is read. That also
        // covers a scalar value, which leaves it unclaimed.
        if (depth == 1 && !options_.lazy) inner_ = &inner;
        if (!parse_value(lazy ? nullptr : built, depth)) return false;
        inner_ = nullptr;
        // Counts each member that passed the check, listed or not and repeated keys included, so
        // top_size can exceed the number of records.
        if (lazy) ++out_.top_size;
        if (members && (!lazy || lazy_listed(key, index)))
            members->push_back(TopMember{key ? *key : std::string(), key_end, last_pos(), std::move(inner), offset,
                                         i_ - offset, start});
        return true;
    }

    bool parse_object(nlohmann::json* out, int depth) {
        // Depth already includes this container: with max_depth 2, two nested containers pass and
        // a third is refused before its bracket is consumed.
        if (depth > options_.max_depth) return fail_too_deep();
        std::vector<TopMember>* members = members_for(depth);
        advance();  // {
        if (out) *out = nlohmann::json::object();
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            return true;
        }
        // The outermost container of a lazy read is made (empty), so its
        // keys are read for its list.
        const bool need_key = out != nullptr;
        for (std::size_t index = 0;; ++index) {
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (peek() != '"') return fail("key must be a string");
            std::string key;
            // In a lazy read the containers below the outermost have a null out, so their keys are
            // checked but not kept.
            if (!parse_string(need_key ? &key : nullptr)) return false;
            TextPos key_end = last_pos();
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            advance();
            skip_ws();
            nlohmann::json v;
            if (!parse_member(out ? &v : nullptr, depth, members, &key, key_end, index)) return false;
            if (out && !lazy_top(depth)) {
                // The key must be looked up before the assignment below inserts it. The record
                // goes by the address of the object_t, which a json value holds through a pointer,
                // so it stays valid when this object is later moved into its parent. The
                // assignment replaces the earlier value, so the last one read wins, while members
                // keeps a record of both.
                if (options_.note_repeats && out->contains(key))
                    out_.repeats[out->get_ptr<const nlohmann::json::object_t*>()].insert(key);
                (*out)[key] = std::move(v);
            }
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                skip_ws();
                // Caught here so that the message names the comma; the next round would only say
                // that a key must be a string.
                if (!eof() && peek() == '}') return fail("trailing comma");
                continue;
            }
            if (peek() == '}') {
                advance();
                return true;
            }
            return fail("expected `,` or `}`");
        }
    }

    bool parse_array(nlohmann::json* out, int depth) {
        if (depth > options_.max_depth) return fail_too_deep();
        std::vector<TopMember>* members = members_for(depth);
        advance();  // [
        if (out) *out = nlohmann::json::array();
        skip_ws();
        if (eof()) return fail("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            return true;
        }
        for (std::size_t index = 0;; ++index) {
            skip_ws();
            nlohmann::json v;
            // The end of the text is left to parse_value, so `[1,` fails with "EOF while parsing a
            // value" rather than as an unfinished list.
            if (!parse_member(out ? &v : nullptr, depth, members, nullptr, {}, index)) return false;
            if (out && !lazy_top(depth)) out->push_back(std::move(v));
            skip_ws();
            if (eof()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                skip_ws();
                if (!eof() && peek() == ']') return fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                advance();
                return true;
            }
            return fail("expected `,` or `]`");
        }
    }

    std::string_view s_;
    const JsonReadOptions& options_;
    JsonRead& out_;
    // Tells a depth refusal from a syntax error when run reports the fault.
    bool too_deep_ = false;
    // The offset, line and column describe one place and must move together: through advance, or
    // by the run length in parse_string.
    size_t i_ = 0;
    size_t line_ = 1;
    size_t col_ = 0;
    std::string err_;
    std::vector<TopMember>* top_ = nullptr;
    std::vector<TopMember>* inner_ = nullptr;  // for the next container at depth 2
};

// The reader without positions: builds the value from the events of
// nlohmann's lexer and parser (which do not recurse), refusing a container
// one level deeper than the limit as soon as it opens.
class DomBuilder {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // Both references are kept, so options and out must outlive the builder and its parse.
    DomBuilder(const JsonReadOptions& options, JsonRead& out) : options_(options), out_(out) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    // Takes the contents out of the parser's own string instead of copying them.
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool key(string_t& k) {
        auto& obj = stack_.back()->get_ref<json::object_t&>();
        // Has to come before operator[] below, which inserts the key and would make each one look
        // repeated.
        if (options_.note_repeats && obj.count(k) != 0) out_.repeats[&obj].insert(k);
        // operator[] finds a repeated key's earlier member, so the value
        // read last wins.
        slot_ = &(*stack_.back())[k];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return refuse(JsonRead::not_json, e.what());
    }

    bool refuse(JsonRead::Fault fault, std::string why) {
        out_.fault = fault;
        out_.error = std::move(why);
        return false;
    }

private:
    // Stores the value as the root, as the open array's next element or in the slot that key()
    // chose, and returns where it now lives so that open can push that address. The parser reports
    // a key before its value, so slot_ is set by the time an object needs it.
    json* place(json v) {
        if (stack_.empty()) {
            out_.value = std::move(v);
            return &out_.value;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            // Appending may move the array's elements, yet no address on the stack goes stale: an
            // element that is itself a container has been closed and popped before its parent
            // receives the next one.
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    bool open(json container) {
        // The stack holds the containers already open, so with max_depth 2 the third is refused,
        // as in Reader. Returning false makes the parser stop.
        if (stack_.size() >= static_cast<std::size_t>(options_.max_depth))
            return refuse(JsonRead::too_deep, "recursion limit exceeded");
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    const JsonReadOptions& options_;
    JsonRead& out_;
    // The open containers, outermost first, as addresses inside out_.value.
    std::vector<json*> stack_;
    json* slot_ = nullptr;
};

}  // namespace

bool JsonRead::repeated(const nlohmann::json& object, const std::string& key) const {
    // The lookup is by address, so the object must be the one inside this read's value; a copy has
    // another address and finds no record. For a value that is not an object get_ptr gives null,
    // and the answer is false.
    auto it = repeats.find(object.get_ptr<const nlohmann::json::object_t*>());
    return it != repeats.end() && it->second.count(key) != 0;
}

JsonRead read_json(std::string_view text, const JsonReadOptions& options) {
    JsonRead out;
    if (options.positions) {
        Reader(text, options, out).run();
    } else {
        DomBuilder builder(options, out);
        // A std::exception thrown while the value is built becomes a fault too, so callers have
        // one kind of failure to handle.
        try {
            // A false result usually comes with a fault that the builder has set. Testing for none
            // keeps too_deep and its message from being overwritten by the general one.
            if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                                           /*ignore_comments=*/false) &&
                out.fault == JsonRead::none)
                builder.refuse(JsonRead::not_json, "invalid JSON");
        } catch (const std::exception& e) {
            builder.refuse(JsonRead::not_json, e.what());
        }
    }
    // Callers never get a half-built value. The repeats go with it, since their keys are addresses
    // of objects inside the value dropped here.
    if (out.fault != JsonRead::none) {
        out.value = nullptr;
        out.members.clear();
        out.repeats.clear();
    }
    return out;
}

JsonRead read_member(std::string_view text, const TopMember& member, bool shallow) {
    JsonReadOptions options;
    options.positions = true;
    // The member sits one level inside the container the lazy read checked.
    options.max_depth = kMaxJsonDepth - 1;
    // With shallow set, a member that is a container comes back empty, its own members checked and
    // counted in top_size. A scalar is built either way.
    options.lazy = shallow;
    JsonRead out;
    // The text must be the one the lazy read saw. Cutting it at the value's end keeps the
    // following comma or bracket from counting as trailing characters, while the unchanged start
    // keeps offsets, lines and columns those of the whole text.
    Reader(text.substr(0, member.value_offset + member.value_size), options, out).run(member.value_offset, member.value_start);
    if (out.fault != JsonRead::none) {
        out.value = nullptr;
        out.members.clear();
    }
    return out;
}

Result<ParsedText> parse_json_text(std::string_view text) {
    JsonReadOptions options;
    // Selects Reader, whose messages end in a line and column.
    options.positions = true;
    JsonRead r = read_json(text, options);
    if (!r) return make_error(r.error);
    return r;
}

namespace {

// Long string values made of printable ASCII only (no escapes), such as a
// picture's Base64 text, are lifted out before nlohmann reads the text:
// its reader takes strings a character at a time, which for an answer
// with big pictures costs more than everything else done with them. Each
// is replaced by a short stand-in and put back into the value afterwards.
// Only string contents change, so the text's structure, and whether it is
// JSON at all, stays as it was.
constexpr std::size_t kLiftedLength = 64 * 1024;

// The strings are views into the text given to lift_long_strings, which must therefore outlive the
// call to restore.
struct Lifted {
    std::string text;                    // the text with stand-ins
    std::string stand_in;                // the stand-ins' common start
    std::vector<std::string_view> strings;  // what each stand-in stands for
};

// Whether any of the 8 bytes ends or escapes a string, is a control
// character or is not ASCII. May say yes for a word that is fine, never no
// for one that is not.
inline bool maybe_special(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    // A byte of 0x00 minus 0x01 wraps to 0xFF, and its top bit survives the mask with ~v. The XOR
    // below turns each quote or backslash into such a zero byte. Subtracting 0x20 finds control
    // characters the same way: 0x0A - 0x20 gives 0xEA, top bit set.
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high; };
    return ((x & high) | ((x - ones * 0x20) & ~x & high) | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
}

// The end (closing quote) of the string whose content starts at `from`, or
// npos; `plain` tells whether the content is printable ASCII alone.
std::size_t string_end(std::string_view t, std::size_t from, bool& plain) {
    plain = true;
    std::size_t i = from;
    const std::size_t n = t.size();
    // The wide steps skip blocks with nothing special in them and stop at the start of the first
    // other block. The single step then walks to the byte concerned. Once plain is false, the rest
    // of the string goes byte by byte, as only its end still matters.
    for (;;) {
#if defined(__SSE2__)
        // 16 bytes a step: as signed bytes, the non-ASCII ones are below 0x20 too.
        const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
        while (plain && i + 16 <= n) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
            const __m128i special = _mm_or_si128(_mm_cmplt_epi8(x, space),
                                                 _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
            if (_mm_movemask_epi8(special) != 0) break;
            i += 16;
        }
#endif
        while (plain && i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, t.data() + i, sizeof w);
            if (maybe_special(w)) break;
            i += 8;
        }
        // A backslash as the last byte moves i to n + 1, hence the >=.
        if (i >= n) return std::string_view::npos;
        const auto c = static_cast<unsigned char>(t[i]);
        if (c == '"') return i;
        if (c == '\\') {
            plain = false;
            i += 2;
        } else {
            if (c < 0x20 || c >= 0x80) plain = false;
            ++i;
        }
    }
}

std::optional<Lifted> lift_long_strings(std::string_view t) {
    Lifted out;
    // Text before copied is already in out.text; at is where the search goes on. As at moves from
    // one closing quote to just behind it, the next quote found opens a string.
    std::size_t copied = 0, at = 0;
    for (;;) {
        const auto* q = static_cast<const char*>(std::memchr(t.data() + at, '"', t.size() - at));
        if (q == nullptr) break;
        const std::size_t open = static_cast<std::size_t>(q - t.data());
        bool plain = false;
        const std::size_t close = string_end(t, open + 1, plain);
        // An unterminated string ends the search only. Strings lifted so far stay lifted, the
        // remainder is copied as it is, and the reader refuses the text.
        if (close == std::string_view::npos) break;
        at = close + 1;
        if (!plain || close - open - 1 < kLiftedLength) continue;
        std::size_t next = at;
        while (next < t.size() && (t[next] == ' ' || t[next] == '\t' || t[next] == '\n' || t[next] == '\r')) ++next;
        if (next < t.size() && t[next] == ':') continue;  // a key: left as it is
        if (out.strings.empty()) {
            std::random_device rd;
            out.stand_in = "\\u0000lifted-" + std::to_string(rd()) + "-" + std::to_string(rd()) + "-";
            out.text.reserve(t.size() / 64 + 4096);
        }
        out.text.append(t.substr(copied, open + 1 - copied));
        out.text += out.stand_in;
        out.text += std::to_string(out.strings.size());
        out.strings.push_back(t.substr(open + 1, close - open - 1));
        copied = close;
    }
    // Nothing lifted: the caller then reads the original text.
    if (out.strings.empty()) return std::nullopt;
    out.text.append(t.substr(copied));
    // As the reader gives it back: the escape read as the character it names.
    out.stand_in = std::string(1, '\0') + out.stand_in.substr(6);
    return out;
}

// Puts the lifted strings back where their stand-ins ended up.
void restore(nlohmann::json& v, const Lifted& lifted) {
    if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        // The size must be strictly greater, so that at least one character is left for the index.
        if (s.size() > lifted.stand_in.size() && s.compare(0, lifted.stand_in.size(), lifted.stand_in) == 0) {
            std::size_t k = 0;
            const auto* first = s.data() + lifted.stand_in.size();
            const auto [end, ec] = std::from_chars(first, s.data() + s.size(), k);
            // The whole remainder has to be a number that indexes strings; any other string keeps
            // its contents.
            if (ec == std::errc() && end == s.data() + s.size() && k < lifted.strings.size()) {
                // The raw bytes are already the string's value, since only strings without escapes
                // were lifted.
                s = copy_text(lifted.strings[k]);
            }
        }
    } else if (v.is_structured()) {
        // Visits array elements and object values. Object keys need no visit, as lifting leaves
        // them alone, and the reader's depth limit bounds the recursion.
        for (auto& item : v) restore(item, lifted);
    }
}

}  // namespace

BoundedJson parse_json_bounded(std::string_view text) {
    // A shorter text cannot contain a string of kLiftedLength bytes, so the scan is skipped.
    if (text.size() >= kLiftedLength) {
        if (auto lifted = lift_long_strings(text)) {
            BoundedJson out = read_json(lifted->text);
            if (out) restore(out.value, *lifted);
            return out;
        }
    }
    return read_json(text);
}

std::string at_pos(const TextPos& p) {
    // Starts with a space so that it can be appended directly to a message.
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

std::string describe_json_value(const nlohmann::json& v) {
    // The number 5 gives "integer `5`" and true gives "boolean `true`"; arrays and objects are
    // named without their contents. Binary and discarded values end in the default.
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: {
        std::string s = v.dump();
        return "floating point `" + s + "`";
    }
    case nlohmann::json::value_t::string: return "string " + dump_compact(v);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

std::string dump_compact(const nlohmann::json& v) { return dump_compact_any(v); }

}  // namespace tovik
