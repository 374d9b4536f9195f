// scheduler.h - one task queue: its directory tree, the pending and retry sets, the run slots.
//
// Files move only by rename between the queue root, .scheduled, .retry and .failed; a task
// object exists for every file in .scheduled or .retry that this process has accepted. All
// set and slot changes happen under m_mutex; no task runs under it. The class is defined in
// scheduler.cpp (the sets, slots, hand-over, stranded moves and attempt record), scan.cpp (the
// scan), disposal.cpp (a finished task's file), control.cpp (holds, cancels, time limits and
// retries at once) and requests.cpp (the producers' and operators' requests), all in
// daemon/queue/.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "attemptrecord.h"
#include "controlfiles.h"
#include "failurehook.h"
#include "fileparser.h"
#include "journal.h"
#include "queuedirs.h"
#include "statedir.h"
#include "queuefiles.h"
#include "queueorder.h"
#include "scan.h"
#include "task.h"

class JavaCall;
struct MyThread;

class CScheduler {
public:
    CScheduler(const char* path, int slots, int maxLowPriority, int priorityThreshold);
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    // One scan: due retries back to .scheduled, new files from the root, then start what may run.
    void CheckAndAddNewTasks();
    // Makes sure one subdirectory exists and loads its task files.
    void InitQueue(DirType dir);

    // Full path of a task's file in `dir`, as a new array (caller frees with delete[]), or null.
    char* GetFullFileName(FileParser* parser, DirType dir);
    char* GetFullFileName(const char* fileName, DirType dir);

    void AddTask(CTask* task);

    // The sets and the slots; the caller holds m_mutex. AddToQueue and AddToRetryQueue take the
    // task over and return false when an equal task is already there (the newcomer is then
    // deleted); callers may ignore the result.
    bool AddToQueue(CTask* task);
    bool AddToRetryQueue(CTask* task);
    // Starts as many pending tasks as the admission rule allows, each in a new worker thread.
    void StartNextTask();
    // The first free slot (-1: none), with the free count, the count of running tasks of ordinary
    // priority and the best running priority. A `finished` task found in a slot frees it, and
    // `found`, when given, is set to true.
    int getEmptySlotIndex(int& freeCount, int& ordinaryCount, int& bestRunning,
                          CTask* finished = nullptr, bool* found = nullptr);
    // Moves the retries whose due time has come back to .scheduled and the pending set; takes
    // m_mutex itself.
    void CheckAndGetRetryTasks();

    // Admission rule applied to a candidate, given the slots' census (see getEmptySlotIndex).
    bool isTaskStartable(CTask* candidate, int ordinaryCount, int bestRunning);
    // Whether `task` (null: false) holds a run slot; the caller holds m_mutex, or knows that no
    // slot changes meanwhile.
    bool IsRunning(CTask* task);

    // Gives a task about to run what its runner needs: its path in .scheduled, for a Java task
    // its slot's connection, and its file, opened and checked (sets
    // m_bUntrusted when the file fails its last look). Called by its worker thread, without the
    // lock. A runner called without it finds its path and connection itself.
    void PrepareRun(CTask* task);
    // The outcome journal's start line of a task about to run in the calling worker thread.
    void JournalStart(CTask* task);
    // Writes the durable record that an attempt of `task` begins; called by its worker thread
    // just before the task runs.
    void RecordAttempt(CTask* task);
    // The queue's attempt record; a shell task records its process group there.
    AttemptRecord& Attempts() { return m_attempts; }
    // Completion: files the finished task and returns the calling worker's next task, or null.
    // `thread` is the worker's record; it passes to the next task.
    CTask* TaskFinished(CTask* task, MyThread* thread, int result);

    // Stop waits; m_nRunning is polled every 10 ms.
    void waitForThreads();
    bool waitForThreads(unsigned int& budgetMs);

    void SetJavaServer(char* address, int port);
    JavaCall* GetJavaCall(int slot);

    // The queue's outcome journal (owned); null keeps none. Set before any task starts.
    void SetJournal(std::unique_ptr<Journal> journal) { m_pOutcomeJournal = std::move(journal); }

    int GetSlotCount() const { return m_nSlots; }
    int GetRunningCount() const { return m_nRunning.load(); }
    const char* GetPath() const { return m_strPath; }
    // The descriptor of the .scheduled held open, -1 while none is.
    int ScheduledFd() const { return m_dirs.Fd(DIR_SCHEDULED); }
    // Whether the queue directory's group or other users may swap its subdirectories
    // (SubdirectoriesSwappable) as its last look found it; true while that cannot be told.
    bool SubdirectoriesMaySwap();
    // Sizes of the two sets, for inspection and tests.
    size_t PendingCount();
    size_t RetryCount();

