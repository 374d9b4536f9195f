// scheduler.cpp - one task queue: its directory tree, the pending and retry sets, the run slots.
//
// Files move only by rename between the queue root, .scheduled, .retry and .failed, and a move
// into .scheduled never replaces a file already there: two tasks with one canonical name would
// otherwise share one file, and the first to finish would delete the other's. A file whose
// move fails stays where it is and is tried again at the next scan; so does a finished task whose
// file cannot leave .scheduled (a full file system), which stays known to the queue meanwhile.
// Every attempt is recorded in the queue's attempt record before it runs, so that a task that
// takes the daemon down with it is not run for ever. Only files that no other user can change
// are taken, and nothing moves into or out of a subdirectory that is not a real directory
// (scan.h). All set and slot changes happen under m_mutex; no task runs under it.
//
// A task's way: a scan takes its file (scan), the queue's order and admission rule pick it
// (queueorder), a worker runs it (mythread, task), its result decides where its file goes
// (disposal), and the outcome journal has a line at its start and its end (journal).
#include "scheduler.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "closers.h"
#include "clock.h"
#include "control.h"
#include "culprit.h"
#include "javacall.h"
#include "korvend.h"
#include "mythread.h"
#include "operlog.h"
#include "procgroup.h"
#include "queuedirs.h"
#include "taskcgroup.h"

namespace {

// A directory stream closed on every path.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

constexpr long long kCompactAttemptRecordBytes = 1 << 20;   // rewritten past this size

// Where the reference wrapper keeps a shell task's output, for the journal; null for other kinds.
const char* OutputDirectory(const CTask* task) {
    const int type = task->m_pParser ? task->m_pParser->m_eType : TASK_SH;
    return type != TASK_SO && type != TASK_CLASS ? getenv("KORVEND_TASK_OUTPUT") : nullptr;
}

// A task file name for the journal: null when none could be composed.
const char* NullWhenEmpty(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and teardown

CScheduler::CScheduler(const char* path, int slots, int maxLowPriority, int priorityThreshold)
    : m_pRunningTasks(nullptr),
      m_pJavaCalls(nullptr),
      m_strPath(nullptr),
      m_nPathLen(0),
      m_strJavaServer(nullptr),
      m_nJavaPort(-1),
      m_nSlots(slots < 0 ? 0 : slots),
      m_nMaxLowPriority(maxLowPriority),
      m_nPriorityThreshold(priorityThreshold),
      m_nRunning(0) {
    if (path) {
        m_nPathLen = static_cast<int>(strlen(path));
        m_strPath = new char[m_nPathLen + 1];
        memcpy(m_strPath, path, m_nPathLen + 1);
        UniqueDir root(OpenOrCreate(m_strPath));   // created when missing; read by the scans
        m_bStateUsable = m_stateDir.Open(m_strPath, m_daemonUser);
        InitQueue(DIR_SCHEDULED);
        InitQueue(DIR_RETRY);
        InitQueue(DIR_FAILED);
        CheckSubdirectories();
    }
    m_pRunningTasks = new CTask*[m_nSlots]();
    m_pJavaCalls = new JavaCall*[m_nSlots]();
    m_bBuilding = false;
}

CScheduler::~CScheduler() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (CTask* task : m_pendingTasks) delete task;
        m_pendingTasks.clear();
        for (CTask* task : m_retryTasks) delete task;
        m_retryTasks.clear();
    }
    waitForThreads();
    // The last worker counts itself out while it still holds the mutex; taking the mutex once
    // more waits until that worker has let go of it, before the mutex goes with the queue.
    // Workers waiting for moved files leave once no scan moves any (the destructor runs
    // between scans) and let go of the mutex as they go.
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_nAwaiting > 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
    }
    for (StrandedMove& move : m_stranded) delete move.task;   // their files stay for the next start
    m_stranded.clear();
    if (m_nLockFd >= 0) close(m_nLockFd);
    if (m_nDirectoryLockFd >= 0) close(m_nDirectoryLockFd);
    delete[] m_strPath;
    for (int i = 0; i < m_nSlots; ++i) delete m_pRunningTasks[i];
    delete[] m_pRunningTasks;
    for (int i = 0; i < m_nSlots; ++i) {
        if (m_pJavaCalls[i]) {
            m_pJavaCalls[i]->SendExit();
            delete m_pJavaCalls[i];
        }
    }
    delete[] m_pJavaCalls;
    delete[] m_strJavaServer;
}

