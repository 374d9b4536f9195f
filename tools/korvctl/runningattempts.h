// runningattempts.h - the attempts a daemon runs now, as the queue's outcome journal tells them:
// a start line without its end line (same daemon pid, slot and file), written by a daemon that
// still lives. A daemon killed while tasks ran leaves starts that never end; they do not count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "journalreader.h"

struct RunningAttempt {
    std::string file;          // the task file's name in .scheduled
    std::string kind;          // "sh", "so" or "class"
    std::string slot;          // as the journal writes them
    std::string retry;
    long pid = 0;              // the daemon's
    int64_t startedMs = 0;
    std::string output;        // where a shell task's output is kept, when the start line says
};

// Whether the process `pid` lives (one of another user's counts).
bool ProcessAlive(long pid);

// The attempt a start line tells of.
RunningAttempt AttemptOfStart(const JournalRecord& start);

// The attempts running now in the journal at `path`, read from its end back until every attempt
// its totals count as running has been found (or its beginning). `error` tells a read error.
std::vector<RunningAttempt> AttemptsRunningNow(const std::string& path, std::string& error);

// The attempt of `file` among `running`; null when it is not running.
const RunningAttempt* RunningAs(const std::vector<RunningAttempt>& running, const std::string& file);

// "slot 1, 5m12s": where and for how long an attempt has run at `nowMs`.
std::string RunningText(const RunningAttempt& attempt, int64_t nowMs);
