// Watches the raw bytes a WebSocket peer sends and finds each frame's
// header, so that a frame announcing more payload than the limit fails the
// read before its payload is taken in.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tovik::web {

// As big as a whole message may be: a browser sends each message as one
// frame, and the page's answer carries its pictures.
inline constexpr std::uint64_t kMaxWsFrame = 64ull * 1024 * 1024;

class FrameSizeGuard {
public:
    explicit FrameSizeGuard(std::uint64_t max_payload = kMaxWsFrame) : max_(max_payload) {}

    // Takes the next `n` bytes of the stream; false once a frame over the
    // limit has been announced (and from then on).
    bool feed(const unsigned char* bytes, std::size_t n);

private:
    std::uint64_t max_;
    std::uint64_t payload_left_ = 0;  // of the current frame
    unsigned char head_[14] = {};     // the header read so far
    std::size_t have_ = 0;
    bool failed_ = false;
};

}  // namespace tovik::web
