// korvend.h - process-wide state of the daemon and its entry points.
//
// Where each step of a task's way lives:
//   format/          what the daemon shares with the tools: task-file names (fileparser,
//                    taskname.h), korvend.rc (configline, configreader, configcheck), the
//                    operator's control files (controlfiles), the outcome journal (journal,
//                    journaltotals) and the rule of the daemon's own state (owntrust.h)
//   daemon/          korvend.cpp: start-up, the queues built from korvend.rc, signals, the main
//                    loop (scanwake) and the stop; mythread: the worker threads; operlog: the
//                    operator log; sdnotify: the service manager; culprit: the fault records
//   daemon/queue/    scheduler: a queue's sets and run slots (scheduler.h lists the files that
//                    define it); queuedirs, queuefiles, statedir, queuelockfile: its directories,
//                    files, own directory and lock; queuetrust: whose files it takes; scan and
//                    queueorder: new tasks and their order; disposal: a finished task's file;
//                    attemptrecord: the attempts that were running; control and requests: holds,
//                    cancels, time limits and requests
//   daemon/run/      task: shell, plug-in and Java tasks; taskprocess, procgroup, taskcgroup: a
//                    shell task's processes; runas: the user it runs as; taskoutput: its output
//                    files; somanager: the plug-ins loaded; failurehook: ON_FAILURE
//
// The two stop flags are written by signal handlers and read by every thread without a lock,
// so they are lock-free atomics. Everything else here is set during start-up and read after.
#pragma once

#include <atomic>

#include "configreader.h"

class CScheduler;

extern bool g_isProfile;                   // debug mode (-d); one byte, also read by the Java client
extern std::atomic<bool> g_isTerminated;   // a stop (hard or soft) has been asked for
extern std::atomic<bool> g_isSoftStopped;  // the stop asked for is a soft stop
extern int MaxFailedRetry;                 // retry number at which a retried task is given up
extern int g_nJavaPort;                    // port of the Java task server
extern int g_nJavaReplyTimeout;            // JAVA_REPLY_TIMEOUT in seconds; 0: not given (600)
extern char g_strJavaServer[];             // address of the Java task server, "127.0.0.1"
// Largest plug-in or Java task file taken (MAX_TASK_FILE_SIZE, default 1 MiB): such a file is
// one command line, and a larger one is failed for good without being read.
extern long long g_nMaxTaskFileSize;
constexpr long long kDefaultMaxTaskFileSize = 1 << 20;
// What is left in a shell task's process group when its wrapper exits runs on, as the children
// of a command run by system() do; END_TASK_CHILDREN="1" ends it: SIGTERM, and SIGKILL
// KILL_GRACE_SEC seconds later (default 10). A stopped task's group is always ended so.
extern int g_nKillGraceSec;
extern bool g_bEndTaskChildren;

static_assert(std::atomic<bool>::is_always_lock_free, "stop flags must be lock-free");

// Reads the configuration file at `path`, building one queue per QUEUE_ line into `queues`
// (at most kMaxQueues). Returns 0 (count set), 1 (cannot open) or 2 (cannot read in full).
int readConfigFile(CScheduler** queues, int* count, const char* path);

// The whole daemon: start-up, main loop and stop. Returns the process exit code.
int korvendMain(int argc, char** argv);
