// Standard output of an MCP server, shared by the loop (responses) and the
// tool tasks (notifications): each message is one whole line, written
// under one lock, so lines never interleave. The lock is held for the
// write alone and nothing else is locked under it.
#pragma once
#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.h"

namespace tovik::mcp {

// Writes all of `bytes` to `fd`, repeating partial writes. Fails when a
// write fails or takes no bytes.
Result<void> write_all(int fd, std::string_view bytes);

class OutputHandle {
public:
    explicit OutputHandle(int fd) : fd_(fd) {}

    // Writes `line` and a line feed as one write sequence under the lock.
    Result<void> write_line(std::string_view line);

private:
    int fd_;
    std::mutex mutex_;
};

using SharedOutput = std::shared_ptr<OutputHandle>;

}  // namespace tovik::mcp
