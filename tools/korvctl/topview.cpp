// topview.cpp - collecting the figures of korvctl top.
#include "topview.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "journalreader.h"
#include "queuetree.h"

const char* const kTopStateNames[4] = {"new", "scheduled", "retry", "failed"};

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// A journal's pid still names a living process (EPERM: alive, someone else's).
bool Alive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

void Note(TopStateFigures& f, int64_t age) {
    if (!f.any || age > f.oldestAge) f.oldestAge = age;
    f.any = true;
    ++f.count;
}

}  // namespace

TopServed ProbeServed(const std::string& directory) {
    TopServed served;
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) return served;
    std::unique_ptr<FILE, FileCloser> locks(fopen("/proc/locks", "re"));
    if (!locks) return served;
    served.known = true;
    char line[512];
    while (fgets(line, sizeof line, locks.get())) {
        if (strstr(line, "->")) continue;   // a process waiting for the lock, not its holder
        char kind[16];
        long pid = 0;
        unsigned majorNo = 0, minorNo = 0;
        unsigned long long inode = 0;
        if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &majorNo, &minorNo, &inode) != 5) continue;
        if (strcmp(kind, "FLOCK") != 0 || inode != static_cast<unsigned long long>(st.st_ino) ||
            majorNo != major(st.st_dev) || minorNo != minor(st.st_dev))
            continue;
        served.served = true;
        served.pid = pid > 0 ? pid : 0;
        break;
    }
    return served;
}

TopQueue CollectTopQueue(const QueueConfig& queue, const std::string& journalPath, const std::string& journalNote,
                         int64_t nowMs) {
    TopQueue top;
    top.queue = queue;
    time_t now = static_cast<time_t>(nowMs / 1000);

    QueueScan scan = ScanQueue(queue.directory);
    top.present = scan.present;
    top.error = scan.error;
    if (scan.present) top.served = ProbeServed(queue.directory);
    for (const TaskEntry& task : scan.tasks) {
        switch (task.state) {
            case TaskState::New: Note(top.states[0], now - task.stamp); break;
            case TaskState::Scheduled: Note(top.states[1], now - task.stamp); break;
            case TaskState::Retry:
                // The name carries the due time; the file keeps the time it was written.
                Note(top.states[2], now - task.modified);
                if (!top.anyDue || task.stamp < top.nextDue) top.nextDue = task.stamp;
                top.anyDue = true;
                break;
            case TaskState::Failed: Note(top.states[3], now - task.modified); break;   // stamped when it failed
            case TaskState::Rejected: ++top.rejected; break;
        }
    }
    scan.tasks.clear();

    top.journalNote = journalNote;
    if (journalPath.empty()) return top;
    top.journal = true;
    std::string error;
    std::vector<JournalRecord> records = ReadJournal(journalPath, error);
    if (!error.empty()) top.journalNote = error;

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
