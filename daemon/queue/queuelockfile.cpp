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
#include "queuetrust.h"

namespace {

bool OwnedByDaemon(const struct stat& st) { return IsRootOrDaemonUser(st.st_uid, geteuid()); }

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

// Whether process `pid` runs as root or `user`, from its /proc entry's owner.
bool RunsAs(long pid, uid_t user) {
    struct stat st;
    const std::string path = "/proc/" + std::to_string(pid);
    return pid > 0 && stat(path.c_str(), &st) == 0 && IsRootOrDaemonUser(st.st_uid, user);
}

// The flock of the queue directory itself: -1 when held by another. `byKorvend` tells whether the
// holder is a korvend of root or this daemon's user (another daemon serving the queue).
int LockDirectory(int queueFd, bool& byKorvend, long& holderPid) {
    byKorvend = false;
    int fd = fcntl(queueFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        struct stat st;
        if (errno == EWOULDBLOCK && fstat(fd, &st) == 0) {
            korven::QueueLockState holder = korven::FlockHolder(st);
            byKorvend = holder.korvend && RunsAs(holder.pid, geteuid());
            holderPid = holder.pid;
        }
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

QueueLockResult TakeQueueLock(int queueFd, int stateFd, const std::string& queuePath) {
    QueueLockResult result;
    const std::string path = korven::QueueLockPath(queuePath);
    int fd = stateFd >= 0 ? OpenLockFile(stateFd, path, result.reason) : -1;
    if (fd < 0 && stateFd >= 0) return result;
    while (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
    bool byKorvend = false;
    long holderPid = 0;
    result.directoryFd = LockDirectory(queueFd, byKorvend, holderPid);
    if (byKorvend || (fd < 0 && result.directoryFd < 0)) {
        if (fd >= 0) close(fd);
        result.outcome = QueueLock::HeldByOther;
        result.holder = byKorvend ? "process " + std::to_string(holderPid) : "another process";
        return result;
    }
    result.outcome = QueueLock::Taken;
    result.fd = fd >= 0 ? fd : result.directoryFd;
    if (fd < 0) result.directoryFd = -1;
    return result;
}
