// culprit.h - which task took the daemon down: the record a task's thread leaves when it faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or calls exit(), so that the next start charges that
// task alone for the death.
//
// A worker arms its thread before each attempt with the task's culprit record, preformatted,
// and the path of its queue's attempt record; the handlers then need only open(2), write(2) and
// close(2). Every other queue's attempt record gets a record saying that the death's cause is
// known, so that none of their tasks is charged for it. Each worker thread has an alternate
// signal stack, so that a stack overflow in a plug-in still reaches the handler.
#pragma once

#include <csignal>
#include <string>

namespace korven {

// The daemon's exit status when a plug-in called exit() from a task's thread.
constexpr int kExitInTaskStatus = 70;

// The attempt record of each queue, named at start-up before any handler is installed.
void RegisterAttemptFile(const std::string& path);

// The calling worker runs the task `taskName` of the queue whose attempt record is `attemptFile`;
// `record` is what a fault of this thread appends there. DisarmTaskThread ends it.
void ArmTaskThread(const std::string& attemptFile, const std::string& record, const char* taskName);
void SetTaskPlugin(const char* name);   // the plug-in the armed task runs
void DisarmTaskThread();
// Takes down the alternate signal stack of this thread, if it has one. A worker calls it as its
// last act, so nothing of the fault handlers is left to undo once it has counted itself out.
void ReleaseThreadAltStack();

// True when the signal `info` describes was caused by this process itself (a fault, abort(),
// raise()), not sent by another process.
bool SelfInflicted(const siginfo_t* info);
// Appends the calling thread's culprit record, once per attempt; async-signal-safe.
void RecordCulprit();

// SIGBUS, SIGFPE, SIGILL and SIGABRT: record the culprit, then end by the signal with its default action.
void InstallFaultHandlers();
// exit() from an armed thread ends the daemon with kExitInTaskStatus and a log line naming the
// plug-in and the task, after recording the culprit. (_exit() cannot be caught.)
void GuardExitFromTasks();

}  // namespace korven
