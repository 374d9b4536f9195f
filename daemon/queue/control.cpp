// control.cpp - the queue's side of holds, cancel requests and time limits (control.h): the
// files read, and CScheduler::ApplyControls, which the main thread runs every second.
//
// Who may do what: root, the daemon's user and the operator group write the daemon's own
// directory, so a hold or cancel request there is theirs and is obeyed as it is. Every other
// request (a producer's cancel, any requeue or delete) comes as a file whose owner, as the kernel
// recorded it, is the one asking, and is decided by that user's rights (requests.cpp): in the
// requests directory, which producers may write but not list or clear, or in the operators'
// directory. Files rather than a socket:
// the requests outlive a stop of the daemon like the queue's other controls, need no listener,
// and are read by the one-second pass the daemon makes anyway.
#include "control.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "closers.h"
#include "escape.h"
#include "journal.h"
#include "korvend.h"
#include "operlog.h"
#include "procgroup.h"
#include "queuefiles.h"
#include "scheduler.h"
#include "statedir.h"
#include "task.h"
#include "taskcgroup.h"
#include "writeall.h"

namespace {

// The canonical name of a requested task file; empty for a name korvend would never take.
std::string CanonicalName(const std::string& name) {
    FileParser parser(name.c_str());
    if (!parser.m_bValid) return "";
    return FileNameOf(parser);
}

std::string CanonicalName(CTask* task) { return FileNameOf(task->m_pParser); }

bool IsShell(const CTask* task) {
    const int type = task->m_pParser ? task->m_pParser->m_eType : TASK_SH;
    return type != TASK_SO && type != TASK_CLASS;
}

}  // namespace


namespace {

// The journal's detail of a stopped attempt: the runner's own (such as signal=15), then the stop.
void NoteStop(const char* stop) {
    const std::string runner = CurrentAttempt().text;
    if (runner.empty()) NoteAttempt("%s", stop);
    else NoteAttempt("%s %s", runner.c_str(), stop);
}

}  // namespace

int ResultAfterStop(CTask* task, int result, bool retryAtLimit) {
    const int stop = task->m_nStop.exchange(kStopNone);
    task->m_nStartMs = 0;
    task->m_bTermSent = false;
    task->m_bOverLimitTold = false;
    task->m_strStopBy.clear();
    if (stop == kStopCancel) {
        NoteStop("cancelled");
        return -1;
    }
    // Only a shell task is stopped at its limit; a result of 0 means the command ended in time.
    if (stop == kStopTimeout && result != 0) {
        NoteStop("timeout");
        return retryAtLimit ? ShellStatusToResult(1 << 8) : -1;
    }
    return result;
}

std::string StopNote(int stop, int timeLimitSec, const std::string& cancelledBy) {
    if (stop == kStopTimeout) return "korvend: stopped: time limit of " + std::to_string(timeLimitSec) + " s";
    return "korvend: stopped: cancelled" + (cancelledBy.empty() ? std::string() : " by " + cancelledBy);
}

namespace {

std::string UserName(uid_t uid) {
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return korven::HexEscaped(found->pw_name, korven::Blank::Kept);
    return "uid " + std::to_string(static_cast<unsigned>(uid));
}

}  // namespace

std::string CancelRequester(const std::string& queue, const std::string& name, uid_t daemonUser) {
    const std::string path = StatePath(queue, kCancelDirectory) + "/" + name;
    FdCloser file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return "";
    uid_t requester = st.st_uid;
    if (st.st_uid == 0 || st.st_uid == daemonUser) {
        char text[64] = "";
        const ssize_t got = read(file.fd, text, sizeof text - 1);
        text[got > 0 ? got : 0] = '\0';
        char* end = nullptr;
        if (strncmp(text, kRequesterField, strlen(kRequesterField)) == 0) {
            const unsigned long uid = strtoul(text + strlen(kRequesterField), &end, 10);
            if (end && (*end == '\n' || *end == '\0')) requester = static_cast<uid_t>(uid);
        }
    }
    return UserName(requester);
}

