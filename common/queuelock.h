// queuelock.h - which process serves a queue directory.
//
// A running korvend holds an exclusive flock on each queue directory it serves; the lock dies
// with the process, so a SIGKILL leaves nothing behind. Others learn of it from /proc/locks,
// which only reads: probing with a lock of one's own could make a daemon starting at that very
// moment believe the queue taken. Header-only, for the daemon and korvctl alike.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>

namespace korven {

struct QueueLockState {
    bool known = false;   // /proc/locks could be read
    bool held = false;    // an flock is held on the directory
    long pid = 0;         // its holder as /proc/locks gives it (0 when not told)
};

inline QueueLockState QueueLockHolder(const struct stat& directory) {
    QueueLockState state;
    FILE* locks = fopen("/proc/locks", "re");
    if (!locks) return state;
    state.known = true;
    char line[512];
    while (fgets(line, sizeof line, locks)) {
        if (strstr(line, "->")) continue;   // a waiter, not a holder
        char kind[16];
        long pid = 0;
        unsigned major_ = 0, minor_ = 0;
        unsigned long long inode = 0;
        if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major_, &minor_, &inode) != 5) continue;
        if (strcmp(kind, "FLOCK") != 0 || inode != static_cast<unsigned long long>(directory.st_ino) ||
            major_ != major(directory.st_dev) || minor_ != minor(directory.st_dev))
            continue;
        state.held = true;
        state.pid = pid > 0 ? pid : 0;
        break;
    }
    fclose(locks);
    return state;
}

}  // namespace korven
