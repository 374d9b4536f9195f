// queuelockfile.h - taking the one-daemon lock of a queue directory.
//
// The lock is an flock on the queue's lock file (common/queuelock.h), a file the daemon creates
// itself and that no one else may open. Any failure but "held by another" is told as such: the
// queue is then not served, since two daemons on one queue would run tasks twice.
#pragma once

#include <string>

enum class QueueLock { Taken, HeldByOther, Failed };

struct QueueLockResult {
    QueueLock outcome = QueueLock::Failed;
    int fd = -1;          // the locked file's descriptor (Taken), closed on exec
    std::string reason;   // why the lock could not be taken (Failed)
    std::string holder;   // "process N" for a korvend holder, else "another process" (HeldByOther)
};

// Takes the lock of the queue whose directory is open at `queueFd` (`queuePath` names it in
// messages).
QueueLockResult TakeQueueLock(int queueFd, const std::string& queuePath);
