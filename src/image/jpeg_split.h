// Splitting a big baseline JPEG into horizontal strips that decoders on
// several threads can take at once.
//
// A baseline scan without restart markers is one long Huffman-coded bit
// stream: where an MCU row starts is only known by decoding everything
// before it. The splitter finds out in parallel. Each thread parses its
// share of the stream from a guessed position (a block start at the first
// bit of its share); Huffman codes resynchronise after a few blocks, so the
// thread before it, carrying on past its own share from a known state,
// soon reaches a block start the guess also reached, and from there on the
// guess is known to be right. Only the parse is done here (no
// coefficients, no pixels): each strip is then handed to the real decoder
// as a JPEG of its own, so the pixels are exactly those of one decode of
// the whole file.
//
// Anything unusual (progressive or arithmetic coding, restart markers,
// several scans, damaged data, a stream that ends early) gives no split,
// and the caller decodes the file in one piece as before.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tovik::image::jpeg_split {

// One strip: a JPEG of its own whose first `skip_rows` MCU rows are not
// the picture's (a made-up row that sets the DC predictors, and a row of
// context above the first output row), followed by the picture's MCU rows
// from `first_row` (inclusive) to `end_row` (exclusive), and for all but
// the last strip one more row below them, for the chroma upsampling's
// context. The first strip has no JPEG of its own: it is the file itself,
// read until `end_row`, with `skip_rows` = 0.
struct Strip {
    int first_row = 0;
    int end_row = 0;
    int skip_rows = 0;
    std::unique_ptr<std::uint8_t[]> jpeg;  // none for the first strip
    std::size_t size = 0;
    std::span<const std::uint8_t> bytes() const { return {jpeg.get(), size}; }
};

struct Plan {
    int mcu_height = 0;  // pixels of the full-size picture in one MCU row
    int mcu_rows = 0;
    std::vector<Strip> strips;  // in picture order, covering every MCU row
};

// Splits `file` into about `pieces` strips (at least 2), or gives nothing.
std::optional<Plan> split(std::span<const std::uint8_t> file, int pieces);

// The entropy-coded data from `from` on without its stuffed zero bytes, up
// to the end marker (which must come next), taken in `pieces` parts side by
// side; nothing when there is no such end.
std::optional<std::vector<std::uint8_t>> unstuffed_data(std::span<const std::uint8_t> file, std::size_t from, int pieces);

// Bytes of entropy-coded data that make one piece worth a thread of its
// own: a thread parses its share once more before the decoder does.
inline constexpr std::size_t kMinPieceBytes = 2u << 20;

}  // namespace tovik::image::jpeg_split
