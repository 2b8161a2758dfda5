#include "mcp/line_reader.h"

#include "util/utf8.h"

namespace tovik::mcp {

namespace {

// Bytes of the character a lead byte starts; 0 for a byte no character
// starts with.
std::size_t sequence_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

// Bytes at the end of `s` that begin a character not yet whole.
std::size_t unfinished_tail(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t n = sequence_length(c);
        return n > back ? back : 0;
    }
    return 0;
}

// Bytes of the White_Space characters at the start of `s`, up to the first
// other character or the first ill-formed or unfinished sequence.
std::size_t white_space_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = sequence_length(static_cast<unsigned char>(s[i]));
        if (n == 0 || i + n > s.size()) break;
        const std::string_view ch = s.substr(i, n);
        if (!utf8::is_valid(ch) || !utf8::trim(ch).empty()) break;
        i += n;
    }
    return i;
}

}  // namespace

LineSplitter::LineSplitter(std::optional<std::size_t> cap, std::function<void(std::string)> on_line)
    : cap_(cap), on_line_(std::move(on_line)) {}

Result<void> LineSplitter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        std::string_view seg = bytes.substr(0, nl);
        bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
        if (mode_ == Mode::kKeep) keep(seg);
        if (!seg.empty()) {
            if (auto r = past_cap(seg); !r) return r;
        }
        if (nl != std::string_view::npos) {
            if (auto r = end_line(); !r) return r;
        }
    }
    return {};
}

Result<void> LineSplitter::finish() {
    if (line_.empty() && mode_ == Mode::kKeep && carry_len_ == 0) return {};
    return end_line();
}

// Keeps what fits under the cap and leaves in `seg` what does not.
void LineSplitter::keep(std::string_view& seg) {
    while (true) {
        if (!cap_ || line_.size() + seg.size() <= *cap_) {
            line_.append(seg);
            seg = {};
            return;
        }
        const std::size_t room = *cap_ - line_.size();
        line_.append(seg.substr(0, room));
        seg.remove_prefix(room);
        // White space in front does not count: trimmed away, it makes room.
        // Each pass takes nearly a cap's worth, so this stays linear.
        if (!front_trimmed_) {
            const std::size_t ws = white_space_prefix(line_);
            line_.erase(0, ws);
            front_trimmed_ = line_.size() > unfinished_tail(line_);
            if (ws > 0) continue;
        }
        // Full: a character cut at the cap is finished byte by byte.
        const std::size_t tail = unfinished_tail(line_);
        for (std::size_t i = 0; i < tail; ++i) carry_[i] = static_cast<unsigned char>(line_[line_.size() - tail + i]);
        carry_len_ = tail;
        carry_need_ = tail ? sequence_length(carry_[0]) : 0;
        line_.erase(line_.size() - tail);
        mode_ = Mode::kPastCap;
        return;
    }
}

// Bytes past the cap: while they are white space the line may still fit
// once trimmed; the first other character makes it too long.
Result<void> LineSplitter::past_cap(std::string_view seg) {
    for (const char ch : seg) {
        const auto c = static_cast<unsigned char>(ch);
        if (carry_len_ == 0) {
            if (c < 0x80) {
                if (mode_ == Mode::kPastCap && !((c >= 0x09 && c <= 0x0D) || c == 0x20)) mode_ = Mode::kDrop;
                continue;
            }
            carry_need_ = sequence_length(c);
            if (carry_need_ == 0) return make_error(kNotUtf8);
        } else if ((c & 0xC0) != 0x80) {
            return make_error(kNotUtf8);
        }
        carry_[carry_len_++] = c;
        if (carry_len_ < carry_need_) continue;
        const std::string_view whole(reinterpret_cast<const char*>(carry_), carry_len_);
        carry_len_ = 0;
        if (!utf8::is_valid(whole)) return make_error(kNotUtf8);
        if (mode_ == Mode::kPastCap && white_space_prefix(whole) != whole.size()) mode_ = Mode::kDrop;
    }
    return {};
}

Result<void> LineSplitter::end_line() {
    const Mode mode = mode_;
    std::string line = std::move(line_);
    const bool unfinished = carry_len_ != 0;
    line_.clear();
    mode_ = Mode::kKeep;
    front_trimmed_ = false;
    carry_len_ = carry_need_ = 0;
    if (unfinished || !utf8::is_valid(line)) return make_error(kNotUtf8);
    if (mode == Mode::kDrop) {
        ++dropped_;
        return {};
    }
    on_line_(std::move(line));
    return {};
}

}  // namespace tovik::mcp
