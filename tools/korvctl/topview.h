// topview.h - the figures of korvctl top for one queue at one moment, from its directories and its
// outcome journal alone.
//
// Collecting only reads: the queue tree (counted by the rules of ScanQueue), the journal through
// journalreader.h, and whether a daemon serves the queue from /proc/locks (a running korvend holds
// an exclusive flock on each queue directory it serves). Probing with a lock of our own could make a daemon
// starting at that moment believe the queue taken, so no lock is ever tried here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "journalreader.h"
#include "queueconfig.h"

constexpr int kTopMinutes = 15;   // the attempt rates cover this many whole minutes
constexpr int kTopFailures = 5;   // failures listed per queue

struct TopServed {
    bool known = false;   // /proc/locks could be read
    bool served = false;  // a process holds an flock on the queue directory
    long pid = 0;         // that process as /proc/locks names it; 0 when not told
};

// Whether a process holds an flock on `directory` (by device and inode, however it is spelt).
TopServed ProbeServed(const std::string& directory);

struct TopStateFigures {
    long count = 0;
    bool any = false;
    int64_t oldestAge = 0;   // seconds; new, scheduled and retry: since submission; failed: since failing
};

struct TopRunning {
    std::string file, kind, slot, retry;
    long pid = 0;
    bool daemonAlive = false;   // the daemon that wrote the start still lives
    int64_t startedMs = 0;
    int64_t runningMs = 0;
};

struct TopFailure {
    int64_t timeMs = 0;
    std::string file, kind, retry, detail, result, to;   // to: retry or failed
    bool hasExit = false;
    int exitCode = 0;
};

enum TopRate { kRateDone, kRateRetry, kRateFailed, kRates };

struct TopQueue {
    QueueConfig queue;
    bool present = false;
    std::string error;                 // why the directory could not be read
    TopServed served;
    TopStateFigures states[4];         // new, scheduled, retry, failed
    long rejected = 0;                 // files in the root korvend never takes
    bool anyDue = false;
    time_t nextDue = 0;                // earliest due time in .retry
    bool journal = false;              // a journal was configured (it may still be empty)
    std::string journalNote;           // why there are no journal figures, or a read error
    long rates[kRates][kTopMinutes] = {};   // attempts ended per minute; [.][kTopMinutes-1] the last minute
    long totals[kRates] = {};
    std::vector<TopRunning> running;   // oldest start first
    std::vector<TopFailure> failures;  // newest first, at most kTopFailures
};

// The state rows of TopQueue::states, in order, and their names.
extern const char* const kTopStateNames[4];

// The journal of one queue as a live view reads it: whole at the first frame and after a rotation,
// otherwise only the lines appended since the frame before, so a frame costs what the queue did in
// a second rather than the whole journal. Only complete lines are taken; a line still being written
// is read at the next frame.
class TopJournal {
public:
    explicit TopJournal(std::string path) : m_path(std::move(path)) {}
    // Every record, oldest first, brought up to date; `error` is set when a file exists but cannot be read.
    const std::vector<JournalRecord>& Refresh(std::string& error);
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    bool m_open = false;   // m_device, m_inode and m_offset describe the file read so far
    dev_t m_device = 0;
    ino_t m_inode = 0;
    off_t m_offset = 0;    // just after the last complete line taken
    std::vector<JournalRecord> m_records;
};

// The records one frame needs, oldest first, read from the end of the journal at `path`: back past
// the last kTopMinutes minutes, to the start of every attempt still running, and to the last
// kTopFailures failures unless those lie more than kTopFailureSearchBytes back. What a single
// frame (top --once, --json) costs thus does not grow with the journal.
constexpr off_t kTopFailureSearchBytes = 4 * 1024 * 1024;
std::vector<JournalRecord> RecentJournalRecords(const std::string& path, int64_t nowMs, std::string& error);

// Everything top shows of `queue` at `nowMs` (Unix milliseconds). `journal` holds the queue's
// journal records (oldest first), or is null when the configuration keeps none; `journalNote` says
// why there are none, or why they could not all be read.
TopQueue CollectTopQueue(const QueueConfig& queue, const std::vector<JournalRecord>* journal,
                         const std::string& journalNote, int64_t nowMs);
