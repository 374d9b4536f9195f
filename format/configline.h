// configline.h - the line forms of korvend.rc, shared by the daemon and the operator tools.
//
// A line is matched from its first character; what follows a match is ignored. Numbers read as
// scanf's %d would, except that a value outside int does not match.
#pragma once

#include <string>
#include <vector>

constexpr int kMaxQueueDirectoryLength = 255;

struct QueueLine {
    std::string name;        // between "QUEUE_" and "="; not used by the daemon
    std::string directory;   // as written: absolute, or relative to HOME
    int slots = 0;
    int maxLowPriority = 0;
};

enum class QueueLineMatch { NotQueue, Queue, DirectoryTooLong };

// QUEUE_<name>="<directory> <slots> <cap>. A directory longer than 255 characters is refused
// whole: cut, its tail could be read as the numbers.
QueueLineMatch ParseQueueLine(const char* line, QueueLine& queue);

// <key>="<int>; false when the line is not this key or its value does not read as an int.
bool ParseIntSetting(const char* line, const char* key, int& value);

// <key>="<path>: the path up to the closing quote or the first blank; false when the line is not
// this key or the path is empty. Relative paths are joined to HOME by the caller, as for queues.
bool ParsePathSetting(const char* line, const char* key, std::string& path);

// <key>="<text>: the text up to the closing quote or the end of the line, blanks included;
// false when the line is not this key.
bool ParseTextSetting(const char* line, const char* key, std::string& text);

// The text split at blanks, with no quoting and no expansion: the words of a QUEUE line's value
// or of a command setting.
std::vector<std::string> BlankSeparatedWords(const std::string& text);

// The key of the command run for every task failed for good.
constexpr const char* kOnFailureKey = "ON_FAILURE";
// Its limits: seconds a hook may run, hooks running at once, calls waiting (more are dropped).
constexpr const char* kOnFailureTimeLimitKey = "ON_FAILURE_TIME_LIMIT_SEC";
constexpr const char* kOnFailureMaxRunningKey = "ON_FAILURE_MAX_RUNNING";
constexpr const char* kOnFailureMaxWaitingKey = "ON_FAILURE_MAX_WAITING";

// The prefix of a queue's own cap on the attempts of a task (MAX_ATTEMPTS_<queue name>).
constexpr const char* kMaxAttemptsPrefix = "MAX_ATTEMPTS_";
// The daemon's own bound on a task's attempts, from KORVEND_DEFAULT_ALERT_TRY_NUM (base-10, a
// value that reads as 0 or does not fit an int gives 60): no queue's cap may exceed it.
int AttemptLimitFromEnvironment();
// "1": a file arriving in a queue root wakes that queue's scan at once (inotify); the scan every
// 5 seconds stays.
constexpr const char* kScanOnChangeKey = "SCAN_ON_CHANGE";
// Whether a shell task stopped at its time limit is retried as a failed command ("1") rather than
// failed for good at once. It shares the prefix of the queues' own limits, TASK_TIME_LIMIT_<queue>.
constexpr const char* kTimeLimitRetryKey = "TASK_TIME_LIMIT_RETRY";

// The key of the outcome journal's directory, and of its size cap per queue in kilobytes.
constexpr const char* kJournalDirKey = "JOURNAL_DIR";
constexpr const char* kJournalMaxKbKey = "JOURNAL_MAX_KB";
