/*
 * Restores at most once: active_ drops first, so a failed put_back is not retried.
 */
#include "platform/terminal_io.h"

namespace tovik::platform {

Result<void> RawMode::restore() {
    if (!active_) return {};
    active_ = false;
    return put_back(*saved_);
}

}  // namespace tovik::platform
