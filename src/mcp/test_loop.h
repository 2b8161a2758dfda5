// For tests: the MCP loop run on pipes with the options of either edition.
// The test writes request lines and reads the response lines one by one;
// the loop's input is closed, its task awaited and the runtime shut down
// when the harness goes. POSIX only (pipes and blocking reads).
#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "mcp/server.h"
#include "util/runtime.h"

namespace tovik::mcp::testing {

class LoopHarness {
public:
    LoopHarness(LoopOptions options, ToolHandler handler) : rt_(Runtime::multi_thread(2)) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        to_loop_ = in[1];
        from_loop_ = out[0];
        loop_out_ = out[1];
        done_ = std::async(std::launch::async, [this, fd = in[0], options = std::move(options),
                                                handler = std::move(handler)]() mutable {
            auto r = rt_->block_on(run_mcp_loop(fd, loop_out_, std::move(options), handler));
            ::close(fd);
            ::close(loop_out_);
            return r;
        });
    }
    ~LoopHarness() {
        close_input();
        if (done_.valid()) done_.wait();
        ::close(from_loop_);
        rt_->shutdown();
    }
    LoopHarness(const LoopHarness&) = delete;
    LoopHarness& operator=(const LoopHarness&) = delete;

    // Writes all of `text` (blocking while the loop has not read it yet).
    void send(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(to_loop_, text.data() + done, text.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    void send_line(const std::string& line) { send(line + "\n"); }
    void close_input() {
        if (to_loop_ >= 0) ::close(to_loop_);
        to_loop_ = -1;
    }

    // Next response line, or "<eof>" once the loop closed its output.
    std::string next_line() {
        while (true) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            char tmp[4096];
            ssize_t n = ::read(from_loop_, tmp, sizeof tmp);
            if (n <= 0) return "<eof>";
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

    // Closes the input and waits for the loop's end.
    Result<void> finish() {
        close_input();
        return done_.get();
    }

private:
    std::unique_ptr<Runtime> rt_;
    int to_loop_ = -1, from_loop_ = -1, loop_out_ = -1;
    std::string buf_;
    std::future<Result<void>> done_;
};

}  // namespace tovik::mcp::testing
