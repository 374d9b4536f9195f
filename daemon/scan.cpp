// scan.cpp - a queue's scan: due retries back to .scheduled, the names of new task files in the
// root read and ordered, each file checked and moved into .scheduled, and the moved tasks offered
// to the run slots.
#include "scan.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "closers.h"
#include "korvend.h"
#include "movenoreplace.h"
#include "operlog.h"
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

const char* NameStore::Copy(const char* name) {
    const size_t size = strlen(name) + 1;
    if (m_blocks.empty() || kBlock - m_used < size) {
        m_blocks.emplace_back(new char[std::max(kBlock, size)]);
        m_used = 0;
    }
    char* copy = m_blocks.back().get() + m_used;
    memcpy(copy, name, size);
    m_used += size;
    return copy;
}

std::vector<ScannedName> ReadRoot(DIR* stream, const char* path, NameStore& store) {
    const std::string directory(path);
    std::vector<ScannedName> names;
    while (struct dirent* entry = readdir(stream)) {
        if (g_isTerminated) break;
        if (entry->d_name[0] == '.' || !IsRegularFile(directory, entry)) continue;
        std::unique_ptr<FileParser> parser(new FileParser(entry->d_name));
        if (!parser->m_bValid) continue;
        names.push_back(ScanName(std::move(parser), store.Copy(entry->d_name)));
    }
    OrderScanned(names);
    return names;
}

void RealSubdirectories(const char* queue, bool real[4], OnceReporter& reporter) {
    for (int dir = DIR_ROOT; dir <= DIR_FAILED; ++dir) real[dir] = true;
    for (int dir = DIR_SCHEDULED; dir <= DIR_FAILED; ++dir) {
        const std::string path = SubdirectoryPath(queue, static_cast<DirType>(dir));
        // A missing one leads nowhere: moves into it fail by themselves and are reported as such.
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        real[dir] = S_ISDIR(st.st_mode);
        const std::string key = "subdir:" + path;
        if (real[dir])
            reporter.Reported(key.c_str());
        else
            reporter.ReportOnce(key.c_str(),
                                "Queue subdirectory %s is a symbolic link or not a directory; "
                                "no task file is moved into or out of it",
                                path.c_str());
    }
}

namespace {

constexpr size_t kOfferedTogether = 16;   // moved files offered to the slots per lock round

// A directory stream closed on every path.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// True when the file at `path` may be run; `inode` receives its inode number, which the moves
// into and within the queue tree keep. A file another user could have changed is not run: it
// stays in the root, told once.
bool TrustedTaskFile(const char* path, const struct stat& queueStat, uid_t daemonUser, bool shellTask,
                     ino_t& inode, OnceReporter& reporter) {
    struct stat file;
    if (lstat(path, &file) != 0) return false;   // gone since the directory was read
    inode = file.st_ino;
    // Replaced by something else since the directory was read (a scan moves its files a while
    // after reading their names): only regular files are tasks, as when the names were read.
    if (!S_ISREG(file.st_mode)) return false;
    const std::string key = std::string("trust:") + path;
    switch (TrustOfTaskFile(file, queueStat, daemonUser, shellTask)) {
        case FileTrust::Trusted:
            reporter.Reported(key.c_str());
            return true;
        case FileTrust::OthersMayWrite:
            reporter.ReportOnce(key.c_str(),
                                "Task file %s may be written by other users (mode %04o); "
                                "it stays in the queue directory",
                                path, static_cast<unsigned>(file.st_mode & 07777));
            return false;
        case FileTrust::ForeignOwner:
            reporter.ReportOnce(key.c_str(),
                                "Task file %s belongs to user %u, neither root, the daemon's user "
                                "nor the queue directory's owner; it stays in the queue directory",
                                path, static_cast<unsigned>(file.st_uid));
            return false;
    }
    return false;
}

}  // namespace

