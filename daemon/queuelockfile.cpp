// queuelockfile.cpp - the one-daemon lock: the lock file's creation, checks and flock.
#include "queuelockfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "queuelock.h"

namespace {

bool OwnedByDaemon(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

std::string Octal(mode_t mode) {
    char text[16];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Opens the lock file, creating it when missing; a file found there must be the daemon's own
// regular file that no one else may open, not a link, FIFO or someone's planted file.
int OpenLockFile(int directoryFd, const std::string& path, std::string& reason) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(directoryFd, korven::kQueueLockFile, flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) fd = openat(directoryFd, korven::kQueueLockFile, flags);
    if (fd < 0) {
        reason = path + " cannot be opened or created: " + strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !OwnedByDaemon(st) || (st.st_mode & 077) != 0 ||
        st.st_nlink != 1) {
        reason = path + " is not the daemon's own lock file (owner " + std::to_string(st.st_uid) + ", mode " +
                 Octal(st.st_mode) + ")";
        close(fd);
        return -1;
    }
    return fd;
}

bool ReadOnly(int fd) {
    struct statvfs fs;
    return fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

// The lock file, or on a read-only file system that holds none yet, the queue directory itself
// (no file can be made there; nothing moves in such a queue until it is writable again).
int OpenLockTarget(int queueFd, const std::string& queuePath, std::string& reason) {
    int fd = OpenLockFile(queueFd, korven::QueueLockPath(queuePath), reason);
    if (fd < 0 && ReadOnly(queueFd)) {
        struct stat st;
        if (fstatat(queueFd, korven::kQueueLockFile, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            fd = fcntl(queueFd, F_DUPFD_CLOEXEC, 0);
    }
    return fd;
}

}  // namespace

QueueLockResult TakeQueueLock(int queueFd, const std::string& queuePath) {
    QueueLockResult result;
    int fd = OpenLockTarget(queueFd, queuePath, result.reason);
    if (fd < 0) return result;
    const std::string path = korven::QueueLockPath(queuePath);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        if (error == EWOULDBLOCK) {
            struct stat st;
            korven::QueueLockState holder;
            if (fstat(fd, &st) == 0) holder = korven::FlockHolder(st);
            result.outcome = QueueLock::HeldByOther;
            result.holder = holder.korvend ? "process " + std::to_string(holder.pid) : "another process";
        } else {
            result.reason = path + " cannot be locked: " + strerror(error);
        }
        close(fd);
        return result;
    }
    result.outcome = QueueLock::Taken;
    result.fd = fd;
    return result;
}
