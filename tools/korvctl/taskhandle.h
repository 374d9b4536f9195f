// taskhandle.h - what an operator may name a task by, and the task files such a name stands for.
//
// One task wears several names: the one its producer dropped into the queue root, the one the
// daemon gives it in .scheduled (with the retry part "_N" added), and after a retry one with the
// due time as its stamp and the next retry number. A handle is any of them, or a job identifier
// as korvsubmit prints it ("J17", "node7-J17"), which stands for every task of that job: the
// producers' file names carry it as the first part of the free name,
// "<job>.S<step>.T<stamp>-<task id>.R<number>".
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "fileparser.h"
#include "queuetree.h"

struct TaskHandle {
    std::string text;          // as given
    bool job = false;          // a job identifier
    bool parsed = false;       // a file name korvend would take; the fields below hold
    int priority = 0;
    time_t stamp = 0;
    TaskType type = TASK_SH;
    bool hasName = false;
    std::string name;          // the free name part
};

// Reads a handle; false, with `problem` told, for a text that cannot name anything in a queue
// directory (empty, "." or "..", a leading dot, a "/").
bool ParseTaskHandle(const std::string& text, TaskHandle& handle, std::string& problem);

// How closely a task file's name answers to a handle. Exact: the same name, or a task of the
// job. Same: the same task at another retry number or in another spelling of its name (fields
// equal but for the retry number). Loose: the same priority, free name and type with another
// stamp, which a retry gives (only for names that have a free name).
enum class HandleMatch { None, Loose, Same, Exact };
HandleMatch MatchHandle(const TaskHandle& handle, const std::string& file);

// The entries of `scan` a handle stands for: every task of a job; for a file name, the entries
// at the closest level of MatchHandle that any entry reaches (none when none does). With
// `states`, only entries in those states are looked at.
std::vector<const TaskEntry*> FindTasks(const QueueScan& scan, const TaskHandle& handle,
                                        const std::set<TaskState>* states = nullptr);

// Whether the tasks of the queue in `directory` that FindTasks would find for the handle include
// one that waits (new, scheduled or retry); the queue is read without keeping an entry per task.
bool HandleWaits(const std::string& directory, const TaskHandle& handle);

// A text that one task keeps over its names: its priority, free name and type; for a name
// without a free name, its canonical name at retry 0 (a retry changes that one: the journal's
// "as" links the two). Empty for a name korvend would not take.
std::string TaskKey(const std::string& file);

// The distinct file names of `entries`, in their order.
std::vector<std::string> FileNames(const std::vector<const TaskEntry*>& entries);
