// Standard output of the Copilot CLI server, shared by the loop (responses)
// and the tool tasks (notifications): each message is one whole line,
// written and flushed under one lock, so lines never interleave.
#pragma once
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string_view>

#include "util/result.h"

namespace tovik::copilot_cli {

class OutputHandle {
public:
    explicit OutputHandle(int fd) : fd_(fd) {}

    // Writes `line` and a line feed as one write sequence under the lock.
    // Fails when a write fails or takes no bytes.
    Result<void> write_line(std::string_view line);

private:
    int fd_;
    std::mutex mutex_;
};

using SharedOutput = std::shared_ptr<OutputHandle>;

}  // namespace tovik::copilot_cli
