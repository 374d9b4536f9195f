// journaltotals.h - the running totals of an outcome journal: attempts by where the task file went,
// attempt durations, and the attempts running, counted from the first line the journal ever held.
//
// The journal carries its own totals, so that they survive a rotation and a restart and a reader
// never counts a line twice: now and then the daemon writes a totals line,
//   <time> totals queue=<dir> pid=<n> running=<n> done=<n> retry=<n> failed=<n> cancelled=<n>
//        ms_sum=<n> ms_buckets=<n>,<n>,... hooks_dropped=<n>
// holding everything counted up to that line (ms_buckets: attempts per duration bucket of
// kDurationBoundsMs, the last one for longer attempts; hooks_dropped: ON_FAILURE calls dropped,
// one per hookdropped line). One stands first in a new file after a
// rotation, one follows at most kTotalsEveryBytes of other lines, and one is written when the
// daemon opens a journal that holds something. The totals at any point are those of the last
// totals line before it plus the start and end lines after it: a reader looks at the end of the
// file only, whatever its size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Where an attempt's file went, as the end line's to= says; a cancelled attempt (to=failed with
// the detail "cancelled") counts as cancelled, not as failed.
enum JournalOutcome { kOutcomeDone, kOutcomeRetry, kOutcomeFailed, kOutcomeCancelled, kOutcomes };
extern const char* const kOutcomeNames[kOutcomes];   // "done", "retry", "failed", "cancelled"

// Upper bounds of the duration buckets, in milliseconds.
constexpr int64_t kDurationBoundsMs[] = {100, 500, 1000, 5000, 10000, 30000, 60000, 300000, 1800000, 3600000};
constexpr int kDurationBuckets = sizeof kDurationBoundsMs / sizeof kDurationBoundsMs[0] + 1;

// A totals line follows at most this many bytes of other lines.
constexpr off_t kTotalsEveryBytes = 64 * 1024;

struct JournalTotals {
    long long outcomes[kOutcomes] = {};
    long long buckets[kDurationBuckets] = {};   // attempts per bucket (not cumulative)
    long long msSum = 0;
    long running = 0;         // attempts started and not ended (below 0 in a file counted alone: Running)
    long long hooksDropped = 0;   // ON_FAILURE calls dropped because too many waited

    // Whether nothing at all was counted: no outcome, nothing running, no hook dropped.
    bool Empty() const;
    long long Attempts() const;   // the sum of the outcomes
    long Running() const;         // running, never below 0
    // Adds what was counted in a later stretch of lines that holds no totals line.
    void Add(const JournalTotals& later);
    // Takes one journal line into account: a totals line replaces everything, an end line counts
    // its outcome and duration, a start line counts as running, a hookdropped line as a dropped
    // hook. Other lines change nothing.
    void Apply(const std::string& line);
};

// The fields of a totals line after its time stamp, "totals queue=... ms_buckets=...".
std::string TotalsLineBody(const JournalTotals& totals, const std::string& queueDirectory, long pid);

// The totals of the journal at `path` as far as it is written: from the last totals line of the
// file (read backwards from its end) and the lines after it; a file without one is counted whole,
// on top of its predecessor <path>.1 counted the same way. A missing file counts nothing. False,
// with `error` set, when a file exists but cannot be read. `sawTotals` (may be null) tells whether a
// totals line of `path` itself was found.
bool ReadJournalTotals(const std::string& path, JournalTotals& totals, std::string& error, bool* sawTotals = nullptr);

// The totals with which the file at `path` begins: its first line when that is a totals line,
// else all zero. False when the file exists but cannot be read; a missing file begins at zero.
bool ReadFirstTotals(const std::string& path, JournalTotals& totals, bool& exists);