    // Operator control (control.h): the hold file, cancel requests, time limits. The main thread
    // calls ApplyControls every second. `seconds` 0: no limit.
    void ApplyControls();
    void SetTimeLimit(int seconds) { m_nTimeLimit = seconds; }
    // The queue's name as configured (empty until SetFailureHook), and the tasks that hold a run
    // slot now: their file names in .scheduled with the time each attempt began (ms, 0 unknown).
    const std::string& GetName() const { return m_strQueueName; }
    std::vector<std::pair<std::string, int64_t>> RunningTasks();
    // The queue's cap on a task's attempts (MAX_ATTEMPTS_<queue>): the retry number at which a
    // retried task is failed for good instead. 0: MaxFailedRetry, which no cap exceeds.
    void SetMaxAttempts(int attempts) { m_nMaxAttempts = attempts; }
    // TASK_TIME_LIMIT_RETRY: a task stopped at its limit is retried as a failed command.
    void SetTimeLimitRetry(bool retry) { m_bTimeLimitRetry = retry; }

    // The hook run for every task of this queue that is failed for good (failurehook.h), and the
    // queue's name it is given; null runs none. Set before any task starts.
    // Tasks failed for good while the queue was being built (at start) are told now.
    void SetFailureHook(std::shared_ptr<FailureHook> hook, std::string queueName);

    // Keeps `fd`, the queue's lock file holding its flock, and `directoryFd`, the queue directory
    // holding its own (or -1), until the queue is destroyed: while this process lives no other
    // daemon serves the directory (queuelockfile.h).
    void HoldDirectoryLock(int fd, int directoryFd = -1);

private:
    // A finished task whose file could not leave .scheduled: moved into `dir` under its parser's
    // name, or removed when `dir` is DIR_SCHEDULED. Tried again at every scan.
    struct StrandedMove {
        CTask* task;
        std::string from;   // full path in .scheduled
        int dir;
        std::string detail;   // of the task's last attempt, for the failure hook
    };

    // Whether the file of a task about to run may run (queuedirs.h); told when not.
    bool MayRun(CTask* task);
    // The same made on the file opened in the .scheduled held open, a descriptor then handed to
    // the task (`shellTask`: with the rule of shell tasks); falls back on MayRun where the file
    // cannot be opened.
    bool OpenToRun(CTask* task, bool shellTask);
    // The queue directory's owner and group as its last look found them (for the trust rule of
    // task files); takes a fresh look when none was taken yet.
    bool QueueOwner(struct stat& queue);
    void NoteQueueOwner(const struct stat& queue);
    // Restart: a file an earlier run left in .scheduled (see the attempt record).
    void LoadScheduled(CTask* task, const std::string& directory, const char* name);

    // The scan (scan.cpp). OfferMoved offers moved tasks to the run slots, in their order, and
    // empties `moved`.
    void OfferMoved(std::vector<std::unique_ptr<CTask>>& moved);
    void CheckSubdirectories();
    // One task out of the retry set back to .scheduled and the pending set (scan.cpp).
    enum class RetryReturn { Moved, Vanished, Blocked };
    RetryReturn ReturnRetry(CTask* task);
    // Marks the time a scan moves files from the root; waiting workers leave when it ends.
    void SetMoving(bool moving);

    // Completion and hand-over. A worker left without a next task while the scan is moving
    // files waits for one of them in AwaitMovedTask (see TaskFinished); returns the task handed
    // to it, or null. The caller holds `lock` and has counted the worker in m_nAwaiting, which
    // this counts out. HandToWaitingWorker hands `task`, already in its slot, to such a worker;
    // false when none waits.
    CTask* FinishUnderLock(CTask* task, MyThread* thread, int result, std::string* line,
                           std::unique_ptr<char[]>* done);
    CTask* AwaitMovedTask(std::unique_lock<std::mutex>& lock, MyThread* thread);
    bool HandToWaitingWorker(CTask* task);
    // What the outcome journal's lines of a running task say about it; `name` is the file's.
    JournalSubject Subject(CTask* task, const char* name) const;

    // Disposal (disposal.cpp): files the task; when `line` is given, appends the journal's end
    // fields for where it went. A done task's file is left for the caller to delete when `done`
    // is given (its path). MoveFinished takes a finished task's file out of .scheduled.
    void DisposeOfFinished(CTask* task, int result, std::string* line = nullptr,
                           std::unique_ptr<char[]>* done = nullptr);
    int MoveFinished(CTask* task, const std::string& from, int dir);

    // Control (control.cpp). Cancel takes m_mutex itself; the other three need it held.
    void Cancel(const std::string& request);
    bool CancelWaiting(const std::string& name, std::string& line);
    bool CancelNew(const std::string& request, const std::string& name, std::string& line);
    std::string CancelLine(CTask* task, const std::string& name);
    void StopRunningTasks();
    // A retry-now request: the task waiting in .retry under that name is due at once.
    void RetryNow(const std::string& request);
    void SignalStoppedTasks(int64_t now);
    struct StoppedGroup;
    void EndStoppedGroups(int64_t now, std::vector<StoppedGroup>& ended);
    void MarkHoldTaken(bool held);
    bool TaskFileOwner(const std::string& name, uid_t& owner) const;

