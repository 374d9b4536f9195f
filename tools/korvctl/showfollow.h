// showfollow.h - korvctl show --follow: a task's output as it is written.
#pragma once

#include <string>
#include <vector>

#include "attemptfollow.h"
#include "context.h"
#include "runningattempts.h"
#include "taskhandle.h"

// Waits until the task runs (when it still waits in the queue root or .scheduled), then prints its
// output file from the start of the attempt as it grows, and, on standard error, the attempt's
// result once the journal has its end (0). A task waiting in .retry, failed or finished gets its
// last attempt's output and result. 1 when the task cannot be followed (not found, no journal,
// several tasks meant); 130 after Ctrl-C.
int FollowTask(const Context& ctx, const QueueConfig& queue, const TaskHandle& handle);

// The pieces of following that korvweb's live output uses too.
// The running attempt of the task among `running`, by the closest match of the handle; null when
// it does not run.
const RunningAttempt* AttemptOf(const std::vector<RunningAttempt>& running, const TaskHandle& handle);
// Where the attempt's output is kept; empty when nowhere known.
std::string OutputOf(const RunningAttempt& attempt);
// The output file of the task's last finished attempt, from the journal's end; empty when none is known.
std::string LastOutput(const std::string& journalPath, const TaskHandle& handle);
