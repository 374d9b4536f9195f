// status.cpp - korvctl status and metrics: the figures of every configured queue, for a person
// (or as JSON) and for a Prometheus collector.
//
// Both only read. metrics takes the journal's figures from its running totals (journaltotals.h),
// so it reads only the end of each journal, whatever its size.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>

#include "commands.h"
#include "controlfiles.h"
#include "documents.h"
#include "ctlutil.h"
#include "journalreader.h"
#include "journaltotals.h"
#include "jsonout.h"
#include "queuelock.h"
#include "queuetree.h"

namespace {

const TaskState kStatusOrder[] = {TaskState::New, TaskState::Scheduled, TaskState::Retry, TaskState::Failed,
                                  TaskState::Rejected};

// The user besides root whose hold file the daemon trusts: its own, which korvctl learns from the
// owner of the queue directory the daemon created.
uid_t HoldOwner(const std::string& directory) {
    struct stat st;
    return stat(directory.c_str(), &st) == 0 ? st.st_uid : 0;
}

// The oldest time of a state in status --json, with the meaning top --json gives it: a task is
// aged from its submission while new or scheduled, from when its file was written in .retry or
// .failed, and a rejected name from its modification time.
time_t AgedFrom(TaskState state, const StateCount& count) {
    return state == TaskState::New || state == TaskState::Scheduled ? count.oldestStamp : count.oldestModified;
}

// One queue of status --json; `daemon` is unknown when the directory could not be read.
Json StatusJson(const QueueConfig& queue, const QueueCounts& counts, const korven::QueueLockState& daemon, time_t now) {
    Json q;
    PutText(q, "name", queue.name);
    PutText(q, "directory", queue.directory);
    q["slots"] = queue.slots;
    q["ordinary_slots"] = queue.maxLowPriority;
    q["present"] = counts.present;
    if (!counts.present) {
        PutText(q, "error", counts.error);
        return q;
    }
    q["served"] = daemon.known ? Json(daemon.held) : Json(nullptr);
    q["pid"] = daemon.held && daemon.korvend ? Json(daemon.pid) : Json(nullptr);   // only a korvend is named
    q["held"] = QueueHeldByFile(queue.directory, HoldOwner(queue.directory));
    Json states;
    for (TaskState state : kStatusOrder) {
        const StateCount& f = counts.states[static_cast<int>(state)];
        const time_t oldest = AgedFrom(state, f);
        Json one;
        one["count"] = f.count;
        one["oldest_age"] = f.any ? Json(static_cast<long long>(now > oldest ? now - oldest : 0)) : Json(nullptr);
        one["oldest_epoch"] = f.any ? Json(static_cast<long long>(oldest)) : Json(nullptr);
        // retry: the earliest due time, from the names.
        if (state == TaskState::Retry)
            one["next_due_epoch"] = f.any ? Json(static_cast<long long>(f.oldestStamp)) : Json(nullptr);
        states[StateName(state)] = one;
    }
    q["states"] = states;
    Json rejected = Json::array();
    for (const RejectedName& name : counts.rejected) {
        Json one;
        PutText(one, "file", name.file);
        one["reason"] = name.reason;
        rejected.push_back(one);
    }
    q["never_taken"] = rejected;
    return q;
}

// korvend_queue_held: 1 while the queue is held (korvctl hold), else 0.
std::string HeldGauges(const Context& ctx, const std::vector<std::string>& labels) {
    std::string out = "# HELP korvend_queue_held 1 while the queue is held (no task of it starts), else 0.\n"
                      "# TYPE korvend_queue_held gauge\n";
    for (size_t i = 0; i < ctx.queues.size() && i < labels.size(); ++i) {
        const std::string& directory = ctx.queues[i].directory;
        out += "korvend_queue_held{" + labels[i] + "} " + (QueueHeldByFile(directory, HoldOwner(directory)) ? "1" : "0") + "\n";
    }
    return out;
}

}  // namespace

Json StatusDocument(const Context& ctx, std::vector<std::string>& problems) {
    time_t now = time(nullptr);
    Json all = Json::array();
    for (const QueueConfig& queue : ctx.queues) {
        const QueueCounts counts = CountQueueStates(queue.directory);
        // A running korvend holds a lock on every queue directory it serves.
        korven::QueueLockState daemon;
        if (counts.present) daemon = korven::QueueLockHolder(queue.directory);
        else problems.push_back("queue " + queue.name + ": " + Printable(counts.error));
        all.push_back(StatusJson(queue, counts, daemon, now));
    }
    Json out;
    out["time"] = IsoLocalTime(now);
    out["epoch"] = static_cast<long long>(now);
    out["queues"] = all;
    return out;
}