void AppendToOutput(const std::string& path, const std::string& line, uid_t owner) {
    FdCloser file{open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_uid != owner && st.st_uid != geteuid()))
        return;
    // The line starts a line of its own, whatever the task left unfinished.
    std::string text = line + "\n";
    char last = '\n';
    if (st.st_size > 0 && pread(file.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text.insert(0, "\n");
    korven::WriteAll(file.fd, text.data(), text.size());
}

// ---------------------------------------------------------------------------------------------
// The queue's side

void CScheduler::ApplyControls() {
    if (!m_strPath) return;
    // The requests are read only from the daemon's own directory, and only while it is the one
    // opened; time limits act regardless.
    if (m_bStateUsable) {
        const bool held = QueueHeldByFile(m_strPath, m_daemonUser);
        if (held != m_bHeld.exchange(held)) {
            errorLog("Queue %s is %s", m_strPath, held ? "held: no task of it starts until it is released" : "released");
            if (!held) {
                std::lock_guard<std::mutex> lock(m_mutex);
                StartNextTask();
            }
        }
        MarkHoldTaken(held);
        for (const ProducerRequest& request : ProducerRequests(m_strPath)) TakeRequest(request);
        for (const ProducerRequest& request : OperatorRequests(m_strPath, m_daemonUser, g_nOperatorGroup))
            TakeRequest(request);
        for (const std::string& request : CancelRequests(m_strPath, m_daemonUser, g_nOperatorGroup)) Cancel(request);
        // A stop starts nothing more: the requests wait for the next start.
        if (!g_isTerminated)
            for (const std::string& request :
                 OperatorRequests(m_strPath, kRetryNowDirectory, m_daemonUser, g_nOperatorGroup))
                RetryNow(request);
    }
    StopRunningTasks();
    korven::RemoveEmptiedCgroups();
}

// korvctl learns that a hold or a release has been taken from this file's presence.
void CScheduler::MarkHoldTaken(bool held) {
    const int fd = m_stateDir.Fd();
    if (fd < 0) return;
    struct stat st;
    const bool marked = fstatat(fd, kHoldTakenFile, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (held && !marked) {
        int made = openat(fd, kHoldTakenFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (made >= 0) close(made);
    } else if (!held && marked) {
        unlinkat(fd, kHoldTakenFile, 0);
    }
}

// The owner of the task file `name` wherever it waits or runs; false when it is nowhere.
bool CScheduler::TaskFileOwner(const std::string& name, uid_t& owner) const {
    const std::string canonical = CanonicalName(name);
    const std::string root = std::string(m_strPath) + "/";
    const std::string paths[] = {root + name, root + ".scheduled/" + canonical, root + ".retry/" + canonical};
    for (const std::string& path : paths) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            owner = st.st_uid;
            return true;
        }
    }
    return false;
}

// One cancel request: the task wherever it is. A running task keeps the request until it has
// ended, so that a restart in between still finds it; everything else is filed at once.
void CScheduler::Cancel(const std::string& request) {
    const std::string name = CanonicalName(request);
    if (name.empty()) {
        RemoveCancelRequest(m_strPath, request);
        return;
    }
    std::string line;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int i = 0; i < m_nSlots; ++i) {
            CTask* task = m_pRunningTasks[i];
            if (!task || CanonicalName(task) != name) continue;
            int none = kStopNone;
            if (task->m_nStop.compare_exchange_strong(none, kStopCancel) || task->m_nStop == kStopTimeout) {
                task->m_nStop = kStopCancel;
                task->m_strStopBy = CancelRequester(m_strPath, request, m_daemonUser);
                if (!IsShell(task))
                    errorLog("Task %s of queue %s is cancelled; it is failed when it returns", name.c_str(), m_strPath);
            }
            return;
        }
        if (!CancelWaiting(name, line) && !CancelNew(request, name, line)) {
            RemoveCancelRequest(m_strPath, request);
            return;
        }
    }
    if (!line.empty() && m_pOutcomeJournal) m_pOutcomeJournal->Append(line);
    RemoveCancelRequest(m_strPath, request);
}

