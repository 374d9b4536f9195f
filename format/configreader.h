// configreader.h - korvend.rc read into values, without acting on any of them.
//
// Reading creates no directory, sets no global and writes no message: korvend applies what was
// read (building queues, setting its globals, saying what it refused), and korvctl looks at the
// same file with the same rules without disturbing anything. Lines are matched by configline;
// what korvend reads otherwise than meant is told as problems (configcheck.h), which change
// nothing of what is read.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "configcheck.h"
#include "korvplugin.h"

constexpr int kMaxQueues = 256;
constexpr int kMaxJoinedQueuePath = 2048;

// A TCP port: 1 to 65535. Anything else would be cut to 16 bits and reach another port.
inline bool IsPort(long value) { return value >= 1 && value <= 65535; }

// A queue line, numbered by its place among the queue lines of the file (from 0).
struct ConfiguredQueue {
    int number = 0;
    std::string name;         // between "QUEUE_" and "="
    std::string configured;   // the directory as written
    std::string directory;    // absolute as written, or joined to HOME with "/"
    int slots = 0;
    int maxLowPriority = 0;
    // The joined path has kMaxJoinedQueuePath characters or more; korvend serves no such queue.
    bool pathTooLong = false;
};

// What a line that korvend tells about stands for, in file order.
struct ConfigEntry {
    enum class Kind {
        Queue,              // `queue` holds it
        DirectoryTooLong,   // a queue line whose directory is longer than 255 characters; `line` holds it
        BadJavaPort,        // JAVA_SERVER_PORT outside 1 to 65535 (not 0); `value` holds it
    };
    Kind kind = Kind::Queue;
    int lineNumber = 0;       // its place in the file, from 1
    ConfiguredQueue queue;
    std::string line;
    int value = 0;
};

namespace korven {
// KILL_GRACE_SEC when it is not given.
constexpr int kDefaultKillGraceSec = 10;
}  // namespace korven

struct ConfigValues {
    std::vector<ConfigEntry> entries;   // queue lines (the first kMaxQueues) and refused lines
    bool javaPortGiven = false;
    int javaPort = 0;                   // the last JAVA_SERVER_PORT; 0 when that one is not a port
    std::string javaServerUser;         // JAVA_SERVER_USER (the last); empty when not given
    std::string operatorGroup;          // OPERATOR_GROUP (the last); empty when not given
    int javaReplyTimeout = 0;           // the last JAVA_REPLY_TIMEOUT above 0; 0 when none (600 s)
    long long maxTaskFileSize = 0;      // the last MAX_TASK_FILE_SIZE above 0; 0 when none
    int retryGiven[5] = {0, 0, 0, 0, 0};   // the DEFAULT_ keys in RETRY_PARAM order; 0 is not given
    std::string journalDir;             // JOURNAL_DIR (the last), joined to HOME when relative
    std::string journalDirConfigured;   // the same as written
    int journalDirLine = 0;             // and its line
    int journalMaxKb = 0;               // JOURNAL_MAX_KB (the last)
    int killGraceSec = -1;              // KILL_GRACE_SEC (the last, 0 or more); -1 when not given (kDefaultKillGraceSec)
    bool endTaskChildren = false;       // END_TASK_CHILDREN="1"
    bool taskCgroups = false;           // TASK_CGROUPS (the last); only "1": shell tasks get cgroups
    bool scanOnChange = false;          // SCAN_ON_CHANGE="1" (the last)
    int taskTimeLimit = 0;              // TASK_TIME_LIMIT (the last) in seconds; 0 or less: none
    std::map<std::string, int> queueTimeLimits;   // TASK_TIME_LIMIT_<queue name>, the last of each
    // MAX_ATTEMPTS_<queue name>, the last of each that lies within 1 and the daemon's own bound
    // (AttemptLimitFromEnvironment); one outside is a problem and counts as not given.
    std::map<std::string, int> queueMaxAttempts;
    std::map<std::string, int> queueTimeLimitLines;   // and the line of each
    // TASK_TIME_LIMIT_RETRY="1": a task stopped at its time limit is retried as a failed command;
    // otherwise it is failed for good at once.
    bool timeLimitRetry = false;
    // ON_FAILURE (the last): the command's words, its first joined to HOME when relative; empty
    // when not given or blank.
    std::vector<std::string> onFailure;
    int onFailureLine = 0;
    // ON_FAILURE_TIME_LIMIT_SEC, ON_FAILURE_MAX_RUNNING, ON_FAILURE_MAX_WAITING (the last of each,
    // above 0); 0 when not given (the hook's defaults: 30 s, 4, 64).
    int onFailureTimeLimitSec = 0;
    int onFailureMaxRunning = 0;
    int onFailureMaxWaiting = 0;
    std::vector<ConfigProblem> problems;   // in line order
};

// The time limit of the queue named `queue`: its own TASK_TIME_LIMIT_<queue> when given, else
// TASK_TIME_LIMIT; 0 for none.
int TimeLimitOf(const ConfigValues& values, const std::string& queue);

// The attempts a task of the queue named `queue` may make: its MAX_ATTEMPTS_<queue> when given,
// else `limit` (the daemon's own bound); never more than `limit`.
int MaxAttemptsOf(const ConfigValues& values, const std::string& queue, int limit);

enum class ConfigRead {
    Ok,
    CannotOpen,   // missing or not to be opened; errno tells why
    NotRegular,   // not a regular file (never opened: a device or a FIFO is not touched)
    Empty,
    CannotRead,   // not read in full
};

// Reads the file at `path`. Relative directories are joined to `home` with "/", whatever `home`
// is (korvctl refuses an empty one itself). Only a regular file is read, without blocking. The
// problems of every line are gathered, and those of the directories named (looked at, never
// created); a file without a queue is one too.
ConfigRead ReadConfig(const char* path, const std::string& home, ConfigValues& values);

// The retry timing of `values` over `current`: each DEFAULT_ value that is not 0 replaces its
// field, and nMaxDelayRetryNum is derived from the result (computed wide, never dividing by 0).
RETRY_PARAM RetryParamFrom(const ConfigValues& values, RETRY_PARAM current);

// The queue lines of `values` in file order.
std::vector<ConfiguredQueue> QueuesOf(const ConfigValues& values);
