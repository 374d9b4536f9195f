// status.cpp - korvctl status and metrics: the figures of every configured queue, for a person
// and for a Prometheus collector.
//
// Both only read. metrics reports a queue it cannot read through its korvend_queue_up gauge and
// still exits 0.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>

#include "commands.h"
#include "ctlutil.h"
#include "journalreader.h"
#include "queuelock.h"
#include "queuetree.h"

int Status(Context& ctx, const ScannedArgs&) {
    if (int rc = LoadConfig(ctx)) return rc;
    int rc = kExitOk;
    time_t now = time(nullptr);
    for (const QueueConfig& queue : ctx.queues) {
        std::cout << queue.name << "  " << Printable(queue.directory) << "  (" << queue.slots << " slots, "
                  << queue.maxLowPriority << " for ordinary priorities)\n";
        QueueScan scan = ScanQueue(queue.directory);
        if (!scan.present) {
            std::cout << "  unavailable: " << Printable(scan.error) << "\n";
            std::cerr << "korvctl: queue " << queue.name << ": " << Printable(scan.error) << "\n";
            rc = kExitFailed;
            continue;
        }
        // A running korvend holds a lock on every queue directory it serves.
        korven::QueueLockState daemon = korven::QueueLockHolder(queue.directory);
        std::cout << "  daemon     "
                  << (!daemon.known ? std::string("unknown (/proc/locks cannot be read)")
                      : !daemon.held ? std::string("none serves this queue")
                      : daemon.korvend ? "served by process " + std::to_string(daemon.pid)
                                       : std::string("locked by a process that is not a korvend")) << "\n";
        StateFigures figures[kTaskStates];
        SummariseScan(scan, figures);
        const TaskState kOrder[] = {TaskState::New, TaskState::Scheduled, TaskState::Retry, TaskState::Failed,
                                    TaskState::Rejected};
        for (TaskState state : kOrder) {
            const StateFigures& f = figures[static_cast<int>(state)];
            char head[48];
            snprintf(head, sizeof head, "  %-10s %6ld", StateName(state), f.count);
            std::cout << head;
            if (f.any && state == TaskState::Retry) {
                std::cout << "  next due " << LocalTime(f.oldest)
                          << (f.oldest <= now ? " (overdue " + Duration(now - f.oldest) + ")"
                                              : " (in " + Duration(f.oldest - now) + ")");
            } else if (f.any) {
                std::cout << "  oldest " << Duration(now - f.oldest);
            }
            std::cout << "\n";
        }
        for (const TaskEntry& task : scan.tasks)
            if (task.state == TaskState::Rejected)
                std::cout << "    never taken: " << Printable(task.file) << " (" << task.reason << ")\n";
    }
    return rc;
}

