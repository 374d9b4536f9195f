// topview.cpp - collecting the figures of korvctl top.
#include "topview.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>

#include "closers.h"
#include "controlfiles.h"
#include "fileparser.h"
#include "journalreader.h"
#include "journaltotals.h"
#include "queuelock.h"
#include "queuetree.h"

const char* const kTopStateNames[4] = {"new", "scheduled", "retry", "failed"};

namespace {

// A journal's pid still names a living process (EPERM: alive, someone else's).
bool Alive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Counts the queue's files by state with CountQueueStates: one pass over each directory, no entry
// kept per file, a file's times asked for only where they are shown.
bool CountQueue(const std::string& directory, time_t now, TopQueue& top) {
    const QueueCounts counts = CountQueueStates(directory);
    if (!counts.present) {
        top.error = counts.error;
        return false;
    }
    top.present = true;
    const struct {
        TaskState state;
        bool byName;   // new and scheduled: aged since submission; retry and failed: since their file was written
    } kRows[4] = {{TaskState::New, true}, {TaskState::Scheduled, true}, {TaskState::Retry, false},
                  {TaskState::Failed, false}};
    for (int row = 0; row < 4; ++row) {
        const StateCount& count = counts.states[static_cast<int>(kRows[row].state)];
        TopStateFigures& figures = top.states[row];
        figures.count = count.count;
        figures.any = count.any;
        if (count.any) figures.oldestAge = now - (kRows[row].byName ? count.oldestStamp : count.oldestModified);
    }
    top.rejected = counts.states[static_cast<int>(TaskState::Rejected)].count;
    const StateCount& retry = counts.states[static_cast<int>(TaskState::Retry)];
    top.anyDue = retry.any;
    top.nextDue = retry.oldestStamp;   // the names carry the due times
    return true;
}

}  // namespace

TopServed ProbeServed(const std::string& directory) {
    TopServed served;
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) return served;
    korven::QueueLockState lock = korven::QueueLockHolder(directory);
    served.known = lock.known;
    served.served = lock.held;
    served.pid = lock.korvend ? lock.pid : 0;   // only a korvend is named as the queue's daemon
    return served;
}

namespace {

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

}  // namespace

const std::vector<JournalRecord>& TopJournal::Refresh(std::string& error) {
    Fd current(open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (current.fd < 0 || fstat(current.fd, &st) != 0) {
        if (errno != ENOENT) error = "cannot read " + m_path + ": " + strerror(errno);
        m_open = false;
        m_records.clear();   // no journal yet, or it is being rotated: the next frame reads it again
        return m_records;
    }
    if (!m_open || st.st_dev != m_device || st.st_ino != m_inode || st.st_size < m_offset) {
        // First frame, or the daemon rotated the file: what was read so far is now the .1.
        m_records.clear();
        Fd previous(open((m_path + ".1").c_str(), O_RDONLY | O_CLOEXEC));
        if (previous.fd >= 0) ReadJournalLines(previous.fd, 0, m_records, error, m_path + ".1");
        else if (errno != ENOENT) error = "cannot read " + m_path + ".1: " + strerror(errno);
        m_open = true;
        m_device = st.st_dev;
        m_inode = st.st_ino;
        m_offset = 0;
    }
    m_offset = ReadJournalLines(current.fd, m_offset, m_records, error, m_path);
    return m_records;
}

std::vector<JournalRecord> RecentJournalRecords(const std::string& path, int64_t nowMs, std::string& error) {
    // How many attempts run, from the journal's totals: the scan goes back until it has found them.
    JournalTotals totals;
    ReadJournalTotals(path, totals, error);
    const long expectRunning = totals.Running();
    UnendedStarts unended;
    long running = 0;
    size_t failures = 0;
    const int64_t since = nowMs - kTopMinutes * 60000;
    std::vector<JournalRecord> records;
    JournalBackward journal(path);
    for (JournalRecord r; journal.Next(r);) {
        if (unended.Take(r)) ++running;
        if (r.event == "end" && (r.Get("to") == "retry" || r.Get("to") == "failed")) ++failures;
        const bool older = r.timeMs < since;
        records.push_back(std::move(r));
        if (older && running >= expectRunning &&
            (failures >= static_cast<size_t>(kTopFailures) || journal.BytesRead() > kTopFailureSearchBytes))
            break;
    }
    if (!journal.Error().empty()) error = journal.Error();
    std::reverse(records.begin(), records.end());
    return records;
}

TopQueue CollectTopQueue(const QueueConfig& queue, const std::vector<JournalRecord>* journal,
                         const std::string& journalNote, int64_t nowMs) {
    TopQueue top;
    top.queue = queue;
    time_t now = static_cast<time_t>(nowMs / 1000);

    if (!CountQueue(queue.directory, now, top)) return top;
    top.served = ProbeServed(queue.directory);
    struct stat st;   // the daemon's user owns the queue directory it created
    top.held = stat(queue.directory.c_str(), &st) == 0 && QueueHeldByFile(queue.directory, st.st_uid);

    top.journalNote = journalNote;
    if (!journal) return top;
    top.journal = true;
    const std::vector<JournalRecord>& records = *journal;

    constexpr int64_t kMinuteMs = 60000;
    for (const JournalRecord& r : records) {
        if (r.event != "end") continue;
        std::string to = r.Get("to");
        int rate = to == "done" ? kRateDone : to == "retry" ? kRateRetry : to == "failed" ? kRateFailed : -1;
        if (rate < 0) continue;
        int64_t ago = nowMs - r.timeMs;
        if (ago >= 0 && ago < kTopMinutes * kMinuteMs) {
            ++top.rates[rate][kTopMinutes - 1 - ago / kMinuteMs];
            ++top.totals[rate];
        }
    }
    // Failures: every attempt that did not end in done, newest first.
    for (auto r = records.rbegin(); r != records.rend() && top.failures.size() < kTopFailures; ++r) {
        if (r->event != "end") continue;
        std::string to = r->Get("to");
        if (to != "retry" && to != "failed") continue;
        TopFailure f;
        f.timeMs = r->timeMs;
        f.file = r->Get("file");
        f.kind = r->Get("kind");
        f.retry = r->Get("retry");
        f.detail = r->detail;
        f.result = r->Get("result");
        f.to = to;
        if (r->Has("exit")) {
            char* end;
            std::string code = r->Get("exit");
            long value = strtol(code.c_str(), &end, 10);
            if (!code.empty() && *end == '\0' && value >= -1000000 && value <= 1000000) {
                f.hasExit = true;
                f.exitCode = static_cast<int>(value);
            }
        }
        top.failures.push_back(std::move(f));
    }
    for (const JournalRecord& r : RunningAttempts(records)) {
        TopRunning run;
        run.file = r.Get("file");
        run.kind = r.Get("kind");
        run.slot = r.Get("slot");
        run.retry = r.Get("retry");
        run.pid = atol(r.Get("pid").c_str());
        run.daemonAlive = Alive(run.pid);
        run.startedMs = r.timeMs;
        run.runningMs = nowMs > r.timeMs ? nowMs - r.timeMs : 0;
        top.running.push_back(std::move(run));
    }
    return top;
}
