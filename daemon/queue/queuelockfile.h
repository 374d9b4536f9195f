// queuelockfile.h - taking the one-daemon lock of a queue directory.
//
// The lock is an flock on the queue's lock file (common/queuelock.h), a file the daemon creates
// itself in its own directory Q/.korvend, which no one else may open. Any failure but "held by
// another" is told as such: the queue is then not served, since two daemons on one queue would
// run tasks twice.
//
// A member of a queue directory without the sticky bit can still move Q/.korvend away as a
// whole, and a second daemon would then make a fresh one. So the daemon also takes an flock on
// the queue directory itself, which no rename moves: a second daemon that finds it held by a
// korvend of root or its own user leaves the queue alone. Anyone may open the queue directory
// and flock it first; such a holder is no korvend of a trusted user and is disregarded (the lock
// file still counts), so no producer can lock the daemon out.
#pragma once

#include <string>

enum class QueueLock { Taken, HeldByOther, Failed };

struct QueueLockResult {
    QueueLock outcome = QueueLock::Failed;
    int fd = -1;          // the locked file's descriptor (Taken), closed on exec
    int directoryFd = -1; // the queue directory's flock (Taken), when it could be had
    std::string reason;   // why the lock could not be taken (Failed)
    std::string holder;   // "process N" for a korvend holder, else "another process" (HeldByOther)
};

// Takes the lock of the queue whose directory is open at `queueFd` (`queuePath` names it in
// messages); `stateFd` is its state directory, or -1 when it has none on a read-only file system
// (the queue directory's flock is then the only lock). On success `fd` holds the lock file and
// `directoryFd` the queue directory's flock (-1 when another process holds that one).
QueueLockResult TakeQueueLock(int queueFd, int stateFd, const std::string& queuePath);
