// control.h - an operator's hold on a queue, cancel requests, and time limits of running tasks.
//
// Both requests are files in the daemon's own directory of the queue (controlfiles.h), so they
// outlive the daemon and every korvctl sees them: Q/.korvend/held holds the queue (no task of it
// starts), and Q/.korvend/cancel/<task file name> asks for a task to be cancelled wherever it is.
// Only root, the daemon's user and the operator group can write there; a producer's cancel of
// their own task comes through Q/.korvend/requests. The main thread looks at them every second (CScheduler::ApplyControls,
// defined in control.cpp); a cancelled running shell task's process group gets SIGTERM at once
// and SIGKILL after the grace period.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "controlfiles.h"

class CTask;

// Why the queue stops a running attempt.
enum StopReason { kStopNone = 0, kStopCancel = 1, kStopTimeout = 2 };

// A finished attempt's result once the queue's stop is taken into account: a cancelled task fails
// for good, and so does a shell task stopped at its time limit, unless `retryAtLimit`
// (TASK_TIME_LIMIT_RETRY) counts it as a command that failed (its queue's retry rules apply).
// Notes the journal's detail ("cancelled", "timeout") and clears the task's stop for a later
// attempt. Called by the worker with the queue's mutex held.
int ResultAfterStop(CTask* task, int result, bool retryAtLimit);

// The line a stopped shell task's output file ends with, saying why korvend stopped it:
// "korvend: stopped: time limit of 5 s" or "korvend: stopped: cancelled by alice".
std::string StopNote(int stop, int timeLimitSec, const std::string& cancelledBy);

// Who asked for the cancel request `name` of `queue`: the request file's owner, or for a request
// the daemon made from a producer's, the producer it names. A user name where one is known, else
// "uid <n>"; empty when the request is gone.
std::string CancelRequester(const std::string& queue, const std::string& name, uid_t daemonUser);

// Appends `line` to the shell task's output file `path` when it is a regular file of one link
// owned by `owner` or by the daemon (never created, never followed through a link).
void AppendToOutput(const std::string& path, const std::string& line, uid_t owner);
