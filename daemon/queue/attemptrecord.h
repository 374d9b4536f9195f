// attemptrecord.h - the attempt record of one queue: a durable note of every task attempt, kept
// in the file "attempts" of the daemon's own directory Q/.korvend of the queue directory Q.
//
// Before a task runs, one small append says that attempt n of the file has begun. A file that is
// still in .scheduled under that name when the daemon starts again was running when an earlier
// daemon died, n times in a row; the queue fails it for good after three such deaths instead of
// letting it take the daemon down again. A finished task whose file could not leave .scheduled
// is recorded too, so that a restart completes its move instead of running it again at its old
// retry number. (The outcome journal, journal.h, is the operators' account of the attempts; this
// record is the queue's own.)
//
// An append-only file works alike on ext4, xfs and tmpfs on every kernel, survives SIGKILL (the
// page cache outlives the process) and costs one write(2) per attempt. It lives in the daemon's
// own directory, out of the producers' reach, where no scan looks for tasks. Records are fields each ended by a NUL byte,
// since a task name may hold any other byte; the file is rewritten with only the live records at
// every start and whenever it has grown large.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "procgroup.h"

class AttemptRecord {
public:
    // What the record says of one file in .scheduled.
    struct Record {
        ino_t ino = 0;
        int attempts = 0;        // attempts begun under this name that never ended
        bool running = true;     // the last of them was running when the run that wrote it ended
        bool culprit = false;    // its thread faulted (or called exit()) and took the daemon down
        bool moving = false;     // the task ended; its file must still move (or go)
        int movingTo = 0;        // DirType of the move; DIR_SCHEDULED means removal
        std::string target;      // the file's name in that directory
    };

    AttemptRecord() = default;
    ~AttemptRecord();
    AttemptRecord(const AttemptRecord&) = delete;
    AttemptRecord& operator=(const AttemptRecord&) = delete;

    // Reads what an earlier run left in `directory` (the queue's state directory). Keeps the records
    // in memory for Find until Rewrite; false when the directory cannot hold the record. A file
    // not of root or `daemonUser`, writable by others or of another kind is moved aside unread
    // (told to the operator): the record begins anew.
    bool Load(const std::string& directory, uid_t daemonUser = geteuid());
    // The record of a file (its name in .scheduled and inode), if an earlier run left one.
    bool Find(const std::string& name, ino_t ino, Record& record) const;
    // Replaces the file with `live` (name -> record) and reopens it for appending. The caller
    // holds Mutex().
    bool Rewrite(const std::map<std::string, Record>& live);

    // One append each; false when it could not be written (nothing partial is left behind).
    // RecordAttempt's caller holds Mutex(), under which it also counts the task's attempts.
    bool RecordAttempt(const std::string& name, ino_t ino, int attempt);
    bool RecordMove(const std::string& name, ino_t ino, int dir, const std::string& target);
    bool RecordEnded(const std::string& name, ino_t ino);

    // What Load found beyond the records of names: whether the death that ended the earlier run
    // has a known cause (a culprit recorded by the fault handler), and the process groups of
    // shell tasks that were running then (their members may still run), each with its boot, its
    // leader's start time and its control group when the record has them.
    bool CauseKnown() const { return m_causeKnown; }
    const std::vector<korven::GroupMark>& LeftGroups() const { return m_leftGroups; }
    // A shell task's process group begins and ends; a group still begun at a death is in the
    // next start's LeftGroups.
    bool RecordGroup(pid_t pgid);
    bool RecordGroupEnded(pid_t pgid);
    // Starts a shell task's process through `start` so that no death of the daemon, at any
    // moment, leaves a running group unrecorded: `start` gets the descriptor for appends (-1 when
    // there is none), and its child writes its own group's record there (WriteGroupFromChild)
    // before it runs anything. The record's lock is held until `start` returns, so the child
    // writes to the file in use. `cgroup`: the task's control group (taskcgroup.h), kept for
    // rewrites; empty when it has none. Returns what `start` returned.
    pid_t StartRecordedGroup(const std::function<pid_t(int fd)>& start, const std::string& cgroup = "");
    // The child's part: appends the begun record of its own group (its pid, the boot's id, its
    // own start time and, when not null, the control group `cgroup` it has joined) to `fd`. Makes
    // only async-signal-safe calls. `bootId`: the boot's id as the parent read it (BootId()),
    // which spares the child reading it for every task; null: the child reads it.
    static void WriteGroupFromChild(int fd, const char* cgroup = nullptr, const char* bootId = nullptr);
    // The file's path (empty before Load), and the record the fault handler appends for the
    // task whose thread took the daemon down (every other queue's file gets "K" then).
    const std::string& Path() const { return m_path; }
    static std::string CulpritRecord(const std::string& name, ino_t ino);

    // Bytes appended since the last rewrite: the queue compacts the record past a limit.
    long long Size();
    // Serialises appends with a compaction that reads the tasks' attempt counts.
    std::mutex& Mutex() { return m_mutex; }

private:
    bool Append(const std::string& record);   // the caller holds m_mutex
    bool OpenOnFirstUse();                    // the caller holds m_mutex
    void Reserve();                           // the caller holds m_mutex, or is Rewrite
    // The record file opened for appends, created when absent; one not trusted is set aside first.
    int OpenForAppends();
    void SetAside(const std::string& why);   // moves the file at m_path aside, told

    std::string m_path;
    uid_t m_daemonUser = 0;
    int m_fd = -1;
    long long m_size = 0;
    long long m_reservedTo = 0;   // blocks are set aside up to here
    std::map<std::string, Record> m_loaded;   // from Load, until Rewrite
    bool m_causeKnown = false;                // from Load
    std::vector<korven::GroupMark> m_leftGroups;   // from Load
    std::vector<korven::GroupMark> m_groups;       // begun and not ended in this run (under m_mutex)
    std::mutex m_mutex;
};