// A queue that cannot be read is a gauge of 0, not a failure: the figures of the other queues
// must still reach the collector (a cron line replaces the file only on success).
int Metrics(Context& ctx, const ScannedArgs&) {
    if (int rc = LoadConfig(ctx)) return rc;
    time_t now = time(nullptr);
    struct Gauge {
        std::string labels;
        QueueScan scan;
        StateFigures figures[kTaskStates];
    };
    std::vector<Gauge> gauges;
    for (const QueueConfig& queue : ctx.queues) {
        Gauge g;
        g.labels = "queue=\"" + LabelValue(queue.name) + "\",directory=\"" + LabelValue(queue.directory) + "\"";
        g.scan = ScanQueue(queue.directory);
        if (!g.scan.present) std::cerr << "korvctl: queue " << queue.name << ": " << Printable(g.scan.error) << "\n";
        SummariseScan(g.scan, g.figures);
        gauges.push_back(std::move(g));
    }
    std::string out;
    out += "# HELP korvend_queue_up 1 when the queue directory could be read, else 0.\n"
           "# TYPE korvend_queue_up gauge\n";
    for (const Gauge& g : gauges)
        out += "korvend_queue_up{" + g.labels + "} " + (g.scan.present ? "1" : "0") + "\n";
    out += "# HELP korvend_queue_tasks Task files per queue and state: new (in the queue root, waiting for a "
           "scan), rejected (in the root under a name korvend never takes), scheduled (pending or running), "
           "retry, failed.\n"
           "# TYPE korvend_queue_tasks gauge\n";
    for (const Gauge& g : gauges) {
        if (!g.scan.present) continue;
        for (int s = 0; s < kTaskStates; ++s)
            out += "korvend_queue_tasks{" + g.labels + ",state=\"" + StateName(static_cast<TaskState>(s)) + "\"} " +
                   std::to_string(g.figures[s].count) + "\n";
    }
    out += "# HELP korvend_queue_oldest_task_age_seconds Age of the oldest task per queue and state, from the "
           "time stamp of its name (rejected: from the file's modification time); 0 when there is none.\n"
           "# TYPE korvend_queue_oldest_task_age_seconds gauge\n";
    for (const Gauge& g : gauges) {
        if (!g.scan.present) continue;
        for (int s = 0; s < kTaskStates; ++s) {
            if (static_cast<TaskState>(s) == TaskState::Retry) continue;   // its stamp is a due time
            const StateFigures& f = g.figures[s];
            long long age = f.any && now > f.oldest ? static_cast<long long>(now - f.oldest) : 0;
            out += "korvend_queue_oldest_task_age_seconds{" + g.labels + ",state=\"" +
                   StateName(static_cast<TaskState>(s)) + "\"} " + std::to_string(age) + "\n";
        }
    }
    out += "# HELP korvend_queue_retry_next_due_timestamp_seconds Unix time at which the earliest retry of the "
           "queue falls due; absent when none waits.\n"
           "# TYPE korvend_queue_retry_next_due_timestamp_seconds gauge\n";
    for (const Gauge& g : gauges) {
        const StateFigures& f = g.figures[static_cast<int>(TaskState::Retry)];
        if (g.scan.present && f.any)
            out += "korvend_queue_retry_next_due_timestamp_seconds{" + g.labels + "} " +
                   std::to_string(static_cast<long long>(f.oldest)) + "\n";
    }
    std::string journalDir = ReadJournalDir(ctx.configPath, ctx.home);
    if (!journalDir.empty()) {
        out += "# HELP korvend_journal_attempts Finished attempts in the queue's outcome journal (its current and "
               "its rotated file) by where the task file went: done, retry or failed; falls when the journal "
               "rotates.\n"
               "# TYPE korvend_journal_attempts gauge\n";
        for (size_t i = 0; i < gauges.size(); ++i) {
            std::string error;
            std::vector<JournalRecord> records =
                ReadJournal(JournalPathFor(journalDir, ctx.queues[i].directory), error);
            if (!error.empty()) std::cerr << "korvctl: " << Printable(error) << "\n";
            long done = 0, retried = 0, failed = 0;
            for (const JournalRecord& r : records) {
                if (r.event != "end") continue;
                std::string to = r.Get("to");
                if (to == "done") ++done;
                else if (to == "retry") ++retried;
                else if (to == "failed") ++failed;
            }
            for (auto [to, n] : {std::pair<const char*, long>{"done", done}, {"retry", retried}, {"failed", failed}})
                out += "korvend_journal_attempts{" + gauges[i].labels + ",to=\"" + to + "\"} " + std::to_string(n) + "\n";
        }
    }
    out += "# HELP korvctl_metrics_timestamp_seconds Unix time at which these figures were taken.\n"
           "# TYPE korvctl_metrics_timestamp_seconds gauge\n"
           "korvctl_metrics_timestamp_seconds " + std::to_string(static_cast<long long>(now)) + "\n";
    std::cout << out << std::flush;
    return std::cout ? kExitOk : kExitFailed;
}