void CScheduler::InitQueue(DirType dir) {
    if (dir < DIR_SCHEDULED || dir > DIR_FAILED || !m_strPath) return;
    const std::string directory = SubdirectoryPath(m_strPath, dir);
    // A link or a file in its place is neither followed nor loaded (CheckSubdirectories tells).
    struct stat st;
    if (lstat(directory.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return;
    // Without the queue directory itself, its missing subdirectories were reported with it.
    UniqueDir created(OpenOrCreate(directory, access(m_strPath, F_OK) == 0, true));
    // Read through the directory opened and checked, never one the path leads to later; a
    // foreign or writable one is not read at all (CheckSubdirectories tells).
    if (!m_dirs.Open(m_strPath, dir, m_daemonUser)) return;
    int readFd = openat(m_dirs.Fd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    UniqueDir stream(readFd >= 0 ? fdopendir(readFd) : nullptr);
    if (readFd >= 0 && !stream) close(readFd);
    if (dir == DIR_SCHEDULED) {
        // A state directory that is not the daemon's is not read (the queue is not served); one
        // still to be made gets its record when it is.
        if ((m_bStateUsable || m_stateDir.Missing()) && !m_attempts.Load(m_stateDir.Path(), m_daemonUser))
            errorLog("Attempt record of %s cannot be read: %s", m_strPath, strerror(errno));
        korven::RegisterAttemptFile(m_attempts.Path());
        // Shell tasks that an earlier run left running end before their files can run again: what
        // is provably theirs, never a stranger that was given a recorded number since.
        korven::EndLeftTasks(m_attempts.LeftGroups(), g_nKillGraceSec);
    }
    struct stat queue;
    if (stream && dir != DIR_FAILED && stat(m_strPath, &queue) == 0) {
        while (struct dirent* entry = readdir(stream.get())) {
            if (g_isTerminated) break;
            if (entry->d_name[0] == '.' || !IsRegularFile(directory, entry)) continue;
            auto parser = std::make_unique<FileParser>(entry->d_name);
            if (!parser->m_bValid) continue;
            ino_t inode = 0;
            std::string why;
            if (!TrustedToRun(m_dirs.Fd(dir), entry->d_name, directory + "/" + entry->d_name, 0, queue,
                              m_daemonUser, parser->m_eType == TASK_SH, inode, why)) {
                errorLog("Task file %s/%s %s; it is not run and stays where it is", directory.c_str(),
                         entry->d_name, why.c_str());
                continue;
            }
            CTask* task = CreateTask(parser.release());
            task->m_nInode = inode;
            if (dir == DIR_SCHEDULED) {
                LoadScheduled(task, directory, entry->d_name);
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            task->m_pScheduler = this;
            AddToRetryQueue(task);
        }
    }
    if (dir == DIR_SCHEDULED) CompactAttemptRecord(true);
}

// The deaths of the daemon that count against a file whose record is `record`. The attempt that
// was running at the last death counts only when its task caused it: its thread faulted or called
// exit(), or the cause is unknown (SIGKILL, the OOM killer, power loss) and the task ran inside
// the daemon (a plug-in). A shell or Java task cannot have caused such a death.
static int ChargedDeaths(const AttemptRecord::Record& record, bool plugin, bool causeKnown) {
    if (!record.running) return record.attempts;
    bool charged = record.culprit || (!causeKnown && plugin);
    return record.attempts - 1 + (charged ? 1 : 0);
}

// A file left in .scheduled by an earlier run. The attempt record tells whether the task was
// running when that run died (and how many times in a row), or had ended and was only waiting
// for its file to move.
void CScheduler::LoadScheduled(CTask* task, const std::string& directory, const char* name) {
    std::string path = directory + "/" + name;
    AttemptRecord::Record record;
    struct stat st;
    bool recorded = fstatat(m_dirs.Fd(DIR_SCHEDULED), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    m_attempts.Find(name, st.st_ino, record);
    std::lock_guard<std::mutex> lock(m_mutex);
    task->m_pScheduler = this;
    if (!recorded) {
        AddToQueue(task);
        return;
    }
    task->m_nInode = st.st_ino;
    if (record.moving) {
        // The task had ended; its file goes where the earlier run meant it to go.
        std::unique_ptr<FileParser> target(new FileParser(record.target.c_str()));
        int dir = record.movingTo;
        if (dir != DIR_SCHEDULED && (!target->m_bValid || (dir != DIR_RETRY && dir != DIR_FAILED))) {
            AddToQueue(task);
            return;
        }
        if (dir != DIR_SCHEDULED) {
            delete task->m_pParser;
            task->m_pParser = target.release();
        }
        m_stranded.push_back({task, path, dir, ""});   // the earlier run knew the detail
        return;
    }
    task->m_nAttempts = ChargedDeaths(record, task->m_pParser->m_eType == TASK_SO, m_attempts.CauseKnown());
    if (task->m_nAttempts < kMaxInterruptedAttempts) {
        AddToQueue(task);
        return;
    }
    errorLog("Task file %s was running at %d deaths of korvend in a row; it is failed for good", path.c_str(),
             task->m_nAttempts);
    int error = MoveFinished(task, path, DIR_FAILED);
    const char* detail = "error=interrupted";
    if (!Settle(task, path, DIR_FAILED, error, true, detail)) m_stranded.push_back({task, path, DIR_FAILED, detail});
}

char* CScheduler::GetFullFileName(FileParser* parser, DirType dir) {
    const std::string name = FileNameOf(parser);
    return name.empty() ? nullptr : GetFullFileName(name.c_str(), dir);
}

char* CScheduler::GetFullFileName(const char* fileName, DirType dir) {
    return QueueFilePath(m_strPath, static_cast<size_t>(m_nPathLen), fileName, dir);
}

void CScheduler::AddTask(CTask* task) {
    std::lock_guard<std::mutex> lock(m_mutex);
    task->m_pScheduler = this;
    AddToQueue(task);
    StartNextTask();
}

bool CScheduler::AddToQueue(CTask* task) {
    if (m_pendingTasks.insert(task).second) return true;
    delete task;
    return false;
}

bool CScheduler::AddToRetryQueue(CTask* task) {
    if (m_retryTasks.insert(task).second) return true;
    delete task;
    return false;
}

size_t CScheduler::PendingCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pendingTasks.size();
}

size_t CScheduler::RetryCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_retryTasks.size();
}

void CScheduler::HoldDirectoryLock(int fd, int directoryFd) {
    if (m_nLockFd >= 0) close(m_nLockFd);
    if (m_nDirectoryLockFd >= 0) close(m_nDirectoryLockFd);
    m_nLockFd = fd;
    m_nDirectoryLockFd = directoryFd;
}

// ---------------------------------------------------------------------------------------------
// Run slots and admission

int CScheduler::getEmptySlotIndex(int& freeCount, int& ordinaryCount, int& bestRunning,
                                  CTask* finished, bool* found) {
    int firstFree = -1;
    freeCount = 0;
    ordinaryCount = 0;
    bestRunning = kNoneRunning;
    for (int i = 0; i < m_nSlots; ++i) {
        CTask*& slot = m_pRunningTasks[i];
        if (finished && slot == finished) {
            slot = nullptr;
            if (found) *found = true;
        }
        if (!slot) {
            if (firstFree < 0) firstFree = i;
            ++freeCount;
            continue;
        }
        int priority = slot->m_pParser->m_nPriority;
        if (CountsTowardCap(priority)) ++ordinaryCount;
        if (priority < bestRunning) bestRunning = priority;
    }
    return firstFree;
}

bool CScheduler::isTaskStartable(CTask* candidate, int ordinaryCount, int bestRunning) {
    if (!candidate) return false;
    return MayStart(candidate->m_pParser->m_nPriority, m_nPriorityThreshold, m_nMaxLowPriority, ordinaryCount,
                    bestRunning);
}

bool CScheduler::IsRunning(CTask* task) {
    if (!task) return false;
    for (int i = 0; i < m_nSlots; ++i)
        if (m_pRunningTasks[i] == task) return true;
    return false;
}

void CScheduler::StartNextTask() {
    // A task runs from its file in .scheduled; while that is not a real directory, nothing runs.
    while (!g_isTerminated && !m_bHeld && m_bRealSubdir[DIR_SCHEDULED] && m_nRunning < m_nSlots &&
           !m_pendingTasks.empty()) {
        int freeCount, ordinaryCount, bestRunning;
        int slot = getEmptySlotIndex(freeCount, ordinaryCount, bestRunning);
        if (slot < 0) return;
        CTask* candidate = *m_pendingTasks.begin();
        if (!isTaskStartable(candidate, ordinaryCount, bestRunning)) return;

        m_pendingTasks.erase(m_pendingTasks.begin());
        candidate->m_nSlot = slot;
        m_pRunningTasks[slot] = candidate;
        if (HandToWaitingWorker(candidate)) {
            ++m_nRunning;
            continue;
        }
        MyThread* record = BeginMyThread(RunningThread, candidate);
        if (!record) {
            // No thread: the task must not hold a slot nobody will free. It waits for the next scan.
            m_pRunningTasks[slot] = nullptr;
            m_pendingTasks.insert(candidate);
            errorLog("Cannot start a worker thread for queue %s", m_strPath);
            return;
        }
        candidate->m_pThread = record;   // the new worker waits for it before it reports
        ++m_nRunning;
    }
}

// ---------------------------------------------------------------------------------------------
// Completion and retries

CTask* CScheduler::TaskFinished(CTask* task, MyThread* thread, int result) {
    // The outcome journal's line is composed under the mutex, where the file's fate is known, and
    // written after it, so no other worker waits for the journal.
    // A thread that gets no next task leaves the running count last of all, after its file is filed
    // and its journal line written: once the count is 0 a stop may tear the queue down at once (its
    // journal with it) and must not find a finished task's file still in .scheduled.
    // A done task's file is deleted here too, after the mutex: the other workers and the scan need
    // not wait for the file system. Until then its name stays taken in .scheduled, which a scan
    // meeting the same name treats as a task still pending (it tries again later).
    std::string line;
    std::unique_ptr<char[]> done;
    CTask* next = FinishUnderLock(task, thread, result, m_pOutcomeJournal ? &line : nullptr, &done);
    if (done) unlinkat(m_dirs.Fd(DIR_SCHEDULED), BaseName(done.get()), 0);
    if (!line.empty()) m_pOutcomeJournal->Append(line);
    if (!next) {
        std::unique_lock<std::mutex> lock(m_mutex);
        --m_nRunning;
        // A scan moving a backlog offers its files a few at a time, and quick tasks end faster
        // than files move: this thread waits for the next file instead of ending, so that the
        // move does not create a thread per file. It waits from here on, so that what starts
        // below is handed to it rather than to a new thread.
        const bool await = m_bMoving && !g_isTerminated;
        if (await) ++m_nAwaiting;
        StartNextTask();   // a scan in between may have found every thread still counted
        if (await) next = AwaitMovedTask(lock, thread);
    }
    return next;
}

void CScheduler::SetMoving(bool moving) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bMoving = moving;
    if (!moving) m_moved.notify_all();
}

CTask* CScheduler::AwaitMovedTask(std::unique_lock<std::mutex>& lock, MyThread* thread) {
    // The stop flag is set by a signal handler, which cannot notify: it is looked at every 20 ms.
    while (m_handedOver.empty() && m_bMoving && !g_isTerminated)
        m_moved.wait_for(lock, std::chrono::milliseconds(20));
    --m_nAwaiting;
    if (m_handedOver.empty()) return nullptr;
    CTask* next = m_handedOver.back();
    m_handedOver.pop_back();
    next->m_pThread = thread;
    return next;
}

bool CScheduler::HandToWaitingWorker(CTask* task) {
    if (m_handedOver.size() >= static_cast<size_t>(m_nAwaiting)) return false;
    m_handedOver.push_back(task);
    m_moved.notify_one();
    return true;
}

CTask* CScheduler::FinishUnderLock(CTask* task, MyThread* thread, int result, std::string* line,
                                   std::unique_ptr<char[]>* done) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool cancelled = task->m_nStop == kStopCancel;
    result = ResultAfterStop(task, result, m_bTimeLimitRetry);
    const std::string ranAs = cancelled ? FileNameOf(task->m_pParser) : std::string();
    if (line && !task->m_bUntrusted) {
        const AttemptDetail& detail = CurrentAttempt();
        const std::string name = FileNameOf(task->m_pParser);
        *line = JournalEndLine(korven::NowMs(), Subject(task, NullWhenEmpty(name)), result, detail.text, detail.startMs,
                               OutputDirectory(task));
    }
    int freeCount, ordinaryCount, bestRunning;
    int slot = getEmptySlotIndex(freeCount, ordinaryCount, bestRunning, task);

    CTask* next = nullptr;
    if (!g_isTerminated && !m_bHeld && m_bRealSubdir[DIR_SCHEDULED] && slot >= 0 && !m_pendingTasks.empty()) {
        CTask* candidate = *m_pendingTasks.begin();
        if (isTaskStartable(candidate, ordinaryCount, bestRunning)) {
            m_pendingTasks.erase(m_pendingTasks.begin());
            candidate->m_nSlot = slot;
            m_pRunningTasks[slot] = candidate;
            candidate->m_pThread = thread;
            next = candidate;
            if (freeCount > 1) StartNextTask();
        }
    }
    // The caller counts a thread without a next task down once the file is filed (and journalled).
    DisposeOfFinished(task, result, line, done);
    if (!ranAs.empty()) RemoveCancelRequest(m_strPath, ranAs);   // kept until now for a restart in between
    return next;
}

void CScheduler::JournalStart(CTask* task) {
    if (!m_pOutcomeJournal) return;
    const std::string name = FileNameOf(task->m_pParser);
    m_pOutcomeJournal->Append(
        JournalStartLine(CurrentAttempt().startMs, Subject(task, NullWhenEmpty(name)), OutputDirectory(task)));
}

JournalSubject CScheduler::Subject(CTask* task, const char* name) const {
    const FileParser* parser = task->m_pParser;
    const int type = parser ? parser->m_eType : TASK_SH;
    const char* kind = TaskTypeExtensions[type == TASK_SO || type == TASK_CLASS ? type : TASK_SH];
    return {m_strPath ? m_strPath : "", m_pid, task->m_nSlot, kind, parser ? parser->m_nRetry : 0, name};
}

void CScheduler::PrepareRun(CTask* task) {
    task->SetRunInputs(nullptr, nullptr);
    task->m_strPath.reset(GetFullFileName(task->m_pParser, DIR_SCHEDULED));
    task->m_nStartMs = korven::NowMs();
    const int type = task->m_pParser ? task->m_pParser->m_eType : TASK_SH;
    task->m_bUntrusted = task->m_strPath && !OpenToRun(task, type != TASK_SO && type != TASK_CLASS);
    task->m_pJavaCall = type == TASK_CLASS ? GetJavaCall(task->m_nSlot) : nullptr;
}

// What follows a move of a finished task's file. Done: the task joins the retry set or is
// deleted. A file that has vanished (an operator removed it) drops the task. Any other failure
// keeps the task known, stranded, told once and recorded in the attempt record, so that a
// restart completes the move rather than run the task again at an older retry number. Returns
// false while the task stays stranded. The caller holds m_mutex.
bool CScheduler::Settle(CTask* task, const std::string& from, int dir, int error, bool firstTry,
                        const std::string& detail) {
    if (error == 0) {
        if (dir == DIR_FAILED) TellFailed(task, detail);
        // The attempt record's entries of the old name must not outlive it: a file requeued from
        // .failed comes back under the same name and inode.
        if (task->m_nInode != 0 && (dir == DIR_FAILED || !firstTry))
            m_attempts.RecordEnded(BaseName(from), task->m_nInode);
        if (!firstTry) errorLog("Task file %s has left .scheduled at last", from.c_str());
        if (dir == DIR_RETRY) {
            task->m_nAttempts = 0;
            task->m_nInode = 0;
            AddToRetryQueue(task);
        } else {
            delete task;
        }
        return true;
    }
    struct stat gone;
    if (error == ENOENT && fstatat(m_dirs.Fd(DIR_SCHEDULED), BaseName(from), &gone, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        if (dir != DIR_SCHEDULED || !firstTry)
            errorLog("Task file %s has vanished; its task is dropped from the queue", from.c_str());
        delete task;
        return true;
    }
    if (firstTry) {
        // Recorded before it is told: whoever reads the line may rely on the record.
        const std::string target = dir == DIR_SCHEDULED ? std::string() : FileNameOf(task->m_pParser);
        if (!m_attempts.RecordMove(BaseName(from), task->m_nInode, dir, target))
            errorLog("Attempt record of %s cannot record the move of %s: %s", m_strPath, from.c_str(),
                     strerror(errno));
        errorLog("Cannot move task file %s to %s%s: %s; tried again at every scan", from.c_str(),
                 DirTypeName[dir], target.c_str(), strerror(error));
    }
    return false;
}

// Tries every stranded move once more; the caller holds m_mutex.
void CScheduler::RetryStrandedMoves() {
    for (size_t i = 0; i < m_stranded.size();) {
        StrandedMove& move = m_stranded[i];
        if (Settle(move.task, move.from, move.dir, MoveFinished(move.task, move.from, move.dir), false, move.detail)) {
            m_stranded.erase(m_stranded.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
}

void CScheduler::SetFailureHook(std::shared_ptr<FailureHook> hook, std::string queueName) {
    m_pFailureHook = std::move(hook);
    m_strQueueName = std::move(queueName);
    if (m_pFailureHook)
        for (const auto& failed : m_untoldFailures) NotifyFailureHook(failed.first, failed.second);
    m_untoldFailures.clear();
}

void CScheduler::NotifyFailureHook(const std::string& file, const std::string& detail) {
    if (m_pFailureHook->Notify(m_strQueueName, file, detail) || !m_pOutcomeJournal) return;
    // Counted in the journal, so that korvctl metrics shows how many alerts were lost.
    m_pOutcomeJournal->Append(JournalHookDroppedLine(korven::NowMs(), m_strPath ? m_strPath : "", m_pid, file));
}

void CScheduler::TellFailed(CTask* task, const std::string& detail) {
    if (!m_pFailureHook && !m_bBuilding) return;
    const std::string name = FileNameOf(task->m_pParser);
    if (name.empty()) return;
    if (m_pFailureHook) NotifyFailureHook(name, detail);
    else m_untoldFailures.emplace_back(name, detail);
}

// ---------------------------------------------------------------------------------------------
// The attempt record

void CScheduler::RecordAttempt(CTask* task) {
    const std::string name = FileNameOf(task->m_pParser);
    if (name.empty() || !m_strPath) return;
    std::lock_guard<std::mutex> lock(m_attempts.Mutex());
    // A file taken from the root keeps the inode it had there; one come back from .retry is
    // looked up.
    if (task->m_nInode == 0) {
        std::string path = std::string(m_strPath) + DirTypeName[DIR_SCHEDULED] + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return;   // the runner finds no file either
        task->m_nInode = st.st_ino;
    }
    ++task->m_nAttempts;
    if (m_attempts.RecordAttempt(name, task->m_nInode, task->m_nAttempts)) {
        m_bAttemptRecordFailing = false;
        korven::ArmTaskThread(m_attempts.Path(), AttemptRecord::CulpritRecord(name, task->m_nInode), name.c_str());
    } else if (!m_bAttemptRecordFailing.exchange(true)) {
        // The task runs all the same: at-least-once comes first.
        errorLog("Attempt record of %s cannot be written: %s; tasks run unrecorded", m_strPath,
                 strerror(errno));
    }
}

// Rewrites the attempt record with what still counts: the attempts of tasks in .scheduled and the
// stranded moves. At start-up, and when it has grown past its limit.
void CScheduler::CompactAttemptRecord(bool force) {
    if (!force && m_attempts.Size() < kCompactAttemptRecordBytes) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    std::lock_guard<std::mutex> recordLock(m_attempts.Mutex());
    std::map<std::string, AttemptRecord::Record> live;
    auto keep = [&](CTask* task, bool running) {
        if (!task || task->m_nAttempts <= 0 || task->m_nInode == 0) return;
        const std::string name = FileNameOf(task->m_pParser);
        if (name.empty()) return;
        AttemptRecord::Record& record = live[name];
        record.ino = task->m_nInode;
        record.attempts = task->m_nAttempts;
        record.running = running;
    };
    for (CTask* task : m_pendingTasks) keep(task, false);
    for (int i = 0; i < m_nSlots; ++i) keep(m_pRunningTasks ? m_pRunningTasks[i] : nullptr, true);
    for (const StrandedMove& move : m_stranded) {
        AttemptRecord::Record& record = live[BaseName(move.from)];
        record.ino = move.task->m_nInode;
        record.moving = true;
        record.movingTo = move.dir;
        record.target = move.dir == DIR_SCHEDULED ? std::string() : FileNameOf(move.task->m_pParser);
    }
    if (!m_attempts.Rewrite(live) && force)
        errorLog("Attempt record of %s cannot be written: %s", m_strPath, strerror(errno));
}

// ---------------------------------------------------------------------------------------------
// Stop waits and Java server connections

void CScheduler::waitForThreads() {
    while (m_nRunning > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool CScheduler::waitForThreads(unsigned int& budgetMs) {
    if (m_nRunning <= 0) return m_nRunning == 0;
    if (budgetMs == 0) return false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        budgetMs = budgetMs < 10 ? 0 : budgetMs - 10;
        if (m_nRunning <= 0) return m_nRunning == 0;
        if (budgetMs == 0) return false;
    }
}

void CScheduler::SetJavaServer(char* address, int port) {
    if (address) {
        size_t len = strlen(address);
        char* copy = new char[len + 1];
        memcpy(copy, address, len + 1);
        delete[] m_strJavaServer;
        m_strJavaServer = copy;
    }
    m_nJavaPort = port;
}

JavaCall* CScheduler::GetJavaCall(int slot) {
    if (slot < 0 || slot >= m_nSlots) return nullptr;
    if (!m_pJavaCalls[slot]) m_pJavaCalls[slot] = new JavaCall(m_strJavaServer, m_nJavaPort);
    return m_pJavaCalls[slot];
}
