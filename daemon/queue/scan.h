// scan.h - a scan of the queue directory: reading and ordering the names of new task files,
// checking what may be taken, and moving each into .scheduled (CScheduler::CheckAndAddNewTasks,
// in scan.cpp, carries it out).
//
// A scan runs in the main thread every 5 seconds. What it cannot take stays where it is and is
// met again at the next scan; the operator is told of such a condition once, until it clears.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "queuefiles.h"
#include "queueorder.h"

class CTask;

// Operator-log lines for conditions a scan meets again and again: each key is told once, and
// again only after Reported(key) has cleared it. Used by one thread only.
class OnceReporter {
public:
    void ReportOnce(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Reported(const char* key);

private:
    std::set<std::string> m_told;
};

// Directory entry names of one scan, copied into large blocks: a scan of a million names makes a
// few hundred allocations for them instead of a million.
class NameStore {
public:
    const char* Copy(const char* name, size_t length);

private:
    static constexpr size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_used = 0;
};

// The names of the task files in the root open as `rootFd` (read from its current offset), in
// the queue's pending order; rejected names are left out (their files stay in the root and are
// parsed again at every scan), and so is every entry that is not a regular file. Stops early on a
// stop request. The entries are read with getdents64 in large buffers and parsed in place; only
// the accepted names are copied, into `store`, which keeps them.
std::vector<const char*> ReadRoot(int rootFd, NameStore& store);

// One new file of the root of `queue` (open as `rootFd`): moved into .scheduled (open as
// `scheduledFd`, -1 when missing) under its canonical name. Returns its task (not yet in the
// queue, its inode noted), or null when the file stays where it is. Files that `daemonUser` must
// not trust in the queue directory whose status is `queueStat` stay.
std::unique_ptr<CTask> TakeFromRoot(const char* queue, int rootFd, int scheduledFd, const char* entryName,
                                    std::unique_ptr<FileParser> parser, const struct stat& queueStat,
                                    uid_t daemonUser, OnceReporter& reporter);
