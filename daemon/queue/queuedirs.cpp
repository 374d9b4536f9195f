// queuedirs.cpp - a queue's subdirectories held open and checked; the last look at a task file
// before it runs.
#include "queuedirs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "queuetrust.h"
#include "runas.h"
#include "scan.h"

namespace {

// Why a subdirectory with status `st` (from fstat of the opened one) is not trusted.
std::string SubdirectoryFault(const struct stat& st, uid_t daemonUser) { return OwnStateFault(st, true, daemonUser); }

// Identity is the device and inode pair, so the same directory reached by a new path still
// matches, and a new directory put at the old path does not.
bool SameFile(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

}  // namespace

// Only descriptors that Open or Check stored are closed; the others are still -1.
QueueDirs::~QueueDirs() {
    for (auto& fd : m_fd)
        if (fd >= 0) close(fd);
}

int QueueDirs::OpenTrusted(const std::string& path, uid_t daemonUser, struct stat& st, std::string& why) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied first because strerror and the string building below could change it.
        const int error = errno;
        // An empty `why` means the path is missing, which Check treats differently from a fault.
        why = error == ENOENT                      ? ""
              : error == ENOTDIR || error == ELOOP ? "is a symbolic link or not a directory"
                                                   : std::string("cannot be opened: ") + strerror(error);
        return -1;
    }
    // `st` is taken from the opened descriptor, not the path, so the checks apply to the directory
    // actually held.
    why = fstat(fd, &st) == 0 ? SubdirectoryFault(st, daemonUser) : "cannot be examined";
    if (why.empty()) return fd;
    close(fd);
    return -1;
}

bool QueueDirs::Open(const char* queue, DirType dir, uid_t daemonUser) {
    // DIR_ROOT and out-of-range kinds have no held descriptor, so they are refused.
    if (dir <= DIR_ROOT || dir > DIR_FAILED) return false;
    if (m_fd[dir] >= 0) return true;
    struct stat st;
    std::string why;
    int fd = OpenTrusted(SubdirectoryPath(queue, dir), daemonUser, st, why);
    if (fd < 0) return false;
    // The device and inode are noted so that Check can later tell whether the path still leads
    // here.
    m_dev[dir] = st.st_dev;
    m_ino[dir] = st.st_ino;
    m_fd[dir] = fd;
    return true;
}

// Runs each subdirectory through one of five cases, then either clears its report key or reports
// it once.
void QueueDirs::Check(const char* queue, uid_t daemonUser, bool usable[4], OnceReporter& reporter) {
    // Each scan opens the root itself, so it is always marked usable.
    usable[DIR_ROOT] = true;
    for (int dir = DIR_SCHEDULED; dir <= DIR_FAILED; ++dir) {
        const std::string path = SubdirectoryPath(queue, static_cast<DirType>(dir));
        const std::string key = "subdir:" + path;
        struct stat st;
        std::string why;
        int fresh = OpenTrusted(path, daemonUser, st, why);
        if (fresh < 0 && why.empty()) {
            // Missing. Never opened: moves into it fail by themselves. Opened: it was moved away.
            usable[dir] = m_fd[dir] < 0;
            if (!usable[dir]) why = "is no longer the directory korvend opened";
        } else if (fresh >= 0 && m_fd[dir] < 0) {
            m_dev[dir] = st.st_dev;
            m_ino[dir] = st.st_ino;
            m_fd[dir] = fresh;
            // Ownership passed to m_fd; setting -1 keeps the close below from closing the stored
            // descriptor.
            fresh = -1;
            usable[dir] = true;
        } else if (fresh >= 0 && !SameFile(st, m_dev[dir], m_ino[dir])) {
            why = "is no longer the directory korvend opened";
            usable[dir] = false;
        } else if (fresh >= 0) {
            // The same directory; held through the path's present way to it.
            dup3(fresh, m_fd[dir], O_CLOEXEC);
            usable[dir] = true;
        } else {
            // The path exists but is a link, a foreign or writable directory, or cannot be
            // examined; `why` already says which.
            usable[dir] = false;
        }
        if (fresh >= 0) close(fresh);
        if (usable[dir])
            reporter.Reported(key.c_str());
        else
            reporter.ReportOnce(key.c_str(), "Queue subdirectory %s %s; no task file is moved into or out of it",
                                path.c_str(), why.c_str());
    }
}

bool SubdirectoriesSwappable(const struct stat& queue) {
    // For example, mode 0775 gives true, while 1777 gives false because the sticky bit limits
    // renames to each entry's owner.
    return (queue.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (queue.st_mode & S_ISVTX) == 0;
}

bool TrustedToRun(int dirFd, const char* name, const std::string& path, ino_t expected,
                  const struct stat& queue, uid_t daemonUser, bool shellTask, ino_t& ino, std::string& why) {
    struct stat held, named;
    if (dirFd < 0 || fstatat(dirFd, name, &held, AT_SYMLINK_NOFOLLOW) != 0) {
        // Nothing there at all: the runner finds no file either, and says so itself.
        const bool gone = errno == ENOENT && lstat(path.c_str(), &named) != 0 && errno == ENOENT;
        why = "cannot be examined";
        return gone;
    }
    ino = held.st_ino;
    why = RunFileFault(held, queue, daemonUser, shellTask);
    if (!why.empty()) return false;
    // An `expected` of 0 means no inode was noted, so this check is skipped.
    if (expected != 0 && held.st_ino != expected) {
        why = "is no longer the file korvend took";
        return false;
    }
    // The path must lead to the same inode, because a shell task is handed to its wrapper by path.
    if (lstat(path.c_str(), &named) != 0 || !SameFile(named, held.st_dev, held.st_ino)) {
        why = "is not what its path leads to";
        return false;
    }
    return true;
}
