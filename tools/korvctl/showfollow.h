// showfollow.h - korvctl show --follow: a task's output as it is written.
#pragma once

#include "context.h"
#include "taskhandle.h"

// Waits until the task runs (when it still waits in the queue root or .scheduled), then prints its
// output file from the start of the attempt as it grows, and, on standard error, the attempt's
// result once the journal has its end (0). A task waiting in .retry, failed or finished gets its
// last attempt's output and result. 1 when the task cannot be followed (not found, no journal,
// several tasks meant); 130 after Ctrl-C.
int FollowTask(const Context& ctx, const QueueConfig& queue, const TaskHandle& handle);
