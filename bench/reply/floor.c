/* The reply floor: one loopback round trip and one line on a pipe. Listens
 * on 127.0.0.1 (the port is its first line on standard output), takes
 * requests with a Content-Length body on one keep-alive connection at a
 * time, and for each writes a line to standard output, then answers 200
 * with an empty body: what an answer's POST to the reply line costs when
 * the server does nothing else. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

static void serve(int c) {
    static char buf[1 << 16];
    size_t have = 0;
    for (;;) {
        char* end = NULL;
        while (!(end = memmem(buf, have, "\r\n\r\n", 4))) {
            if (have == sizeof buf) return;
            ssize_t n = read(c, buf + have, sizeof buf - have);
            if (n <= 0) return;
            have += (size_t)n;
        }
        size_t head = (size_t)(end - buf) + 4;
        size_t body = 0;
        for (char* p = buf; p < end; ++p)
            if ((p == buf || p[-1] == '\n') && strncasecmp(p, "content-length:", 15) == 0) body = strtoul(p + 15, NULL, 10);
        /* The body is read and dropped, as a server that does nothing with it would. */
        size_t in_buf = have - head < body ? have - head : body;
        size_t left = body - in_buf;
        memmove(buf, buf + head + in_buf, have - head - in_buf);
        have -= head + in_buf;
        while (left > 0) {
            ssize_t n = read(c, buf, left < sizeof buf ? left : sizeof buf);
            if (n <= 0) return;
            left -= (size_t)n;
        }
        static const char line[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[]}}\n";
        static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (write_all(1, line, sizeof line - 1) < 0 || write_all(c, ok, sizeof ok - 1) < 0) return;
    }
}

int main(void) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) < 0 || listen(s, 4) < 0 || getsockname(s, (struct sockaddr*)&a, &len) < 0)
        return 1;
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    for (;;) {
        int c = accept(s, NULL, NULL);
        if (c < 0) return 1;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(c);
        close(c);
    }
}
