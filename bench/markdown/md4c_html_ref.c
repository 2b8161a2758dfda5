/* Reference: md4c's own HTML renderer on a file, timed in-process (CPU time of the thread). */
#include <md4c-html.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
/* Called by md_html for each piece of output; adds its length to the size_t behind u and drops the
   text. */
static void sink(const MD_CHAR* t, MD_SIZE n, void* u) { *(size_t*)u += n; (void)t; }
int main(int argc, char** argv) {
    /* Reads at most 4 MiB, so a longer file is measured by its first 4194304 bytes. */
    FILE* f = fopen(argv[1], "rb"); static char buf[4 << 20]; size_t n = fread(buf, 1, sizeof buf, f); fclose(f);
    int runs = argc > 2 ? atoi(argv[2]) : 20; size_t out = 0; double best = 1e9;
    for (int i = 0; i < runs; ++i) { struct timespec a, b; clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        md_html(buf, (MD_SIZE)n, sink, &out, MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH, 0);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b); double ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6; if (ms < best) best = ms; }
    /* The sink adds to out over all the runs, so dividing by runs gives the size of one rendering. */
    printf("%.3f %zu\n", best, out / runs); return 0;
}
