// commands.h - the commands of korvctl, one function each, called by main once the command line
// has been scanned by the rules of the command's entry in main's table. Each returns the exit code.
//
// status.cpp       status, metrics: figures of every configured queue
// list.cpp         list: the tasks of one queue
// repair.cpp       requeue, purge, delete: the only commands that change a queue
// showhistory.cpp  show, history: one task, and the outcome journal
// control.cpp      hold, release, cancel, retry-now: requests to the daemon in the queue's files
// wait.cpp         wait: until tasks are finished for good
// topframe.cpp     top: one frame as text or JSON (topscreen.cpp draws it on the full screen)
// check.cpp        check: the problems of korvend.rc
#pragma once

#include "args.h"
#include "context.h"

int Status(Context& ctx, const ScannedArgs& args);
int Metrics(Context& ctx, const ScannedArgs& args);
int List(Context& ctx, const ScannedArgs& args);
int Requeue(Context& ctx, const ScannedArgs& args);
int Purge(Context& ctx, const ScannedArgs& args);
int Delete(Context& ctx, const ScannedArgs& args);
int Show(Context& ctx, const ScannedArgs& args);
int History(Context& ctx, const ScannedArgs& args);
int Top(Context& ctx, const ScannedArgs& args);
int Check(Context& ctx, const ScannedArgs& args);
int Hold(Context& ctx, const ScannedArgs& args);
int Release(Context& ctx, const ScannedArgs& args);
int Cancel(Context& ctx, const ScannedArgs& args);
int RetryNow(Context& ctx, const ScannedArgs& args);
int Wait(Context& ctx, const ScannedArgs& args);

// The value check of history --last: a positive number.
bool PositiveCount(const std::string& text);
// The value check of wait --timeout: seconds, 0 or more, a fraction allowed.
bool WaitSeconds(const std::string& text);
