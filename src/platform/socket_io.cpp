/*
 * Builds whole transfers out of single socket steps, looping until the requested bytes have moved
 * or a step fails. A failure does not tell how many bytes had already moved, so the caller cannot
 * resume the stream at a known place. The socket stays open in either case.
 */
#include "platform/socket_io.h"

#include <algorithm>

namespace tovik::platform {

Result<void> send_all(SocketHandle s, std::string_view bytes) {
    while (!bytes.empty()) {
        const SocketStep step = send_some(s, bytes.data(), bytes.size());
        switch (step.status) {
        // Nothing moved, so the loop repeats with the same bytes; `break` below leaves only the
        // switch.
        case SocketStep::Status::Interrupted: continue;
        case SocketStep::Status::WouldBlock: return make_error("timed out");
        case SocketStep::Status::Closed:
        case SocketStep::Status::Failed: return make_error(step.error);
        case SocketStep::Status::Moved: break;
        }
        // Without this check a send that takes nothing would repeat forever.
        if (step.bytes == 0) return make_error("write zero");
        bytes.remove_prefix(step.bytes);
    }
    return {};
}

Result<void> receive_exact(SocketHandle s, char* out, std::size_t n) {
    while (n > 0) {
        const SocketStep step = receive_some(s, out, n);
        switch (step.status) {
        case SocketStep::Status::Interrupted: continue;
        case SocketStep::Status::WouldBlock: return make_error("timed out");
        case SocketStep::Status::Closed: return make_error("early eof");
        case SocketStep::Status::Failed: return make_error(step.error);
        case SocketStep::Status::Moved: break;
        }
        out += step.bytes;
        n -= step.bytes;
    }
    return {};
}

bool receive_exact_by(SocketHandle s, char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    // The longest single wait: the deadline is looked at again after it.
    constexpr long long kLongestWaitMs = 60000;
    while (n > 0) {
        // Rounding up keeps a remainder of 0.4 ms as a 1 ms wait; rounding down would give up
        // early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        switch (wait_readable(s, std::chrono::milliseconds(std::min<long long>(left, kLongestWaitMs)))) {
        case Readiness::Timeout:
        // The time left is worked out again each round: 150 s is waited as 60, 60 and 30.
        case Readiness::Interrupted: continue;
        case Readiness::Failed: return false;
        case Readiness::Ready: break;
        }
        const SocketStep step = receive_some(s, out, n);
        // Readiness can be gone by the time of the read, so this goes back to the deadline check.
        if (step.status == SocketStep::Status::Interrupted || step.status == SocketStep::Status::WouldBlock) continue;
        if (step.status != SocketStep::Status::Moved) return false;
        out += step.bytes;
        n -= step.bytes;
    }
    return true;
}

}  // namespace tovik::platform
