// showfollow.h - korvctl show --follow: a task's output as it is written.
#pragma once

#include "context.h"
#include "taskhandle.h"

// Waits until the task runs (when it still waits in the queue), then prints its output file from
// the start of the attempt as it grows, and ends once the journal has the attempt's end (0). A
// task already finished gets its last attempt's output. 1 when the task cannot be followed (not
// found, no journal, no output file kept, several tasks meant); 130 after Ctrl-C.
int FollowTask(const Context& ctx, const QueueConfig& queue, const TaskHandle& handle);
