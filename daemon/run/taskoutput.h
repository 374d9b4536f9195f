// taskoutput.h - the directory and files that keep shell tasks' output (KORVEND_TASK_OUTPUT).
//
// The wrapper writes each task's output into a file of that directory; the daemon makes the file
// beforehand where the wrapper could not give it the right owner or readers, and removes old
// files that the wrapper, running as another user, cannot. Nothing is done without the setting,
// or when the directory is not the daemon's own and closed to writers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "runas.h"

// The output of tasks run as their owners. Each output file lives in
// that directory, which only the daemon may write: the owner reads their own task's output, the
// operator group (OPERATOR_GROUP) every one, other producers none.
//
// At start, by a root daemon: the directory (when there) may be passed through, not listed, by
// every user, and, with an operator group, belongs to that group, setgid, so that the files made
// there later are readable by it.
void PrepareOutputDirectory();
// Before a task of `who` runs: its output file `<taskFile>.out`, made anew, that user's, mode
// 0640, of the operator group (or the directory's group), for the wrapper to write into.
void PrepareOwnerOutput(const RunAsUser& who, const std::string& taskFile);
// Before a task runs with the daemon's rights under a service account (the daemon is not root):
// its output file `<taskFile>.out`, made anew, the daemon's, mode 0600, with an access control
// list that lets `owner` (the task file's) and the operator group read it, so that the other
// members of the daemon's group do not. Where the file system takes no such lists, nothing is
// made (the wrapper then makes the file readable by the directory's group), said once.
void PrepareSharedOutput(uid_t owner, const std::string& taskFile);
// Removes output files older than KORVEND_TASK_OUTPUT_DAYS days (default 7; 0 keeps them) whatever
// their owner, as the wrapper does for its own: a root daemon's tasks run as other users, whose
// wrapper may not remove files in the daemon's directory. Does so at most once an hour (`now`).
void PruneTaskOutputs(std::chrono::steady_clock::time_point now);
