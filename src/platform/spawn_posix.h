// How every child of this program is started through posix_spawn: its
// signals as a fresh program expects them (SIGPIPE back at its default,
// nothing blocked), then the descriptors, folder and group each caller
// names, and never any descriptor of this process beyond the three
// standard ones. Only the POSIX sources include this.
//
// That last rule is kept here, in the child, rather than by opening every
// descriptor close-on-exec: the server's sockets come from asio (a plain
// socket() and accept(), whose close-on-exec flag could only be set
// afterwards, racing a spawn on another thread), and files are read
// through streams and libraries that do not set it either. Closing
// everything above 2 in the child holds whoever opened what, and when.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace tovik::platform {

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        sigemptyset(&defaults_);
        sigaddset(&defaults_, SIGPIPE);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        apply();
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Descriptor `fd` of the child on /dev/null (read-only for standard
    // input, write-only otherwise).
    SpawnSetup& null(int fd) {
        posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        return *this;
    }
    // Descriptor `fd` of the child is `ours`.
    SpawnSetup& give(int ours, int fd) {
        posix_spawn_file_actions_adddup2(&actions_, ours, fd);
        return *this;
    }
    SpawnSetup& folder(const char* path) {
        posix_spawn_file_actions_addchdir_np(&actions_, path);
        return *this;
    }
    // A session of its own: no controlling terminal, and a terminal's
    // signals for this process do not reach it.
    SpawnSetup& session() {
        flags_ |= POSIX_SPAWN_SETSID;
        return apply();
    }
    // A process group of its own, so that a kill reaches what it starts too.
    SpawnSetup& group() {
        posix_spawnattr_setpgroup(&attr_, 0);
        flags_ |= POSIX_SPAWN_SETPGROUP;
        return apply();
    }
    // `sig` back at its default in the child too.
    SpawnSetup& default_signal(int sig) {
        sigaddset(&defaults_, sig);
        return apply();
    }

    // The file actions for posix_spawn, closed by the last one: no
    // descriptor of this process beyond the three standard ones reaches
    // the child (the ones `give` placed there included). Nothing may be
    // added once they are taken.
    const posix_spawn_file_actions_t* actions() {
        if (!sealed_) {
            posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
            sealed_ = true;
        }
        return &actions_;
    }
    const posix_spawnattr_t* attributes() const { return &attr_; }

private:
    SpawnSetup& apply() {
        posix_spawnattr_setsigdefault(&attr_, &defaults_);
        posix_spawnattr_setflags(&attr_, flags_);
        return *this;
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    sigset_t defaults_;
    short flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    bool sealed_ = false;
};

}  // namespace tovik::platform
