// queuedirs.h - a queue's three subdirectories held open: files move between them through these
// descriptors (the *at calls), and each is compared with its path at every scan.
//
// Producers may write the queue directory, so its subdirectories' names are theirs to rename:
// `mv .scheduled .old && mkdir .scheduled` would otherwise hand the daemon a directory of their
// own. A subdirectory is used only while it is owned by root or the daemon's user, writable by
// no group or other user, and the very directory opened (same device and inode); otherwise
// nothing moves into or out of it and nothing runs from it, told once. A file about to run, or
// loaded at start, is looked at once more (TrustedToRun).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "queuefiles.h"

class OnceReporter;

class QueueDirs {
public:
    QueueDirs() = default;
    ~QueueDirs();
    QueueDirs(const QueueDirs&) = delete;
    QueueDirs& operator=(const QueueDirs&) = delete;

    // Opens subdirectory `dir` of `queue` unless it is open already; true when it is open and
    // trusted (a link, a foreign or writable directory is not opened: Check tells of it).
    bool Open(const char* queue, DirType dir, uid_t daemonUser);
    // Once per scan: `usable` receives, per DirType, whether files may move into and out of it.
    // A missing subdirectory counts as usable (moves into it fail by themselves, and are told as
    // such). The same directory reached anew (a mount over the path went away) is held through
    // its new descriptor, under the old number, so that a worker using it meanwhile meets one of
    // the two, never a closed one.
    void Check(const char* queue, uid_t daemonUser, bool usable[4], OnceReporter& reporter);
    // The descriptor of `dir`, or -1 (always for DIR_ROOT, which each scan opens itself).
    int Fd(int dir) const { return dir > DIR_ROOT && dir <= DIR_FAILED ? m_fd[dir].load() : -1; }

private:
    // Opens the path afresh; -1 unless it is a directory the daemon may trust. `st` receives its
    // status; `why` what is wrong with it.
    static int OpenTrusted(const std::string& path, uid_t daemonUser, struct stat& st, std::string& why);

    std::atomic<int> m_fd[4]{{-1}, {-1}, {-1}, {-1}};
    dev_t m_dev[4] = {};
    ino_t m_ino[4] = {};
};

// Whether the task file `name` in the directory open as `dirFd` (its path `path`) may run or be
// loaded: a regular file, of a trusted owner, writable by its owner only, one link, and, when
// `expected` is not 0, the inode noted when it moved. `path` must lead to that same file (a
// shell task is handed to the wrapper by path). A file that is gone from both counts as
// trusted: its runner finds nothing to run. `why` receives what is wrong; `ino` its inode.
// `shellTask`: a root daemon also trusts a shell task of any other existing user (queuetrust.h),
// and here one whose owner is no user any more, which its runner fails for good (runas.h).
bool TrustedToRun(int dirFd, const char* name, const std::string& path, ino_t expected,
                  const struct stat& queue, uid_t daemonUser, bool shellTask, ino_t& ino, std::string& why);

// Whether others than its owner may rename the entries of the queue directory with status
// `queue`: its group or other users may write it and the sticky bit does not keep them to their
// own entries. Then `.scheduled` may be swapped for a directory of theirs at any moment, and the
// path of a file in it leads wherever they like.
bool SubdirectoriesSwappable(const struct stat& queue);
