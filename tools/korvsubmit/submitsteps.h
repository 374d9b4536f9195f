// submitsteps.h - the steps of a submission that korvsubmit can look at itself, so that a failure
// is told with its path (or IPC key) and the system's reason instead of "see the system log".
//
// parvex writes the task file under $TMP, moves it into $VAR/taskqueue with one rename, and draws
// the task identifier from the segment SHARED_KORVEND_TASKID under the semaphore
// SEMAPHORE_KORVEND_TASKID. Looking changes nothing: no directory is created, no IPC object made
// or operated on.
#pragma once

#include <ctime>
#include <string>

// What stops a task file from being written into `tmp` and moved into `var`/taskqueue; empty
// when nothing can be seen to.
std::string DirectoryStepProblem(const std::string& var, const std::string& tmp);

// What stops a task identifier from being drawn with the two keys as the environment gives them
// (texts): a key that is not a nonzero decimal, an object this process may not use (with its
// owner and mode), a counter too small. Empty when nothing can be seen to; a missing object is
// none, since parvex creates it.
std::string IpcStepProblem(const char* semaphoreKey, const char* counterKey);

// The semaphore or counter of a foreign owner (ipcowner.h), named with the way out; empty when
// both belong to root or the daemon's account, or are absent.
std::string IpcForeignOwner(const char* semaphoreKey, const char* counterKey);

// After parvex found no task identifier: why, as far as can be seen (a taken semaphore, its last
// user); empty when nothing can be seen.
std::string IpcAfterwards(const char* semaphoreKey);

// After parvex returned 1 with the steps above clear: the name of a file it left in `tmp` for the
// job and step, written at `since` or later (its move into the queue failed); empty when none.
std::string LeftInTmp(const std::string& tmp, const std::string& jobId, const std::string& step, time_t since);
