// The line-mode client's Markdown printer on a file, timed in-process by
// the thread's CPU time (a loaded machine slows both sides alike): prints
// the best time of the runs in milliseconds and the output size.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "copilot_cli/client/line_mode/markdown.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [runs]\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    double best = 1e9;
    size_t out = 0;
    for (int i = 0; i < runs; ++i) {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        out = tovik::copilot_cli::line_mode::render_markdown(text, 78).size();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        best = std::min(best, (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
    }
    std::printf("%.3f %zu\n", best, out);
    return 0;
}
