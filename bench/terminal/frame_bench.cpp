// Drawing time of the terminal client's input view with a 5 MiB summary at
// 80x24: the first frame (the summary's styled lines made) and the frames
// after it (lines cached), each drawn and turned into terminal output.
#include <chrono>
#include <cstdio>
#include <string>

#include "termkit/buffer.h"
#include "copilot_cli/client/tui/app.h"
#include "copilot_cli/client/tui/screens.h"

using namespace tovik;
using namespace tovik::copilot_cli;

int main(int argc, char** argv) {
    // The arguments are the summary size in bytes and the number of later frames; stoul and stoi
    // throw on text that does not start with a number.
    const size_t target = argc > 1 ? std::stoul(argv[1]) : 5u * 1024 * 1024;
    const int frames = argc > 2 ? std::stoi(argv[2]) : 200;
    std::string summary;
    const char* parts[] = {"# 标题 Heading\n", "普通文本 with **bold** and `code` and ~~old~~ words, 中文混排。\n",
                           "- bullet item\n", "  - nested item\n", "1. numbered\n", "> a quote line\n",
                           "```\ncode line in a block\n```\n", "A long plain line that is wider than eighty columns "
                           "and therefore wraps once or twice in the summary panel of the input view.\n"};
    // Cycles through the eight parts, so the kinds of Markdown are mixed over the whole length.
    // The last part may go past the target, and the resize cuts the text to exactly that many
    // bytes.
    for (size_t i = 0; summary.size() < target; ++i) summary += parts[i % 8];
    summary.resize(target);

    TuiApp app = new_tui_app("bench", 4242, InputHistory{});
    begin_exchange(app, summary, std::make_shared<std::atomic<bool>>(true));
    termkit::ScreenWriter writer;

    // Draws one frame at the given scroll position and returns the size of its terminal output.
    // The buffer is new for each frame, but app and writer are shared, so whatever they keep from
    // one frame is there for the next.
    auto one = [&](uint16_t scroll) {
        app.summary_scroll = scroll;
        Frame f{termkit::Buffer(80, 24), std::nullopt};
        render_tui(f, app);
        return writer.frame(f.buffer, f.cursor).size();
    };
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    // Must be the first drawing of this app: a call to one before the clock starts would fill the
    // line cache and take that work out of the measured time.
    size_t bytes = one(0);
    double first_ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();

    double total = 0, worst = 0;
    for (int i = 0; i < frames; ++i) {
        auto a = clock::now();
        // The scroll position steps through 0, 5, 10 up to 95 and then starts again at 0, so
        // successive frames show different parts of the summary.
        bytes += one(static_cast<uint16_t>((i % 20) * 5));
        double ms = std::chrono::duration<double, std::milli>(clock::now() - a).count();
        total += ms;
        worst = std::max(worst, ms);
    }
    // The line count is read from the cache, so it has to come after the drawing.
    std::printf("summary %zu bytes, %zu lines\n", summary.size(), app.summary_cache.lines.size());
    std::printf("first frame (styled lines made): %.2f ms\n", first_ms);
    std::printf("later frames (cached lines): mean %.3f ms, worst %.3f ms over %d frames\n", total / frames, worst, frames);
    // Later frames are judged by the slowest one, not by the mean, so a single frame over 50 ms
    // misses the goal. A miss is only printed and does not change the exit status.
    std::printf("goal: a frame within 50 ms: first %s, later %s\n", first_ms <= 50 ? "met" : "NOT met",
                worst <= 50 ? "met" : "NOT met");
    // Status 1 if the frames together produced no output, 0 otherwise.
    return bytes == 0;
}