    // Requests of producers and operators (requests.cpp), main thread only. TakeRequeue and TakeDelete
    // return why they refused, empty when done; TakeCancel false when it must be tried again.
    void TakeRequest(const ProducerRequest& request);
    bool MayActOnAnyTask(uid_t requester, const struct stat& queue) const;
    bool TakeCancel(const std::string& task, uid_t requester, bool any, std::string& why);
    std::string TakeRequeue(int rootFd, const std::string& task, bool reset, uid_t requester, bool any);
    std::string TakeDelete(int rootFd, const std::string& task, uid_t requester, bool any);

    // Stranded moves and the attempt record; the caller holds m_mutex.
    // `detail` is the last attempt's, for the failure hook when the file went to .failed.
    bool Settle(CTask* task, const std::string& from, int dir, int error, bool firstTry, const std::string& detail);
    void RetryStrandedMoves();
    // The file of `task` has gone into .failed under its parser's name: the failure hook is told.
    void TellFailed(CTask* task, const std::string& detail);
    // Hands one failed task to the hook; a call the hook drops is written to the journal.
    void NotifyFailureHook(const std::string& file, const std::string& detail);
    void CompactAttemptRecord(bool force);   // takes m_mutex itself

    std::set<CTask*, Comparator<CTask>> m_pendingTasks;
    std::set<CTask*, RetryComparator> m_retryTasks;
    CTask** m_pRunningTasks;
    JavaCall** m_pJavaCalls;
    char* m_strPath;
    int m_nPathLen;
    char* m_strJavaServer;
    int m_nJavaPort;
    std::mutex m_mutex;
    int m_nSlots;
    int m_nMaxLowPriority;
    int m_nPriorityThreshold;
    std::atomic<int> m_nRunning;
    // The queue directory's owner (high half) and group, noted at every scan; all ones: none yet.
    std::atomic<uint64_t> m_nQueueOwner{~uint64_t{0}};
    // Whether its subdirectories may be swapped (SubdirectoriesSwappable), noted with its owner;
    // -1: not looked at yet.
    std::atomic<int> m_nSwappable{-1};
    // Per DirType: whether files may be moved into and out of it (see CheckSubdirectories).
    bool m_bRealSubdir[4] = {true, true, true, true};
    QueueDirs m_dirs;   // the subdirectories opened; files move through them
    OnceReporter m_reporter;   // conditions the scans meet; main thread only
    std::unique_ptr<Journal> m_pOutcomeJournal;
    std::vector<StrandedMove> m_stranded;   // under m_mutex
    std::shared_ptr<FailureHook> m_pFailureHook;
    std::string m_strQueueName;
    bool m_bBuilding = true;   // until the constructor has loaded the queue's files
    std::vector<std::pair<std::string, std::string>> m_untoldFailures;   // name and detail, while building
    AttemptRecord m_attempts;
    std::atomic<bool> m_bAttemptRecordFailing{false};   // told once until an append succeeds again
    int m_nLockFd = -1;
    int m_nDirectoryLockFd = -1;
    StateDir m_stateDir;   // Q/.korvend: the lock, the attempt record, holds and cancel requests
    bool m_bStateUsable = true;   // the state directory is the one opened (main thread)
    std::atomic<bool> m_bHeld{false};   // while set no task of the queue starts
    int m_nTimeLimit = 0;               // seconds a task may run; 0 none
    int m_nMaxAttempts = 0;             // SetMaxAttempts
    bool m_bTimeLimitRetry = false;     // a task stopped at its limit is retried, not failed
    // The process group of a stopped shell task: SIGKILL at `killAtMs` to what is left of it;
    // once it is gone, `note` (why it was stopped) ends the task's output file `output` (empty:
    // none kept), which belongs to `owner` or the daemon.
    struct StoppedGroup {
        pid_t group = 0;
        std::string cgroup;   // empty: none
        int64_t killAtMs = 0;
        bool killed = false;
        std::string note;
        std::string output;
        uid_t owner = 0;
    };
    std::vector<StoppedGroup> m_groupKills;   // under m_mutex
    const uid_t m_daemonUser = geteuid();
    const pid_t m_pid = getpid();   // the daemon never forks itself; its journal lines carry it
    // While a scan moves its files, workers without a next task wait for them rather than end
    // (each file would otherwise start a thread of its own). All under m_mutex.
    bool m_bMoving = false;
    int m_nAwaiting = 0;                   // workers in AwaitMovedTask
    std::vector<CTask*> m_handedOver;      // tasks handed to them, not yet taken
    std::condition_variable m_moved;
};

// Task attempts that a death of the daemon interrupted, in a row, after which a task is failed
// for good instead of being run again.
constexpr int kMaxInterruptedAttempts = 3;

