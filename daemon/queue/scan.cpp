// scan.cpp - a queue's scan: due retries back to .scheduled, the names of new task files in the
// root read and ordered, each file checked and moved into .scheduled, and the moved tasks offered
// to the run slots.
#include "scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "closers.h"
#include "korvend.h"
#include "movenoreplace.h"
#include "operlog.h"
#include "queuedirs.h"
#include "queuetrust.h"
#include "scheduler.h"
#include "task.h"

void OnceReporter::ReportOnce(const char* key, const char* format, ...) {
    if (!m_told.insert(key).second) return;
    char message[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    errorLog("%s", message);
}

void OnceReporter::Reported(const char* key) {
    if (!m_told.empty()) m_told.erase(key);   // most scans have nothing reported
}

const char* NameStore::Copy(const char* name, size_t length) {
    const size_t size = length + 1;
    if (m_blocks.empty() || kBlock - m_used < size) {
        m_blocks.emplace_back(new char[std::max(kBlock, size)]);
        m_used = 0;
    }
    char* copy = m_blocks.back().get() + m_used;
    memcpy(copy, name, size);
    m_used += size;
    return copy;
}

namespace {

// Only regular files are tasks (as IsRegularFile); a file system that does not give the type
// costs a look at the entry.
bool IsRegularEntry(int dirFd, const struct dirent64& entry) {
    if (entry.d_type == DT_REG) return true;
    if (entry.d_type != DT_UNKNOWN) return false;
    struct stat st;
    return fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Takes the accepted task names of one buffer of entries; false on a stop request.
bool TakeNames(int dirFd, const char* buffer, size_t size, NameStore& store, std::vector<ScannedName>& names,
               ScanRanges& ranges) {
    StampBatch batch;
    TaskNameFields fields;
    for (size_t at = 0; at < size;) {
        // Records as getdents64 lays them out: the layout of struct dirent64, each of its own length.
        const struct dirent64& entry = *reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry.d_reclen;
        if (g_isTerminated) return false;
        if (entry.d_name[0] == '.' || !IsRegularEntry(dirFd, entry)) continue;
        const size_t length = strlen(entry.d_name);
        if (!ReadTaskName(std::string_view(entry.d_name, length), fields)) continue;
        const char* name = store.Copy(entry.d_name, length);
        // The free name is a part of the entry's name: point it at the copy.
        if (fields.hasName)
            fields.name = std::string_view(name + (fields.name.data() - entry.d_name), fields.name.size());
        names.push_back(ScanName(fields, name));
        ranges.Widen(names.back());
    }
    return true;
}

}  // namespace

std::vector<const char*> ReadRoot(int rootFd, NameStore& store) {
    // A root with few entries is read in one call into a small buffer; a backlog goes on in a
    // large one, a few hundred kilobytes of entries per call.
    constexpr size_t kFirstRead = 32 * 1024, kLaterRead = 256 * 1024;
    std::vector<ScannedName> names;
    ScanRanges ranges;
    alignas(8) char first[kFirstRead];
    std::unique_ptr<char[]> later;
    char* buffer = first;
    size_t size = kFirstRead;
    for (;;) {
        const ssize_t got = getdents64(rootFd, buffer, size);
        if (got <= 0) break;   // the end, or a directory that cannot be read further
        if (!TakeNames(rootFd, buffer, static_cast<size_t>(got), store, names, ranges)) break;
        if (!later && static_cast<size_t>(got) > kFirstRead / 2) {
            // A backlog: room for as many names as the directory's size suggests (never touched
            // beyond what is used), so that the list is not copied as it grows.
            struct stat root;
            if (fstat(rootFd, &root) == 0 && root.st_size > 0)
                names.reserve(std::min<size_t>(static_cast<size_t>(root.st_size) / 32, size_t{1} << 24));
            later.reset(new char[kLaterRead]);
            buffer = later.get();
            size = kLaterRead;
        }
    }
    return OrderScanned(names, ranges);
}

namespace {

constexpr size_t kOfferedTogether = 16;   // moved files offered to the slots per lock round

// True when the file `entryName` of the root (open as `rootFd`, its path `path`) may be run;
// `checked` receives the status of the entry itself (a link is met as itself, no read right is
// needed, nothing is opened). A file another user could have changed is not run: it stays in
// the root, told once. A root daemon also takes a `shellTask` file of any other existing user:
// it runs as that user (runas.h).
bool TrustedTaskFile(int rootFd, const char* entryName, const char* path, const struct stat& queueStat,
                     uid_t daemonUser, bool shellTask, struct stat& checked, OnceReporter& reporter) {
    // Gone since the directory was read: nothing to take.
    if (fstatat(rootFd, entryName, &checked, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Replaced by something else since the directory was read (a scan moves its files a while
    // after reading their names): only regular files are tasks, as when the names were read.
    if (!S_ISREG(checked.st_mode)) return false;
    const std::string key = std::string("trust:") + path;
    const std::string fault = TaskFileFault(checked, queueStat, daemonUser, shellTask);
    if (fault.empty()) {
        reporter.Reported(key.c_str());
        return true;
    }
    reporter.ReportOnce(key.c_str(), "Task file %s %s; it stays in the queue directory", path, fault.c_str());
    return false;
}

}  // namespace

// A name that is rejected, cannot be composed or cannot be moved leaves the file in the root;
// the last two are told to the operator once, since the scan meets them again every 5 seconds.
// The file moved is the one checked: after the move its inode is compared with the checked one,
// and a file renamed over the checked one meanwhile goes back to the root, to be checked itself.
std::unique_ptr<CTask> TakeFromRoot(const char* queue, int rootFd, int scheduledFd, const char* entryName,
                                    std::unique_ptr<FileParser> parser, const struct stat& queueStat,
                                    uid_t daemonUser, OnceReporter& reporter) {
    if (!parser || !parser->m_bValid) return nullptr;
    const size_t queueLength = strlen(queue);
    std::unique_ptr<char[]> source(QueueFilePath(queue, queueLength, entryName, DIR_ROOT));
    if (!source) return nullptr;
    struct stat checked;
    const bool shellTask = parser->m_eType == TASK_SH;   // may run as its owner (runas.h)
    if (!TrustedTaskFile(rootFd, entryName, source.get(), queueStat, daemonUser, shellTask, checked, reporter))
        return nullptr;
    const std::string name = FileNameOf(parser.get());
    std::unique_ptr<char[]> target(name.empty() ? nullptr
                                                : QueueFilePath(queue, queueLength, name.c_str(), DIR_SCHEDULED));
    if (!target) {
        reporter.ReportOnce(source.get(),
                            "Task file %s has no canonical name; it stays in the queue directory",
                            source.get());
        return nullptr;
    }
    std::unique_ptr<CTask> task(CreateTask(parser.release()));

    // The move needs no lock: it never replaces a file, and no worker knows the new name before
    // the task joins the queue. Workers finishing meanwhile do not wait for the file system.
    int error = scheduledFd < 0 ? ENOENT : korven::MoveNoReplaceAt(rootFd, entryName, scheduledFd, name.c_str());
    if (error != 0) {
        // EEXIST: a task of the same canonical name is pending or running; wait for it.
        // ENOENT with the source gone: a producer took its file back.
        struct stat still;
        bool sourceGone = error == ENOENT && fstatat(rootFd, entryName, &still, AT_SYMLINK_NOFOLLOW) != 0;
        if (error != EEXIST && !sourceGone)
            reporter.ReportOnce(source.get(), "Cannot move task file %s to %s: %s", source.get(),
                                target.get(), strerror(error));
        return nullptr;
    }
    struct stat moved;
    if (fstatat(scheduledFd, name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 || moved.st_ino != checked.st_ino ||
        moved.st_dev != checked.st_dev) {
        // Another file took the checked one's name between the check and the move.
        korven::MoveNoReplaceAt(scheduledFd, name.c_str(), rootFd, entryName);
        reporter.ReportOnce(source.get(), "Task file %s was replaced while korvend took it; it stays in the queue directory",
                            source.get());
        return nullptr;
    }
    reporter.Reported(source.get());
    task->m_nInode = checked.st_ino;
    return task;
}

// ---------------------------------------------------------------------------------------------
// The queue's scan

void CScheduler::CheckAndAddNewTasks() {
    if (!m_strPath) return;
    CheckSubdirectories();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        RetryStrandedMoves();
    }
    CompactAttemptRecord(false);
    CheckAndGetRetryTasks();
    {
        FdCloser root{open(m_strPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (root.fd < 0) {
            int error = errno;
            m_reporter.ReportOnce(m_strPath, "Queue directory %s cannot be read: %s", m_strPath,
                                  strerror(error));
            return;
        }
        m_reporter.Reported(m_strPath);
        struct stat queue;
        bool scheduledReal;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            scheduledReal = m_bRealSubdir[DIR_SCHEDULED];
        }
        if (scheduledReal && fstat(root.fd, &queue) == 0) {
            NoteQueueOwner(queue);
            // The names of one scan are read and ordered before any file moves, and move in the
            // queue's order; the moved files are offered to the run slots as they go, the first
            // at once and then a few at a time (one lock round for several files). So the most
            // urgent file of the scan is the first to start, no task starts before a more urgent
            // file of its scan, and a large backlog does not wait for its last file to move.
            NameStore store;
            std::vector<const char*> names = ReadRoot(root.fd, store);
            std::vector<std::unique_ptr<CTask>> moved;
            size_t offerAt = 1;
            SetMoving(true);
            for (const char* name : names) {
                if (g_isTerminated) break;
                std::unique_ptr<CTask> task =
                    TakeFromRoot(m_strPath, root.fd, m_dirs.Fd(DIR_SCHEDULED), name,
                                 std::make_unique<FileParser>(name), queue, m_daemonUser, m_reporter);
                if (task) {
                    task->m_pScheduler = this;
                    moved.push_back(std::move(task));
                }
                if (moved.size() >= offerAt) {
                    OfferMoved(moved);
                    offerAt = kOfferedTogether;
                }
            }
            OfferMoved(moved);
            SetMoving(false);
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    StartNextTask();
}

void CScheduler::OfferMoved(std::vector<std::unique_ptr<CTask>>& moved) {
    if (moved.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::unique_ptr<CTask>& task : moved) AddToQueue(task.release());
    moved.clear();
    StartNextTask();
}

void CScheduler::CheckSubdirectories() {
    bool real[4];
    m_dirs.Check(m_strPath, m_daemonUser, real, m_reporter);
    // Without its own directory the queue's lock, record and requests are not the daemon's:
    // nothing moves and nothing starts.
    m_bStateUsable = m_stateDir.Check(m_daemonUser, m_reporter);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int dir = DIR_ROOT; dir <= DIR_FAILED; ++dir) m_bRealSubdir[dir] = real[dir] && (m_bStateUsable || dir == DIR_ROOT);
}

void CScheduler::CheckAndGetRetryTasks() {
    ShellTask probe(new FileParser(1, time(nullptr), TASK_SH, 0, nullptr));
    RetryComparator due;
    std::vector<CTask*> blocked;   // due, but their place in .scheduled is taken for now

    std::lock_guard<std::mutex> lock(m_mutex);
    const bool movable = m_bRealSubdir[DIR_RETRY] && m_bRealSubdir[DIR_SCHEDULED];
    while (movable && !g_isTerminated && !m_retryTasks.empty() && due(*m_retryTasks.begin(), &probe)) {
        CTask* task = *m_retryTasks.begin();
        m_retryTasks.erase(m_retryTasks.begin());
        if (ReturnRetry(task) == RetryReturn::Blocked) blocked.push_back(task);
    }
    for (CTask* task : blocked) AddToRetryQueue(task);
    StartNextTask();
}

// Moves a task taken out of the retry set from .retry back to .scheduled under its name and into
// the pending set. Vanished: its file is gone, and the task deleted. Blocked: the file stays (its
// place in .scheduled is taken for now, or the move failed, told once); the caller keeps the task.
// The caller holds m_mutex.
CScheduler::RetryReturn CScheduler::ReturnRetry(CTask* task) {
    if (!m_bRealSubdir[DIR_RETRY] || !m_bRealSubdir[DIR_SCHEDULED]) return RetryReturn::Blocked;
    const std::string name = FileNameOf(task->m_pParser);
    std::unique_ptr<char[]> from(GetFullFileName(task->m_pParser, DIR_RETRY));
    std::unique_ptr<char[]> to(GetFullFileName(task->m_pParser, DIR_SCHEDULED));
    const int retryFd = m_dirs.Fd(DIR_RETRY), scheduledFd = m_dirs.Fd(DIR_SCHEDULED);
    int error = !from || !to                        ? 0
                : retryFd < 0 || scheduledFd < 0 ? ENOENT
                                                 : korven::MoveNoReplaceAt(retryFd, name.c_str(), scheduledFd, name.c_str());
    struct stat gone;
    if (error == ENOENT && fstatat(retryFd, name.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        errorLog("Task file %s has vanished; its task is dropped from the queue", from.get());
        delete task;
        return RetryReturn::Vanished;
    }
    if (error != 0) {
        // EEXIST: its place in .scheduled is taken for now. Anything else (a full file
        // system) is told once; the task stays in the retry set and is tried at every scan.
        if (error != EEXIST)
            m_reporter.ReportOnce(from.get(), "Cannot move task file %s to %s: %s; tried again at every scan",
                                  from.get(), to.get(), strerror(error));
        return RetryReturn::Blocked;
    }
    if (from) m_reporter.Reported(from.get());
    struct stat moved;
    task->m_nInode = from && fstatat(scheduledFd, name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 ? moved.st_ino : 0;
    task->m_pScheduler = this;
    AddToQueue(task);
    return RetryReturn::Moved;
}

// The last look at a task's file before it runs: the file in the .scheduled opened, the one its
// path leads to (the wrapper is given the path), and the inode noted when it moved must be one
// trusted file. One that is not is left where it is, unrun, and its task dropped; the next start
// looks at it again.
bool CScheduler::MayRun(CTask* task) {
    struct stat queue;
    ino_t inode = 0;
    std::string why = "cannot be examined";
    const char* path = task->m_strPath.get();
    const bool shellTask = task->m_pParser && task->m_pParser->m_eType == TASK_SH;   // may run as its owner
    if (QueueOwner(queue) && TrustedToRun(m_dirs.Fd(DIR_SCHEDULED), BaseName(path), path, task->m_nInode,
                                                     queue, m_daemonUser, shellTask, inode, why))
        return true;
    errorLog("Task file %s %s; it is not run and stays where it is", path, why.c_str());
    return false;
}

// A task's file is opened once in the .scheduled held open, never through a link, and the
// checks of the last look (a regular file, trusted owner, writable by its owner only, one link,
// the inode noted at the move) are made on that descriptor. A plug-in or Java task's runner reads
// the file through it; a shell task's runner takes whose rights it runs with from it, and hands
// the wrapper either the file's path, which must then lead to this very file, or (where the
// queue's subdirectories may be swapped) a way to it through the held .scheduled itself.
bool CScheduler::OpenToRun(CTask* task, bool shellTask) {
    const char* path = task->m_strPath.get();
    const int scheduledFd = m_dirs.Fd(DIR_SCHEDULED);
    struct stat queue, file;
    // O_NONBLOCK: a FIFO put in its place does not hold the worker.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    FdCloser fd{scheduledFd < 0 ? -1 : openat(scheduledFd, BaseName(path), flags)};
    if (fd.fd < 0 || fstat(fd.fd, &file) != 0 || !QueueOwner(queue)) return MayRun(task);   // MayRun tells why
    std::string why = RunFileFault(file, queue, m_daemonUser, shellTask);
    if (why.empty() && task->m_nInode != 0 && file.st_ino != task->m_nInode) why = "is no longer the file korvend took";
    struct stat named;
    if (why.empty() && shellTask && !SubdirectoriesMaySwap() &&
        (lstat(path, &named) != 0 || named.st_dev != file.st_dev || named.st_ino != file.st_ino))
        why = "is not what its path leads to";
    if (!why.empty()) {
        errorLog("Task file %s %s; it is not run and stays where it is", path, why.c_str());
        return false;
    }
    task->m_nFileFd = fd.release();
    return true;
}

bool CScheduler::QueueOwner(struct stat& queue) {
    const uint64_t owner = m_nQueueOwner.load(std::memory_order_relaxed);
    if (owner == ~uint64_t{0}) {
        if (stat(m_strPath, &queue) != 0) return false;
        NoteQueueOwner(queue);
        return true;
    }
    queue = {};
    queue.st_uid = static_cast<uid_t>(owner >> 32);
    queue.st_gid = static_cast<gid_t>(owner & 0xffffffffu);
    return true;
}

bool CScheduler::SubdirectoriesMaySwap() {
    if (m_nSwappable.load(std::memory_order_relaxed) < 0) {
        struct stat queue;
        if (!m_strPath || stat(m_strPath, &queue) != 0) return true;
        NoteQueueOwner(queue);
    }
    return m_nSwappable.load(std::memory_order_relaxed) != 0;
}

void CScheduler::NoteQueueOwner(const struct stat& queue) {
    m_nSwappable.store(SubdirectoriesSwappable(queue) ? 1 : 0, std::memory_order_relaxed);
    m_nQueueOwner.store(static_cast<uint64_t>(queue.st_uid) << 32 | static_cast<uint32_t>(queue.st_gid),
                        std::memory_order_relaxed);
}
