// runningattempts.cpp - the running attempts of a queue, from the end of its outcome journal.
#include "runningattempts.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "ctlutil.h"
#include "journaltotals.h"

// Signal 0 only checks that the process exists; EPERM means it exists but belongs to another user,
// so it still counts as alive. Zero or negative pids are refused because kill would address
// process groups.
bool ProcessAlive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

RunningAttempt AttemptOfStart(const JournalRecord& start) {
    RunningAttempt attempt;
    attempt.file = start.Get("file");
    attempt.kind = start.Get("kind");
    attempt.slot = start.Get("slot", "?");
    attempt.retry = start.Get("retry", "?");
    // A missing or malformed pid reads as 0, which ProcessAlive treats as not running.
    attempt.pid = atol(start.Get("pid").c_str());
    attempt.startedMs = start.timeMs;
    attempt.output = start.Get("out");
    return attempt;
}

std::vector<RunningAttempt> AttemptsRunningNow(const std::string& path, std::string& error) {
    std::vector<RunningAttempt> running;
    if (path.empty()) return running;
    JournalTotals totals;
    ReadJournalTotals(path, totals, error);
    const long expected = totals.Running();
    UnendedStarts unended;
    long found = 0;
    JournalBackward journal(path);
    // The running count from the totals bounds the backward read, so a long journal is not read to
    // its beginning once that many unended starts are found.
    for (JournalRecord r; found < expected && journal.Next(r);) {
        if (!unended.Take(r)) continue;
        // A taken start counts towards the bound even when its daemon is dead.
        ++found;
        RunningAttempt attempt = AttemptOfStart(r);
        if (ProcessAlive(attempt.pid)) running.push_back(std::move(attempt));
    }
    // A read error met going backward replaces any error from reading the totals.
    if (!journal.Error().empty()) error = journal.Error();
    return running;
}

const RunningAttempt* RunningAs(const std::vector<RunningAttempt>& running, const std::string& file) {
    for (const RunningAttempt& attempt : running)
        if (attempt.file == file) return &attempt;
    return nullptr;
}

std::string RunningText(const RunningAttempt& attempt, int64_t nowMs) {
    // A clock behind the start clamps to 0; for example, nowMs 1000 and startedMs 1500 give "0s",
    // not a negative time.
    const int64_t ms = nowMs > attempt.startedMs ? nowMs - attempt.startedMs : 0;
    return "slot " + attempt.slot + ", " + Duration(ms / 1000);
}
