// handleargs.h - the task handles on the command line of a command that changes files (cancel,
// requeue, delete): the file names they stand for, and the consent a handle that stands for
// several tasks needs.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "queuetree.h"
#include "taskhandle.h"

// Reads every handle; each one that cannot name a task file is told on standard error (false).
bool ParseHandles(const std::vector<std::string>& texts, std::vector<TaskHandle>& handles);

struct ResolvedHandles {
    std::vector<std::string> names;    // distinct task file names, in the order of the handles
    std::vector<std::string> plural;   // "J17 means 3 tasks": handles that stand for more than one
    bool ok = true;                    // false: a job identifier with no task (told on standard error)
};

// The file names the handles stand for among the entries of `scan` in `states`. A file name that
// stands for none stays as written, so that the command tells why it cannot act on it.
ResolvedHandles ResolveHandles(const QueueScan& scan, const std::vector<TaskHandle>& handles,
                               const std::set<TaskState>& states, const std::string& directory);

// Whether a command may go on when handles stand for several tasks: yes with --yes; without a
// terminal to ask on, no, told in one line ("<verb>": what would be done), and `code` is
// kExitUsage. With a terminal the command asks (`mustAsk` tells a command that
// does not ask otherwise that it must).
bool SeveralAllowed(const ResolvedHandles& resolved, bool yes, const std::string& verb, int& code, bool& mustAsk);
