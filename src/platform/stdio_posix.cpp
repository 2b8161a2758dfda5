/*
 * Answers questions about descriptors 0 and 1 with fstat and isatty and passes reads straight to
 * read(2); the one lasting effect is the process-wide SIGPIPE setting.
 */
#include "platform/stdio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tovik::platform {

bool has_stdin_handle() {
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0) return false;  // closed
    // /dev/null is character device 1:3 on Linux: that is "no input".
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return false;
    return true;
}

bool stdin_is_console() { return isatty(STDIN_FILENO) == 1; }

bool stdout_is_console() { return isatty(STDOUT_FILENO) == 1; }

// With SIGPIPE ignored, such a write returns -1 with EPIPE. An ignored signal stays ignored across
// exec, so started programs inherit it.
void ignore_broken_pipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

long read_input(int fd, char* buf, unsigned long size) { return static_cast<long>(::read(fd, buf, size)); }

}  // namespace tovik::platform
