#include "web/http/ws_frames.h"

#include <algorithm>

namespace tovik::web {

bool FrameSizeGuard::feed(const unsigned char* p, std::size_t n) {
    while (n > 0 && !failed_) {
        if (payload_left_ > 0) {
            const std::uint64_t k = std::min<std::uint64_t>(payload_left_, n);
            payload_left_ -= k;
            p += k;
            n -= static_cast<std::size_t>(k);
            continue;
        }
        head_[have_++] = *p++;
        --n;
        if (have_ < 2) continue;
        // Byte 2: the mask bit and a 7-bit length; 126 and 127 announce a
        // 16- or 64-bit length (network order) before the 4-byte mask.
        const unsigned len7 = head_[1] & 0x7F;
        const bool masked = (head_[1] & 0x80) != 0;
        const std::size_t ext = len7 == 126 ? 2 : (len7 == 127 ? 8 : 0);
        if (have_ < 2 + ext + (masked ? 4 : 0)) continue;
        std::uint64_t len = len7;
        if (ext > 0) {
            len = 0;
            for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | head_[2 + i];
        }
        if (len > max_) {
            failed_ = true;
            break;
        }
        payload_left_ = len;
        have_ = 0;
    }
    return !failed_;
}

}  // namespace tovik::web
