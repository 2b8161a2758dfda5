// Cost of a key in the terminal client's input view as the draft grows: a
// character typed into a draft of 50 KB, 1 MB and 5 MB (lines of about 70
// characters, the cursor at the end), handled, drawn at 80x24 and turned
// into terminal output, against the same key in an empty box, in
// interleaved rounds. The goal: a key within 5 ms and within ten times the
// empty box's cost at every size (it costs what it changes, not what the
// draft holds). Idle ticks draw nothing (the loop draws on a tick only when
// the waiting screen moves or a status runs out), so their cost is the
// tick's handling alone, printed beside.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "copilot_cli/client/tui/app.h"
#include "copilot_cli/client/tui/screens.h"
#include "termkit/buffer.h"

using namespace tovik;
using namespace tovik::copilot_cli;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;
constexpr int kKeysPerRound = 40;
constexpr double kGoalMs = 5.0;
constexpr double kGoalRatio = 10.0;

struct Subject {
    size_t bytes;
    TuiApp app;
    termkit::ScreenWriter writer;
    double key_ms = 0, tick_ms = 0;
};

TuiApp app_with_draft(size_t bytes) {
    TuiApp app = new_tui_app("bench", 4242, InputHistory{});
    begin_exchange(app, "summary", std::make_shared<std::atomic<bool>>(true));
    std::string text;
    const std::string line = "一行草稿 a line of the draft that the user typed, with some words 中文\n";
    while (text.size() < bytes) text += line;
    text.resize(bytes);
    if (!text.empty()) app.input.insert_text(text);
    return app;
}

double key_round(Subject& s) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < kKeysPerRound; ++i) {
        termkit::KeyEvent k;
        k.ch = i % 2 ? U'x' : U'中';
        handle_tui_event(s.app, k);
        Frame f{termkit::Buffer(80, 24), std::nullopt};
        render_tui(f, s.app);
        (void)s.writer.frame(f.buffer, f.cursor);
    }
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count() / kKeysPerRound;
}

double tick_round(Subject& s) {
    const auto t0 = clock_type::now();
    for (int i = 0; i < kKeysPerRound; ++i) handle_tui_event(s.app, TickEvent{});
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count() / kKeysPerRound;
}

}  // namespace

int main() {
    std::vector<Subject> subjects;
    for (size_t bytes : {size_t{0}, size_t{50} << 10, size_t{1} << 20, size_t{5} << 20})
        subjects.push_back(Subject{bytes, app_with_draft(bytes), {}});
    for (int r = 0; r < kRounds; ++r) {
        for (Subject& s : subjects) {
            s.key_ms += key_round(s) / kRounds;
            s.tick_ms += tick_round(s) / kRounds;
        }
    }
    const double reference = subjects.front().key_ms;
    bool met = true;
    std::printf("%-12s %12s %12s %10s\n", "draft", "key (ms)", "tick (ms)", "x empty");
    for (const Subject& s : subjects) {
        const double ratio = reference > 0 ? s.key_ms / reference : 0;
        std::printf("%-12zu %12.3f %12.4f %10.1f\n", s.bytes, s.key_ms, s.tick_ms, ratio);
        if (s.key_ms > kGoalMs || ratio > kGoalRatio) met = false;
    }
    std::printf("reference: the empty box, %.3f ms a key\n", reference);
    std::printf("goal: a key within %.0f ms and %.0fx the empty box at every size: %s\n", kGoalMs, kGoalRatio,
                met ? "met" : "NOT met");
    return 0;
}