int Status(Context& ctx, const ScannedArgs& args) {
    if (int rc = LoadConfig(ctx)) return rc;
    if (args.Has("--json")) {
        std::vector<std::string> problems;
        const Json document = StatusDocument(ctx, problems);
        for (const std::string& problem : problems) std::cerr << "korvctl: " << problem << "\n";
        std::cout << JsonLine(document) << "\n" << std::flush;
        return !std::cout ? kExitFailed : problems.empty() ? kExitOk : kExitFailed;
    }
    int rc = kExitOk;
    time_t now = time(nullptr);
    for (const QueueConfig& queue : ctx.queues) {
        const QueueCounts counts = CountQueueStates(queue.directory);
        // A running korvend holds a lock on every queue directory it serves.
        korven::QueueLockState daemon;
        if (counts.present) daemon = korven::QueueLockHolder(queue.directory);
        if (!counts.present) {
            std::cerr << "korvctl: queue " << queue.name << ": " << Printable(counts.error) << "\n";
            rc = kExitFailed;
        }
        std::cout << queue.name << "  " << Printable(queue.directory) << "  (" << queue.slots << " slots, "
                  << queue.maxLowPriority << " for ordinary priorities)"
                  << (QueueHeldByFile(queue.directory, HoldOwner(queue.directory)) ? "  held" : "") << "\n";
        if (!counts.present) {
            std::cout << "  unavailable: " << Printable(counts.error) << "\n";
            continue;
        }
        std::cout << "  daemon     "
                  << (!daemon.known ? std::string("unknown (/proc/locks cannot be read)")
                      : !daemon.held ? std::string("none serves this queue")
                      : daemon.korvend ? "served by process " + std::to_string(daemon.pid)
                                       : std::string("locked by a process that is not a korvend")) << "\n";
        // A subdirectory the daemon does not trust stops the queue (the operator log says so too).
        for (const char* sub : {".scheduled", ".retry", ".failed"}) {
            struct stat dir;
            const std::string path = queue.directory + "/" + sub;
            if (lstat(path.c_str(), &dir) != 0) continue;
            if (!S_ISDIR(dir.st_mode))
                std::cout << "  stopped    " << Printable(path) << " is a symbolic link or not a directory\n";
            else if (dir.st_mode & (S_IWGRP | S_IWOTH))
                std::cout << "  stopped    " << Printable(path) << " may be written by its group or other users\n";
        }
        StateFigures figures[kTaskStates];
        SummariseCounts(counts, figures);
        for (TaskState state : kStatusOrder) {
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
        for (const RejectedName& name : counts.rejected)
            std::cout << "    never taken: " << Printable(name.file) << " (" << name.reason << ")\n";
    }
    std::cout << std::flush;
    return std::cout ? rc : kExitFailed;
}

namespace {

// The figures metrics takes from one queue.
struct QueueFigures {
    std::string labels;
    QueueCounts counts;
    StateFigures figures[kTaskStates];
    korven::QueueLockState daemon;
    bool journal = false;            // the configuration keeps one
    bool journalUp = false;          // and it could be read
    JournalTotals totals;            // everything it ever counted
    long long sinceRotation[kOutcomes] = {};   // what its current and rotated files hold
};

// The totals of the journal at `path`, and what its two files hold (the totals less those with
// which the older file began).
bool ReadQueueJournal(const std::string& path, QueueFigures& q, std::string& error) {
    if (!ReadJournalTotals(path, q.totals, error)) return false;
    JournalTotals base;
    bool exists;
    if (!ReadFirstTotals(path + ".1", base, exists)) {
        error = "cannot read " + path + ".1";
        return false;
    }
    if (!exists && !ReadFirstTotals(path, base, exists)) {
        error = "cannot read " + path;
        return false;
    }
    for (int o = 0; o < kOutcomes; ++o) q.sinceRotation[o] = q.totals.outcomes[o] - base.outcomes[o];
    return true;
}

// Seconds from milliseconds, as Prometheus reads them.
std::string Seconds(long long ms) {
    char text[48];
    snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

void JournalMetrics(const std::vector<QueueFigures>& queues, std::string& out) {
    out += "# HELP korvend_journal_up 1 when the queue's outcome journal could be read (or does not exist "
           "yet), else 0; the journal's figures are left out then.\n"
           "# TYPE korvend_journal_up gauge\n";
    for (const QueueFigures& q : queues)
        if (q.journal) out += "korvend_journal_up{" + q.labels + "} " + (q.journalUp ? "1" : "0") + "\n";
    out += "# HELP korvend_queue_running_tasks Attempts running now, as the journal tells; 0 when no daemon "
           "serves the queue.\n"
           "# TYPE korvend_queue_running_tasks gauge\n";
    for (const QueueFigures& q : queues)
        if (q.journalUp && q.daemon.known)
            out += "korvend_queue_running_tasks{" + q.labels + "} " +
                   std::to_string(q.daemon.held ? q.totals.Running() : 0) + "\n";
    out += "# HELP korvend_attempts_total Finished attempts by where the task file went: done, retry, failed or "
           "cancelled (filed into .failed by a cancel; not counted as failed); counted by the journal since it "
           "began, across its rotations and the daemon's restarts.\n"
           "# TYPE korvend_attempts_total counter\n";
    for (const QueueFigures& q : queues)
        if (q.journalUp)
            for (int o = 0; o < kOutcomes; ++o)
                out += "korvend_attempts_total{" + q.labels + ",to=\"" + kOutcomeNames[o] + "\"} " +
                       std::to_string(q.totals.outcomes[o]) + "\n";
    out += "# HELP korvend_failure_hooks_dropped_total Calls of the ON_FAILURE hook dropped for tasks of the "
           "queue filed into .failed, because too many calls waited for the hook already; counted by the journal.\n"
           "# TYPE korvend_failure_hooks_dropped_total counter\n";
    for (const QueueFigures& q : queues)
        if (q.journalUp)
            out += "korvend_failure_hooks_dropped_total{" + q.labels + "} " + std::to_string(q.totals.hooksDropped) +
                   "\n";
    out += "# HELP korvend_attempt_duration_seconds How long finished attempts took.\n"
           "# TYPE korvend_attempt_duration_seconds histogram\n";
    for (const QueueFigures& q : queues) {
        if (!q.journalUp) continue;
        long long cumulative = 0;
        for (int b = 0; b < kDurationBuckets; ++b) {
            cumulative += q.totals.buckets[b];
            std::string le = b + 1 < kDurationBuckets ? Seconds(kDurationBoundsMs[b]) : "+Inf";
            // 0.100 reads as 0.1: the bounds are written as short as they are.
            while (le.find('.') != std::string::npos && (le.back() == '0' || le.back() == '.')) le.pop_back();
            out += "korvend_attempt_duration_seconds_bucket{" + q.labels + ",le=\"" + le + "\"} " +
                   std::to_string(cumulative) + "\n";
        }
        out += "korvend_attempt_duration_seconds_sum{" + q.labels + "} " + Seconds(q.totals.msSum) + "\n";
        out += "korvend_attempt_duration_seconds_count{" + q.labels + "} " + std::to_string(cumulative) + "\n";
    }
    out += "# HELP korvend_journal_attempts Finished attempts in the queue's outcome journal (its current and "
           "its rotated file) by where the task file went: done, retry, failed or cancelled; falls when the "
           "journal rotates (korvend_attempts_total does not).\n"
           "# TYPE korvend_journal_attempts gauge\n";
    for (const QueueFigures& q : queues)
        if (q.journalUp)
            for (int o = 0; o < kOutcomes; ++o)
                out += "korvend_journal_attempts{" + q.labels + ",to=\"" + kOutcomeNames[o] + "\"} " +
                       std::to_string(q.sinceRotation[o]) + "\n";
}

}  // namespace

// A queue directory that does not exist is a gauge of 0 and no failure: the figures of the other
// queues must still reach the collector. One that exists but cannot be read, and a journal that
// cannot be read, are failures (exit 1) after every figure that could be taken: a cron line that
// replaces its file only on success then keeps the last good figures instead of wrong ones.
std::string MetricsText(const Context& ctx, std::vector<std::string>& problems, bool& failed) {
    failed = false;
    time_t now = time(nullptr);
    const std::string journalDir = ReadJournalDir(ctx.configPath, ctx.home);
    std::vector<QueueFigures> queues;
    for (const QueueConfig& queue : ctx.queues) {
        QueueFigures q;
        q.labels = "queue=\"" + LabelValue(queue.name) + "\",directory=\"" + LabelValue(queue.directory) + "\"";
        q.counts = CountQueueStates(queue.directory);
        struct stat st;
        if (!q.counts.present) {
            problems.push_back("queue " + queue.name + ": " + Printable(q.counts.error));
            if (stat(queue.directory.c_str(), &st) == 0 || errno != ENOENT) failed = true;
        }
        SummariseCounts(q.counts, q.figures);
        if (q.counts.present) q.daemon = korven::QueueLockHolder(queue.directory);
        if (!journalDir.empty()) {
            q.journal = true;
            const std::string path = QueueJournalPath(journalDir, queue, ctx.queues);
            const std::string distrust = JournalReadDistrust(path, queue.directory);   // escaped already
            std::string error;
            q.journalUp = distrust.empty() && ReadQueueJournal(path, q, error);
            if (!q.journalUp) {
                problems.push_back("queue " + queue.name + ": " + (distrust.empty() ? Printable(error) : distrust));
                failed = true;
            }
        }
        queues.push_back(std::move(q));
    }
    std::string out;
    out += "# HELP korvend_queue_up 1 when the queue directory could be read, else 0.\n"
           "# TYPE korvend_queue_up gauge\n";
    for (const QueueFigures& q : queues)
        out += "korvend_queue_up{" + q.labels + "} " + (q.counts.present ? "1" : "0") + "\n";
    out += "# HELP korvend_queue_served 1 when a running daemon serves the queue (holds its lock), else 0; "
           "absent when that cannot be told.\n"
           "# TYPE korvend_queue_served gauge\n";
    for (const QueueFigures& q : queues)
        if (q.counts.present && q.daemon.known)
            out += "korvend_queue_served{" + q.labels + "} " + (q.daemon.held ? "1" : "0") + "\n";
    std::vector<std::string> labels;
    for (const QueueFigures& q : queues) labels.push_back(q.labels);
    out += HeldGauges(ctx, labels);
    out += "# HELP korvend_queue_tasks Task files per queue and state: new (in the queue root, waiting for a "
           "scan), rejected (in the root under a name korvend never takes), scheduled (pending or running), "
           "retry, failed.\n"
           "# TYPE korvend_queue_tasks gauge\n";
    for (const QueueFigures& q : queues) {
        if (!q.counts.present) continue;
        for (int s = 0; s < kTaskStates; ++s)
            out += "korvend_queue_tasks{" + q.labels + ",state=\"" + StateName(static_cast<TaskState>(s)) + "\"} " +
                   std::to_string(q.figures[s].count) + "\n";
    }
    out += "# HELP korvend_queue_oldest_task_age_seconds Age of the oldest task per queue and state, from the "
           "time stamp of its name (rejected: from the file's modification time); 0 when there is none.\n"
           "# TYPE korvend_queue_oldest_task_age_seconds gauge\n";
    for (const QueueFigures& q : queues) {
        if (!q.counts.present) continue;
        for (int s = 0; s < kTaskStates; ++s) {
            if (static_cast<TaskState>(s) == TaskState::Retry) continue;   // its stamp is a due time
            const StateFigures& f = q.figures[s];
            long long age = f.any && now > f.oldest ? static_cast<long long>(now - f.oldest) : 0;
            out += "korvend_queue_oldest_task_age_seconds{" + q.labels + ",state=\"" +
                   StateName(static_cast<TaskState>(s)) + "\"} " + std::to_string(age) + "\n";
        }
    }
    out += "# HELP korvend_queue_retry_next_due_timestamp_seconds Unix time at which the earliest retry of the "
           "queue falls due; absent when none waits.\n"
           "# TYPE korvend_queue_retry_next_due_timestamp_seconds gauge\n";
    for (const QueueFigures& q : queues) {
        const StateFigures& f = q.figures[static_cast<int>(TaskState::Retry)];
        if (q.counts.present && f.any)
            out += "korvend_queue_retry_next_due_timestamp_seconds{" + q.labels + "} " +
                   std::to_string(static_cast<long long>(f.oldest)) + "\n";
    }
    if (!journalDir.empty()) JournalMetrics(queues, out);
    out += "# HELP korvctl_metrics_timestamp_seconds Unix time at which these figures were taken.\n"
           "# TYPE korvctl_metrics_timestamp_seconds gauge\n"
           "korvctl_metrics_timestamp_seconds " + std::to_string(static_cast<long long>(now)) + "\n";
    return out;
}

int Metrics(Context& ctx, const ScannedArgs&) {
    if (int rc = LoadConfig(ctx)) return rc;
    std::vector<std::string> problems;
    bool failed;
    const std::string out = MetricsText(ctx, problems, failed);
    for (const std::string& problem : problems) std::cerr << "korvctl: " << problem << "\n";
    std::cout << out << std::flush;
    return std::cout && !failed ? kExitOk : kExitFailed;
}
