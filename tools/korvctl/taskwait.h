// taskwait.h - following tasks through their attempts until each is finished for good: deleted
// after success, filed into .failed (failed, cancelled, or stopped at its time limit), or gone.
// korvctl wait, korvctl show --follow and korvsubmit --wait share it.
//
// Everything is learnt from the queue's outcome journal, followed by a descriptor opened before
// the queue is looked at (so no line written meanwhile is missed), and from where the task's file
// is: an attempt that ends in a retry names the file's new name in .retry ("as"), which the
// watch then follows. A file that leaves the queue without a journal line (deleted by hand, moved
// to .failed while no daemon ran) is noticed by looking for it every two seconds.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "taskhandle.h"

// Exit codes of korvctl wait and korvsubmit --wait: the worst outcome of the tasks waited for,
// in this order.
constexpr int kWaitDone = 0;
constexpr int kWaitFailed = 10;        // filed into .failed: a failed command, or out of attempts
constexpr int kWaitCancelled = 11;     // cancelled by an operator or its producer
constexpr int kWaitTimedOut = 12;      // stopped at its queue's time limit and filed into .failed
constexpr int kWaitNoSuchTask = 13;    // not in the queue and not in its journal, or gone without an outcome
constexpr int kWaitTimeout = 14;       // --timeout passed before every task was finished
constexpr int kWaitInterrupted = 130;  // Ctrl-C
constexpr int kWaitCannot = -1;        // the tasks cannot be followed: `problem` says why

struct WaitRequest {
    std::string queueDirectory;
    std::string journalPath;
    std::vector<TaskHandle> handles;
    double timeoutSeconds = -1;   // below 0: none
    bool follow = false;          // each attempt's output as it is written, and its result (one task only)
    bool oneAttempt = false;      // end with the attempt that runs, or runs next, or ran last (show --follow)
    bool quiet = false;           // no line per task at the end
    const volatile sig_atomic_t* interrupted = nullptr;   // set by a signal handler: end with 130
    std::string tool = "korvctl";                          // names the notes on standard error
};

// A request for `handles` of the queue in `queueDirectory`, whose journal is `journalPath`, that
// Ctrl-C ends: SIGINT is caught from here on and sets the flag the request watches.
WaitRequest InterruptibleWait(const std::string& queueDirectory, const std::string& journalPath,
                              std::vector<TaskHandle> handles);

// Waits as asked; the exit code above. A line per task on standard output tells its outcome
// ("<file>: done (exit=0, attempt 1)"), unless quiet; with follow, the output on standard output
// and each attempt's result on standard error.
int WaitForTasks(const WaitRequest& request, std::string& problem);
