// disposal.cpp - what becomes of a task that has ended, by its result: the decision, and the
// queue carrying it out on the task's file.
#include "disposal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "korvend.h"
#include "operlog.h"
#include "scheduler.h"

Disposal DecideDisposal(int result, int retry, time_t stamp, time_t now, int maxFailedRetry) {
    if (result == 0) return {DIR_SCHEDULED, retry, stamp};
    if (result < 0) return {DIR_FAILED, retry, stamp};
    // A retry number that cannot grow any further counts as having reached the limit.
    const bool exhausted = retry == INT_MAX || retry + 1 >= maxFailedRetry;
    return {exhausted ? DIR_FAILED : DIR_RETRY, retry == INT_MAX ? retry : retry + 1, now + result};
}

const char* DisposalWord(DirType dir) {
    return dir == DIR_SCHEDULED ? "done" : dir == DIR_FAILED ? "failed" : "retry";
}

// ---------------------------------------------------------------------------------------------
// The queue's side

// Files a finished task by its result (disposal.h); the caller holds m_mutex. A retry name that
// cannot be composed or is too long for a file name would strand the task for ever: it goes to
// .failed under its present name instead.
// A done task's file is left for the caller to delete outside the mutex when `done` is given.
void CScheduler::DisposeOfFinished(CTask* task, int result, std::string* line,
                                   std::unique_ptr<char[]>* done) {
    if (task->m_bUntrusted) {   // never ran; its file stays where it is
        delete task;
        return;
    }
    FileParser* parser = task->m_pParser;
    const std::string name = FileNameOf(parser);   // the name it ran under
    // Where the file went, and under which name when that changed.
    auto note = [&](DirType dir) {
        if (!line) return;
        const char* to = DisposalWord(dir);
        // A done task keeps its name.
        if (dir == DIR_SCHEDULED) return EndJournalLine(*line, to, -1, nullptr);
        const int64_t due = dir == DIR_RETRY ? static_cast<int64_t>(parser->m_tTime) * 1000 : -1;
        const std::string now = FileNameOf(parser);
        const bool renamed = !now.empty() && !name.empty() && now != name;
        EndJournalLine(*line, to, due, renamed ? now.c_str() : nullptr);
    };
    if (result == 0 && done && !name.empty() && m_strPath && m_bRealSubdir[DIR_SCHEDULED]) {
        done->reset(GetFullFileName(name.c_str(), DIR_SCHEDULED));   // the caller deletes it after the mutex
        note(DIR_SCHEDULED);
        delete task;
        return;
    }
    // Through a .scheduled that is no real directory, the file named would be someone else's.
    if (name.empty() || !m_strPath || !m_bRealSubdir[DIR_SCHEDULED]) {
        delete task;
        return;
    }
    const std::string from = std::string(m_strPath) + DirTypeName[DIR_SCHEDULED] + name;
    const int oldRetry = parser->m_nRetry;
    const time_t oldTime = parser->m_tTime;
    const int maxAttempts = m_nMaxAttempts > 0 && m_nMaxAttempts < MaxFailedRetry ? m_nMaxAttempts : MaxFailedRetry;
    const Disposal disposal = DecideDisposal(result, oldRetry, oldTime, time(nullptr), maxAttempts);
    DirType dir = disposal.dir;
    parser->m_nRetry = disposal.retry;
    parser->m_tTime = disposal.time;
    if (result > 0) {
        const std::string next = FileNameOf(parser);
        if (next.empty() || next.size() > kMaxFileName) {
            errorLog("Task file %s cannot take its retry name %s; "
                     "it is failed for good under its present name",
                     from.c_str(), next.empty() ? "(none)" : next.c_str());
            parser->m_nRetry = oldRetry;
            parser->m_tTime = oldTime;
            dir = DIR_FAILED;
        }
    }
    int error = MoveFinished(task, from, dir);
    if (error == ENAMETOOLONG && (parser->m_nRetry != oldRetry || parser->m_tTime != oldTime)) {
        errorLog("Task file %s cannot take its retry name: %s; it is failed for good under its present name",
                 from.c_str(), strerror(error));
        parser->m_nRetry = oldRetry;
        parser->m_tTime = oldTime;
        dir = DIR_FAILED;
        error = MoveFinished(task, from, dir);
    }
    note(dir);
    const std::string detail = CurrentAttempt().text;
    if (!Settle(task, from, dir, error, true, detail)) m_stranded.push_back({task, from, dir, detail});
}

// Takes a finished task's file out of .scheduled: into `dir` under the parser's name, or away
// when `dir` is DIR_SCHEDULED. Returns 0, or the errno value of the failure.
int CScheduler::MoveFinished(CTask* task, const std::string& from, int dir) {
    // Nothing moves through a subdirectory that is a link or no directory (CheckSubdirectories).
    if (!m_bRealSubdir[DIR_SCHEDULED] || !m_bRealSubdir[dir]) return ENOTDIR;
    const int scheduledFd = m_dirs.Fd(DIR_SCHEDULED);
    if (scheduledFd < 0) return ENOENT;
    if (dir == DIR_SCHEDULED) return unlinkat(scheduledFd, BaseName(from), 0) == 0 ? 0 : errno;
    return FileInto(scheduledFd, BaseName(from), m_dirs.Fd(dir), task->m_pParser, static_cast<DirType>(dir));
}
