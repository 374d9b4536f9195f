// queuetree.h - what a queue directory holds, read from the files alone.
//
// A queue is the directory Q with Q/.scheduled, Q/.retry and Q/.failed. Names are read with the
// daemon's own FileParser, so a name counts as a task here exactly when korvend would take it.
// Reading never changes the tree; the repairs (requeue, purge, delete) live in repair.cpp and work
// through directory descriptors, so a task name can never reach outside the queue.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fileparser.h"

enum class TaskState { New, Rejected, Scheduled, Retry, Failed };
constexpr int kTaskStates = 5;

// "new", "rejected", "scheduled", "retry", "failed".
const char* StateName(TaskState state);

struct TaskEntry {
    TaskState state = TaskState::New;
    std::string file;          // the entry's name in its directory
    std::string reason;        // why korvend never takes it (Rejected only)
    int priority = 0;
    int retry = 0;
    time_t stamp = 0;          // submission time, or due time for .retry and returned retries
    bool hasName = false;
    std::string name;          // the free name part
    TaskType type = TASK_SH;
    time_t modified = 0;       // the file's modification time (retry, failed and rejected entries; 0 for
                               // new and scheduled ones, whose times are their names')
};

struct QueueScan {
    bool present = false;      // the queue directory could be read
    std::string error;         // why not
    std::vector<TaskEntry> tasks;
};

// Reads Q and its three subdirectories. Entries beginning with a dot are not looked at (korvend
// skips them too); in the subdirectories, entries that are not tasks are left out; in Q they are
// reported as Rejected. A missing subdirectory counts as empty (korvend creates it at start).
QueueScan ScanQueue(const std::string& directory);
// The same with only the entries in `states`; a directory none of them lives in is not read (a
// page of failed tasks does not read a root of 100,000 waiting ones).
QueueScan ScanQueue(const std::string& directory, const std::set<TaskState>& states);

// The entries of a queue kept small, for listing a queue of any size: 32 bytes per task and its
// file name in a block of names, against a TaskEntry's three strings. Entries are made in full
// (Entry) only for what is shown.
class TaskList {
public:
    struct Task {
        const char* file;   // in the list's blocks, ends in a NUL
        time_t stamp;
        int priority;
        int retry;
        uint8_t state;      // TaskState
        uint8_t type;       // TaskType
        uint8_t nameAt;     // the free name within `file`, when hasName
        uint8_t nameLength;
        bool hasName;
        bool regular;       // a Rejected entry's reason: a name not accepted, else not a regular file
        bool running;       // left for the lister to mark

        TaskState State() const { return static_cast<TaskState>(state); }
    };

    TaskList() = default;
    TaskList(TaskList&&) = default;
    TaskList& operator=(TaskList&&) = default;

    // Keeps an entry; `fields` as ReadTaskName left them for a task (not looked at for Rejected).
    void Add(TaskState state, std::string_view file, bool regular, const TaskNameFields& fields);
    // The entry as ScanQueue makes it, without the modification time (0).
    static TaskEntry Entry(const Task& task);

    std::deque<Task> tasks;   // a deque grows without copying what it holds

private:
    const char* KeepName(std::string_view file);

    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t used_ = 0;   // in the last block
};

struct QueueList {
    bool present = false;      // the queue directory could be read
    std::string error;         // why not
    TaskList list;
};

// The entries ScanQueue(directory, states) would list that `keep` takes (every one without it),
// as a TaskList.
QueueList ListQueue(const std::string& directory, const std::set<TaskState>& states,
                    const std::function<bool(const char* file)>& keep = nullptr);

// Every entry ScanQueue would list, as its state and name, to `visit`, without keeping any: for
// questions about a few tasks of a queue of any size.
void VisitQueue(const std::string& directory, const std::function<void(TaskState, const char*)>& visit);

// The text of a task name that must not be used: empty, "." or "..", a leading dot, or a "/".
// Empty when the name stays inside its directory and is one korvend would look at.
std::string CheckPlainName(const std::string& name);

// Figures of one state, for status and metrics.
struct StateFigures {
    long count = 0;
    bool any = false;
    time_t oldest = 0;   // smallest time stamp (Rejected: smallest modification time)
};
void SummariseScan(const QueueScan& scan, StateFigures figures[kTaskStates]);

// One state of a queue counted without an entry per task: how many, and the smallest time stamp
// of their names (submission, or due time in .retry) and of their files' modification times (taken
// for retry, failed and rejected entries only; the others are not looked at).
struct StateCount {
    long count = 0;
    bool any = false;
    time_t oldestStamp = 0;
    time_t oldestModified = 0;
};

struct RejectedName {
    std::string file;
    std::string reason;
};

struct QueueCounts {
    bool present = false;              // the queue directory could be read
    std::string error;                 // why not
    StateCount states[kTaskStates];    // by TaskState
    std::vector<RejectedName> rejected;   // what the root holds that korvend never takes, as listed
};

// Counts Q and its three subdirectories by the rules of ScanQueue, but keeps nothing per task:
// each directory is read with getdents64 in one large buffer, names are read in place, and the
// file system is asked about an entry only for the times of retry, failed and rejected entries
// (or when it does not tell an entry's type). What it costs grows with the entries, what it
// keeps does not.
QueueCounts CountQueueStates(const std::string& directory);

// The figures of SummariseScan from counts: the oldest time stamp of each state, the oldest
// modification time of rejected entries.
void SummariseCounts(const QueueCounts& counts, StateFigures figures[kTaskStates]);
