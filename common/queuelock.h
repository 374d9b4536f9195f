// queuelock.h - which process serves a queue directory.
//
// A running korvend holds an exclusive flock on the lock file of each queue directory it serves,
// "lock" in the daemon's own directory ".korvend" of the queue: a file of the daemon's own, mode
// 0600, in a directory only the daemon's user (and an operator group) may write, so no producer
// can open, remove or replace it. The lock dies with the process, so a SIGKILL
// leaves nothing behind. Others learn of it from /proc/locks, which only reads: probing with a
// lock of one's own could make a daemon starting at that very moment believe the queue taken. A
// holder is named only when it is a korvend. Header-only, for the daemon and korvctl alike.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace korven {

// The daemon's own directory in a queue directory: its lock, attempt record, hold and cancel
// requests, out of the producers' reach.
constexpr const char* kStateDirectory = ".korvend";
// The lock file's name in that directory.
constexpr const char* kQueueLockFile = "lock";

inline std::string StateDirectoryPath(const std::string& queueDirectory) {
    return queueDirectory + "/" + kStateDirectory;
}
inline std::string QueueLockPath(const std::string& queueDirectory) {
    return StateDirectoryPath(queueDirectory) + "/" + kQueueLockFile;
}

struct QueueLockState {
    bool known = false;     // /proc/locks could be read
    bool held = false;      // an flock is held on the lock file
    long pid = 0;           // its holder as /proc/locks gives it (0 when not told)
    bool korvend = false;   // that holder is a korvend
};

// Whether process `pid` is a korvend, by its command name (readable by any user, unlike its exe).
inline bool IsKorvendProcess(long pid) {
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    FILE* comm = fopen(path, "re");
    if (!comm) return false;
    char name[32] = "";
    bool read = fgets(name, sizeof name, comm) != nullptr;
    fclose(comm);
    if (!read) return false;
    name[strcspn(name, "\n")] = '\0';
    return strcmp(name, "korvend") == 0;
}

// The flock holder of the file or directory `locked`, from /proc/locks.
inline QueueLockState FlockHolder(const struct stat& locked) {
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
        if (strcmp(kind, "FLOCK") != 0 || inode != static_cast<unsigned long long>(locked.st_ino) ||
            major_ != major(locked.st_dev) || minor_ != minor(locked.st_dev))
            continue;
        state.held = true;
        state.pid = pid > 0 ? pid : 0;
        state.korvend = IsKorvendProcess(state.pid);
        break;
    }
    fclose(locks);
    return state;
}

// Who serves the queue at `queueDirectory`: the holder of its lock file. Without a lock file
// (no daemon has served the queue yet) /proc/locks is still read, to tell "none" from "unknown".
inline QueueLockState QueueLockHolder(const std::string& queueDirectory) {
    struct stat st;
    if (lstat(QueueLockPath(queueDirectory).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        QueueLockState none;
        FILE* locks = fopen("/proc/locks", "re");
        none.known = locks != nullptr;
        if (locks) fclose(locks);
        return none;
    }
    return FlockHolder(st);
}

}  // namespace korven
