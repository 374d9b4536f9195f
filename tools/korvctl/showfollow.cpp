// showfollow.cpp - korvctl show --follow: the output of a task's attempt as the reference wrapper
// writes it (KORVEND_TASK_OUTPUT/<file>.out, named by the attempt's journal lines), then the
// attempt's result.
//
// Only reads. The attempt followed is the one that runs, or else the next one of a task that
// waits in the queue root or .scheduled; a task waiting in .retry, failed or finished shows its
// last attempt, so that a follow never waits for a retry's due time. The journal is followed from
// before the queue is looked at (taskwait.h), so an attempt that begins and ends between two
// looks is not missed. Output goes out as written when standard output is not a terminal; on a
// terminal control bytes other than line feed and tab are shown escaped.
#include <signal.h>

#include <csignal>
#include <iostream>

#include "ctlutil.h"
#include "journalreader.h"
#include "queuejournal.h"
#include "showfollow.h"
#include "taskwait.h"

int FollowTask(const Context& ctx, const QueueConfig& queue, const TaskHandle& handle) {
    std::string note;
    const std::string journalPath = QueueJournalFile(ctx, queue, note);
    if (journalPath.empty()) return Fail("cannot follow a task: " + note);
    WaitRequest request = InterruptibleWait(queue.directory, journalPath, {handle});
    request.follow = true;
    request.oneAttempt = true;
    request.quiet = true;
    std::string problem;
    const int code = WaitForTasks(request, problem);
    if (code == kWaitCannot) return Fail(problem);
    return code == kWaitInterrupted ? kWaitInterrupted : kExitOk;
}

const RunningAttempt* AttemptOf(const std::vector<RunningAttempt>& running, const TaskHandle& handle) {
    const RunningAttempt* best = nullptr;
    HandleMatch bestMatch = HandleMatch::None;
    for (const RunningAttempt& attempt : running) {
        HandleMatch match = MatchHandle(handle, attempt.file);
        if (match > bestMatch) {
            best = &attempt;
            bestMatch = match;
        }
    }
    return best;
}

std::string OutputOf(const RunningAttempt& attempt) { return AttemptOutputPath(attempt.output, attempt.kind, attempt.file); }

std::string LastOutput(const std::string& journalPath, const TaskHandle& handle) {
    JournalBackward journal(journalPath);
    for (JournalRecord r; journal.Next(r);)
        if (r.event == "end" && MatchHandle(handle, r.Get("file")) != HandleMatch::None) return r.Get("out");
    return "";
}
