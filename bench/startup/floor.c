/* The exec floor: a static program that reads one line from standard input
 * and writes one line back, with nothing else to do. */
#include <unistd.h>

int main(void) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) return 1;
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\n') {
                static const char reply[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
                return write(1, reply, sizeof reply - 1) == (ssize_t)(sizeof reply - 1) ? 0 : 1;
            }
    }
}