// A name that is rejected, cannot be composed or cannot be moved leaves the file in the root;
// the last two are told to the operator once, since the scan meets them again every 5 seconds.
std::unique_ptr<CTask> TakeFromRoot(const char* queue, const char* entryName,
                                    std::unique_ptr<FileParser> parser, const struct stat& queueStat,
                                    uid_t daemonUser, OnceReporter& reporter) {
    if (!parser || !parser->m_bValid) return nullptr;
    const size_t queueLength = strlen(queue);
    std::unique_ptr<char[]> source(QueueFilePath(queue, queueLength, entryName, DIR_ROOT));
    if (!source) return nullptr;
    ino_t inode = 0;
    const bool shellTask = parser->m_eType == TASK_SH;   // may run as its owner (runas.h)
    if (!TrustedTaskFile(source.get(), queueStat, daemonUser, shellTask, inode, reporter)) return nullptr;
    std::unique_ptr<char[]> name(parser->CreateFileName());
    std::unique_ptr<char[]> target(name ? QueueFilePath(queue, queueLength, name.get(), DIR_SCHEDULED)
                                        : nullptr);
    if (!target) {
        reporter.ReportOnce(source.get(),
                            "Task file %s has no canonical name; it stays in the queue directory",
                            source.get());
        return nullptr;
    }
    std::unique_ptr<CTask> task(CreateTask(parser.release()));

    // The move needs no lock: it never replaces a file, and no worker knows the new name before
    // the task joins the queue. Workers finishing meanwhile do not wait for the file system.
    int error = korven::MoveNoReplace(source.get(), target.get());
    if (error != 0) {
        // EEXIST: a task of the same canonical name is pending or running; wait for it.
        // ENOENT with the source gone: a producer took its file back.
        bool sourceGone = error == ENOENT && access(source.get(), F_OK) != 0;
        if (error != EEXIST && !sourceGone)
            reporter.ReportOnce(source.get(), "Cannot move task file %s to %s: %s", source.get(),
                                target.get(), strerror(error));
        return nullptr;
    }
    reporter.Reported(source.get());
    task->m_nInode = inode;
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
        UniqueDir stream(opendir(m_strPath));
        if (!stream) {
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
        if (scheduledReal && fstat(dirfd(stream.get()), &queue) == 0) {
            // The names of one scan are read and ordered before any file moves, and move in the
            // queue's order; the moved files are offered to the run slots as they go, the first
            // at once and then a few at a time (one lock round for several files). So the most
            // urgent file of the scan is the first to start, no task starts before a more urgent
            // file of its scan, and a large backlog does not wait for its last file to move.
            NameStore store;
            std::vector<ScannedName> names = ReadRoot(stream.get(), m_strPath, store);
            std::vector<std::unique_ptr<CTask>> moved;
            size_t offerAt = 1;
            SetMoving(true);
            for (ScannedName& scanned : names) {
                if (g_isTerminated) break;
                std::unique_ptr<CTask> task = TakeFromRoot(m_strPath, scanned.name, std::move(scanned.parser),
                                                           queue, m_daemonUser, m_reporter);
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
    RealSubdirectories(m_strPath, real, m_reporter);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int dir = DIR_ROOT; dir <= DIR_FAILED; ++dir) m_bRealSubdir[dir] = real[dir];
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
        std::unique_ptr<char[]> from(GetFullFileName(task->m_pParser, DIR_RETRY));
        std::unique_ptr<char[]> to(GetFullFileName(task->m_pParser, DIR_SCHEDULED));
        int error = from && to ? korven::MoveNoReplace(from.get(), to.get()) : 0;
        if (error == ENOENT && access(from.get(), F_OK) != 0 && errno == ENOENT) {
            errorLog("Task file %s has vanished; its task is dropped from the queue", from.get());
            delete task;
            continue;
        }
        if (error != 0) {
            // EEXIST: its place in .scheduled is taken for now. Anything else (a full file
            // system) is told once; the task stays in the retry set and is tried at every scan.
            if (error != EEXIST)
                m_reporter.ReportOnce(from.get(),
                                      "Cannot move task file %s to %s: %s; tried again at every scan",
                                      from.get(), to.get(), strerror(error));
            blocked.push_back(task);
            continue;
        }
        if (from) m_reporter.Reported(from.get());
        task->m_pScheduler = this;
        AddToQueue(task);
    }
    for (CTask* task : blocked) AddToRetryQueue(task);
    StartNextTask();
}
