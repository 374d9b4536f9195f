// korvend.h - process-wide state of the daemon and its entry points.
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
