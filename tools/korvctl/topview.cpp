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
#include "control.h"
#include "fileparser.h"
#include "journalreader.h"
#include "journaltotals.h"
#include "queuelock.h"

const char* const kTopStateNames[4] = {"new", "scheduled", "retry", "failed"};

namespace {

// A journal's pid still names a living process (EPERM: alive, someone else's).
bool Alive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

void Note(TopStateFigures& f, int64_t age) {
    if (!f.any || age > f.oldestAge) f.oldestAge = age;
    f.any = true;
    ++f.count;
}

// Counts the queue's files by state, with the rules of ScanQueue (dot names skipped, regular files
// only, names as korvend reads them) but without keeping an entry per file, and asking the file
// system for a file's times only where they are shown: a frame of a queue with 100,000 waiting
// files costs one readdir pass and one name parse per file.
bool CountQueue(const std::string& directory, time_t now, TopQueue& top) {
    int rootFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        top.error = errno == ENOENT ? "directory " + directory + " does not exist"
                                    : "cannot open directory " + directory + ": " + strerror(errno);
        return false;
    }
    FdCloser rootCloser{rootFd};
    top.present = true;
    const struct {
        const char* subdirectory;   // null: the queue root
        int state;                  // index into TopQueue::states
        bool needsTimes;
    } kDirectories[] = {{nullptr, 0, false}, {".scheduled", 1, false}, {".retry", 2, true}, {".failed", 3, true}};
    for (const auto& d : kDirectories) {
        int fd = d.subdirectory ? openat(rootFd, d.subdirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                : dup(rootFd);
        if (fd < 0) continue;   // korvend creates a missing subdirectory at start: empty until then
        std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
        if (!dir) {
            close(fd);
            continue;
        }
        int dirFd = dirfd(dir.get());
        while (struct dirent* entry = readdir(dir.get())) {
            if (entry->d_name[0] == '.') continue;
            struct stat st;
            bool statted = false;
            bool regular = entry->d_type == DT_REG;
            if (entry->d_type == DT_UNKNOWN || (regular && d.needsTimes)) {
                if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;   // gone meanwhile
                statted = true;
                regular = S_ISREG(st.st_mode);
            }
            FileParser parser(entry->d_name);
            if (!regular || !parser.m_bValid) {
                if (!d.subdirectory) ++top.rejected;
                continue;
            }
            switch (d.state) {
                case 0:
                case 1: Note(top.states[d.state], now - parser.m_tTime); break;
                case 2:
                    // The name carries the due time; the file keeps the time it was written.
                    Note(top.states[2], now - (statted ? st.st_mtime : now));
                    if (!top.anyDue || parser.m_tTime < top.nextDue) top.nextDue = parser.m_tTime;
                    top.anyDue = true;
                    break;
                default: Note(top.states[3], now - (statted ? st.st_mtime : now)); break;   // stamped when it failed
            }
        }
    }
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