// A retry-now request: the task leaves .retry for .scheduled under its name, so it keeps its retry
// number (and with it the count of its attempts), and may start at once. A request for a task not
// waiting in .retry is dropped; korvctl tells that by where the file is.
void CScheduler::RetryNow(const std::string& request) {
    const std::string name = CanonicalName(request);
    bool moved = false;
    if (!name.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_retryTasks.begin(); it != m_retryTasks.end(); ++it) {
            if (CanonicalName(*it) != name) continue;
            CTask* task = *it;
            m_retryTasks.erase(it);
            const RetryReturn returned = ReturnRetry(task);
            if (returned == RetryReturn::Blocked) AddToRetryQueue(task);
            moved = returned == RetryReturn::Moved;
            StartNextTask();
            break;
        }
    }
    if (moved) errorLog("Task %s of queue %s is due now: its retry was asked for at once", name.c_str(), m_strPath);
    RemoveOperatorRequest(m_strPath, kRetryNowDirectory, request);
}

// A task in the pending or the retry set: out of the set, its file into .failed. The caller
// holds m_mutex; `line` gets the journal's line.
bool CScheduler::CancelWaiting(const std::string& name, std::string& line) {
    CTask* found = nullptr;
    DirType from = DIR_SCHEDULED;
    for (auto it = m_pendingTasks.begin(); it != m_pendingTasks.end() && !found; ++it)
        if (CanonicalName(*it) == name) {
            found = *it;
            m_pendingTasks.erase(it);
            break;
        }
    if (!found) {
        for (auto it = m_retryTasks.begin(); it != m_retryTasks.end(); ++it)
            if (CanonicalName(*it) == name) {
                found = *it;
                m_retryTasks.erase(it);
                from = DIR_RETRY;
                break;
            }
    }
    if (!found) return false;
    const std::string path = std::string(m_strPath) + DirTypeName[from] + name;
    int error = m_bRealSubdir[from] && m_bRealSubdir[DIR_FAILED] && m_dirs.Fd(from) >= 0
                    ? FileInto(m_dirs.Fd(from), name.c_str(), m_dirs.Fd(DIR_FAILED), found->m_pParser, DIR_FAILED)
                    : ENOTDIR;
    if (error != 0 && error != ENOENT)
        errorLog("Cannot move cancelled task file %s to .failed: %s", path.c_str(), strerror(error));
    if (error == 0) TellFailed(found, "cancelled");
    if (found->m_nInode != 0) m_attempts.RecordEnded(name, found->m_nInode);
    line = CancelLine(found, name);
    delete found;
    return true;
}

// A file still in the queue root: straight into .failed. The caller holds m_mutex.
bool CScheduler::CancelNew(const std::string& request, const std::string& name, std::string& line) {
    const std::string path = std::string(m_strPath) + "/" + request;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !m_bRealSubdir[DIR_FAILED]) return false;
    std::unique_ptr<CTask> task(CreateTask(new FileParser(request.c_str())));
    FdCloser root{open(m_strPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (root.fd < 0 || FileInto(root.fd, request.c_str(), m_dirs.Fd(DIR_FAILED), task->m_pParser, DIR_FAILED) != 0)
        return false;
    TellFailed(task.get(), "cancelled");
    line = CancelLine(task.get(), name);
    return true;
}

std::string CScheduler::CancelLine(CTask* task, const std::string& name) {
    if (!m_pOutcomeJournal) return "";
    std::string line = JournalEndLine(korven::NowMs(), Subject(task, name.c_str()), -1, "cancelled", -1, nullptr);
    EndJournalLine(line, "failed", -1, nullptr);
    return line;
}

std::vector<std::pair<std::string, int64_t>> CScheduler::RunningTasks() {
    std::vector<std::pair<std::string, int64_t>> running;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int i = 0; i < m_nSlots; ++i)
        if (CTask* task = m_pRunningTasks[i]) running.emplace_back(CanonicalName(task), task->m_nStartMs.load());
    return running;
}

// Running tasks that must stop: cancelled ones, and those over their queue's time limit. A shell
// task's process group and cgroup get SIGTERM, then SIGKILL after the grace period; a plug-in or
// Java task cannot be stopped inside the daemon, and one over its limit is told once.
void CScheduler::StopRunningTasks() {
    const int64_t now = korven::NowMs();
    std::vector<StoppedGroup> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SignalStoppedTasks(now);
        EndStoppedGroups(now, ended);
    }
    // Outside the mutex: the workers need it, and a file may be slow to write.
    for (const StoppedGroup& stopped : ended)
        if (!stopped.output.empty()) AppendToOutput(stopped.output, stopped.note, stopped.owner);
}

