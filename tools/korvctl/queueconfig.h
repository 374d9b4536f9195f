// queueconfig.h - the queues of a korvend configuration file, as korvctl looks at them.
//
// Only reads, through the daemon's own configuration reader: nothing here creates a directory or
// touches a task file, so the operator tools can look at a configuration whether or not the
// daemon runs.
#pragma once

#include <string>
#include <vector>

struct QueueConfig {
    std::string name;        // the text between "QUEUE_" and "="
    std::string directory;   // as configured (ParseQueueLine) or resolved (ReadQueueConfig)
    int slots = 0;
    int maxLowPriority = 0;
};

// One line of the file, read by the daemon's own line parser; false when korvend would not
// build a queue from it.
bool ParseQueueLine(const std::string& line, QueueConfig& queue);

// Reads every queue line of the file at `path` (the first 256). Relative directories are joined
// to `home` with "/". False, with `error` set, when the file cannot be read in full or is empty,
// or when a relative directory meets an empty `home`; a file without queue lines is not an error here.
bool ReadQueueConfig(const std::string& path, const std::string& home, std::vector<QueueConfig>& queues,
                     std::string& error);

// The outcome journal's directory of the file at `path` (JOURNAL_DIR, the last such line; relative
// to `home`), or empty when the file names none or cannot be read.
std::string ReadJournalDir(const std::string& path, const std::string& home);
