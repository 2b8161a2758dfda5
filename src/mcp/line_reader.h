// The MCP loop's input: a byte stream split into lines, each line checked
// to be UTF-8, read on a thread of its own.
//
// LineSplitter is the splitting itself, fed with whatever the reads gave:
// each byte is looked at once however the line is cut into reads, so a
// long line costs time in proportion to its length. With a cap, a line
// whose text after trimming white space grows past the cap stops being
// kept as it streams in: the rest of it up to its line feed is only
// checked to be UTF-8 and then dropped. It holds no locks.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::mcp {

class LineSplitter {
public:
    // `on_line` gets each line without its line feed; `cap`, when given,
    // is the most bytes a line may hold after trimming.
    LineSplitter(std::optional<std::size_t> cap, std::function<void(std::string)> on_line);

    // Takes the next bytes of the stream. Fails at the first line that is
    // not UTF-8 (the lines before it have gone to `on_line`).
    Result<void> feed(std::string_view bytes);

    // The end of the stream: a last line without a line feed still counts.
    Result<void> finish();

    // Lines dropped for their length so far.
    std::size_t dropped() const { return dropped_; }

private:
    enum class Mode { kKeep, kPastCap, kDrop };
    void keep(std::string_view& seg);
    Result<void> past_cap(std::string_view seg);
    Result<void> end_line();

    std::optional<std::size_t> cap_;
    std::function<void(std::string)> on_line_;
    std::string line_;
    bool front_trimmed_ = false;  // the kept text starts with a character that is not white space
    Mode mode_ = Mode::kKeep;
    unsigned char carry_[4] = {};  // a character past the cap, not yet whole
    std::size_t carry_len_ = 0, carry_need_ = 0;
    std::size_t dropped_ = 0;
};

// The error text of a line that is not UTF-8.
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace tovik::mcp