// SIGTERM to the group of every running shell task that must stop; the caller holds m_mutex.
void CScheduler::SignalStoppedTasks(int64_t now) {
    for (int i = 0; i < m_nSlots; ++i) {
        CTask* task = m_pRunningTasks[i];
        if (!task) continue;
        const int64_t start = task->m_nStartMs;
        const bool over = m_nTimeLimit > 0 && start > 0 && now - start > static_cast<int64_t>(m_nTimeLimit) * 1000;
        if (over && IsShell(task)) {
            int none = kStopNone;
            if (task->m_nStop.compare_exchange_strong(none, kStopTimeout))
                errorLog("Task %s of queue %s has run longer than its %d s limit; it is stopped",
                         CanonicalName(task).c_str(), m_strPath, m_nTimeLimit);
        } else if (over && !task->m_bOverLimitTold) {
            task->m_bOverLimitTold = true;
            errorLog("Task %s of queue %s has run longer than its %d s limit; it cannot be stopped and is left to finish",
                     CanonicalName(task).c_str(), m_strPath, m_nTimeLimit);
        }
        if (task->m_nStop == kStopNone || !IsShell(task) || task->m_bTermSent) continue;
        const std::string cgroup = task->m_cgroup.Claim();
        const pid_t group = task->m_group.Signal(SIGTERM);
        korven::SignalCgroup(cgroup, SIGTERM);
        if (group || !cgroup.empty()) {
            task->m_bTermSent = true;
            StoppedGroup stopped;
            stopped.group = group;
            stopped.cgroup = cgroup;
            stopped.killAtMs = now + static_cast<int64_t>(g_nKillGraceSec) * 1000;
            stopped.note = StopNote(task->m_nStop, m_nTimeLimit, task->m_strStopBy);
            const std::string name = CanonicalName(task);
            const char* output = getenv("KORVEND_TASK_OUTPUT");
            struct stat file;
            if (output && *output && !name.empty() && m_dirs.Fd(DIR_SCHEDULED) >= 0 &&
                fstatat(m_dirs.Fd(DIR_SCHEDULED), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0) {
                stopped.output = std::string(output) + "/" + name + ".out";
                stopped.owner = file.st_uid;   // a task run as its file's owner writes as that user
            }
            m_groupKills.push_back(std::move(stopped));
        }
    }
}

// The groups of stopped tasks: SIGKILL at the end of the grace period to what is left, whether
// or not the script has ended meanwhile (children that ignore SIGTERM outlive it). A group that is
// gone is handed back in `ended`, so that its output file gets its last line once nothing of the
// task writes there any more. The caller holds m_mutex.
void CScheduler::EndStoppedGroups(int64_t now, std::vector<StoppedGroup>& ended) {
    // After SIGKILL the group goes within moments; one that a member in an uninterruptible
    // sleep keeps is let go after this.
    constexpr int64_t kKilledWaitMs = 5000;
    for (size_t i = 0; i < m_groupKills.size();) {
        StoppedGroup& stopped = m_groupKills[i];
        const bool gone = (stopped.group <= 0 || !korven::ProcessGroupAlive(stopped.group)) &&
                          !korven::CgroupPopulated(stopped.cgroup);
        if (!gone && now >= stopped.killAtMs && !stopped.killed) {
            // A group's number is not given to a new process while any member of the group lives,
            // so the SIGKILL reaches only what is left of the stopped task; nor is a task cgroup's name.
            if (stopped.group > 0) kill(-stopped.group, SIGKILL);
            korven::SignalCgroup(stopped.cgroup, SIGKILL);
            stopped.killed = true;
        }
        if (gone || (stopped.killed && now >= stopped.killAtMs + kKilledWaitMs)) {
            ended.push_back(std::move(stopped));
            m_groupKills.erase(m_groupKills.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
}
