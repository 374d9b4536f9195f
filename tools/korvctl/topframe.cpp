// topframe.cpp - korvctl top: the queues it watches and one frame of them, as plain text (--once,
// and the lines of the full screen) or as one JSON object (--json).
//
// Only reads: the queue directories, the outcome journal and /proc/locks (topview.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "commands.h"
#include "ctlutil.h"
#include "jsonout.h"
#include "queuejournal.h"
#include "top.h"

namespace {

// The queues top watches: those named, or every configured one. Resolved once; a directory that
// vanishes later shows as unavailable instead of ending the view.
int TopQueues(Context& ctx, const std::vector<std::string>& names, std::vector<QueueConfig>& queues) {
    // With no names every configured queue is watched, in configuration order; a configuration
    // that cannot be loaded ends the command with LoadConfig's code.
    if (names.empty()) {
        if (int rc = LoadConfig(ctx)) return rc;
        queues = ctx.queues;
        return kExitOk;
    }
    // Each name is resolved in the order given and kept even when repeated; the first name that
    // cannot be resolved returns its code, leaving the queues resolved before it in `queues`.
    for (const std::string& name : names) {
        QueueConfig queue;
        if (int rc = ResolveQueue(ctx, name, queue)) return rc;
        queues.push_back(queue);
    }
    return kExitOk;
}

// Fifteen minutes in fifteen characters, each scaled to the row's busiest minute: an idle minute is
// a blank, any attempt at all at least a dot.
std::string Sparkline(const long (&perMinute)[kTopMinutes], long& busiest) {
    // Eight marks, lightest to heaviest. Index (n*8-1)/busiest stays within 0..7 because 1 ≤ n ≤
    // busiest: with busiest 10, n=1 gives 7/10=0 ('.'), n=5 gives 39/10=3 ('='), n=10 gives
    // 79/10=7 ('@'). When busiest is 0 every n is 0 and takes the blank branch, so there is no
    // division by zero.
    static const char kRamp[] = ".:-=+*#@";
    busiest = 0;
    for (long n : perMinute) busiest = std::max(busiest, n);
    std::string line;
    for (long n : perMinute) line += n == 0 ? ' ' : kRamp[(n * 8 - 1) / busiest];
    return line;
}

std::string ServedText(const TopQueue& q) {
    // Checked first: for an absent queue CollectTopQueue returns before probing the lock, so the
    // served figures carry nothing.
    if (!q.present) return "unavailable: " + Printable(q.error);
    if (!q.served.known) return "served: unknown (/proc/locks cannot be read)";
    if (!q.served.served) return "not served by a daemon";
    // pid is 0 when the lock's holder is not a korvend, so only a korvend's process number is
    // printed.
    return q.served.pid > 0 ? "served by a daemon (process " + std::to_string(q.served.pid) + ")"
                            : "served by a daemon";
}

template <typename T>
Json ValueOrNull(bool have, T value) {
    return have ? Json(value) : Json(nullptr);
}

Json TopQueueJson(const TopQueue& q, int64_t nowMs) {
    // The JSON epochs are in whole seconds; the ages in the state figures are already seconds.
    const long long now = nowMs / 1000;
    static const char* const kRateKeys[kRates] = {"done", "retry", "failed"};
    Json out;
    PutText(out, "name", q.queue.name);
    PutText(out, "directory", q.queue.directory);
    out["present"] = q.present;
    if (q.present) out["error"] = nullptr;
    else PutText(out, "error", q.error);
    // Null, not false, when the queue is missing or /proc/locks could not be read.
    out["served"] = ValueOrNull(q.present && q.served.known, q.served.served);
    out["pid"] = ValueOrNull(q.served.served && q.served.pid > 0, q.served.pid);
    out["held"] = q.held;
    Json states;
    // The four rows follow kTopStateNames: new, scheduled, retry, failed; row 2 is retry, the only
    // one with due times.
    for (int s = 0; s < 4; ++s) {
        const TopStateFigures& f = q.states[s];
        Json state;
        state["count"] = f.count;
        state["oldest_age"] = ValueOrNull(f.any, static_cast<long long>(f.oldestAge));
        // Derived from the age: at now 1000 with an oldest age of 60 this gives 940.
        state["oldest_epoch"] = ValueOrNull(f.any, static_cast<long long>(now - f.oldestAge));
        if (s == 2) state["next_due_epoch"] = ValueOrNull(q.anyDue, static_cast<long long>(q.nextDue));
        states[kTopStateNames[s]] = state;
    }
    out["states"] = states;
    out["rejected"] = q.rejected;
    // The retry row's next due time, repeated at the top level.
    out["next_due"] = ValueOrNull(q.anyDue, static_cast<long long>(q.nextDue));
    out["journal"] = q.journal;
    if (q.journalNote.empty()) out["journal_note"] = nullptr;
    else PutText(out, "journal_note", q.journalNote);
    Json rates, totals;
    for (int r = 0; r < kRates; ++r) {
        Json minutes = Json::array();
        // Oldest minute first: CollectTopQueue counts the current minute at index kTopMinutes-1.
        for (int m = 0; m < kTopMinutes; ++m) minutes.push_back(q.rates[r][m]);
        rates[kRateKeys[r]] = minutes;
        totals[kRateKeys[r]] = q.totals[r];
    }
    out["rates"] = rates;
    out["totals"] = totals;
    Json running = Json::array();
    for (const TopRunning& run : q.running) {
        Json one;
        PutText(one, "file", run.file);
        PutText(one, "kind", run.kind);
        PutNumber(one, "slot", run.slot);
        PutNumber(one, "retry", run.retry);
        one["pid"] = run.pid;
        one["daemon_alive"] = run.daemonAlive;
        // Seconds and milliseconds side by side, so either resolution can be read.
        one["started"] = static_cast<long long>(run.startedMs / 1000);
        one["running_seconds"] = static_cast<long long>(run.runningMs / 1000);
        one["started_epoch_ms"] = static_cast<long long>(run.startedMs);
        one["running_ms"] = static_cast<long long>(run.runningMs);
        running.push_back(one);
    }
    out["running"] = running;
    Json failures = Json::array();
    for (const TopFailure& f : q.failures) {
        Json one;
        one["time"] = IsoLocalTime(static_cast<time_t>(f.timeMs / 1000));
        one["epoch"] = static_cast<long long>(f.timeMs / 1000);
        PutText(one, "file", f.file);
        PutText(one, "kind", f.kind);
        PutNumber(one, "retry", f.retry);
        PutText(one, "detail", f.detail);
        PutNumber(one, "result", f.result);
        // Null unless the journal's exit value parsed as an integer within CollectTopQueue's
        // bounds.
        one["exit"] = ValueOrNull(f.hasExit, f.exitCode);
        PutText(one, "to", f.to);
        failures.push_back(one);
    }
    out["failures"] = failures;
    return out;
}

std::string TopJson(const std::vector<TopQueue>& frame, int64_t nowMs) {
    time_t now = static_cast<time_t>(nowMs / 1000);
    Json out;
    out["time"] = IsoLocalTime(now);
    out["epoch"] = static_cast<long long>(now);
    out["minutes"] = kTopMinutes;
    Json queues = Json::array();
    for (const TopQueue& q : frame) queues.push_back(TopQueueJson(q, nowMs));
    out["queues"] = queues;
    return JsonLine(out);
}

}  // namespace

// One frame. `journals` carries each queue's journal from frame to frame; null: a single frame,
// which reads only the end of each journal.
std::vector<TopQueue> CollectTop(const Context& ctx, const std::vector<QueueConfig>& queues,
                                 std::vector<std::unique_ptr<TopJournal>>* journals, int64_t nowMs) {
    // Resizing keeps the journals already open for the same positions, so each frame reads only
    // what was appended since the previous one.
    if (journals) journals->resize(queues.size());
    std::vector<TopQueue> frame;
    for (size_t i = 0; i < queues.size(); ++i) {
        // Read at every frame: the configuration may gain a journal while the view runs.
        std::string note;
        std::string path = QueueJournalFile(ctx, queues[i], note);
        // No journal for this queue: the note says why, and the cached reader is dropped so a
        // journal found later starts from scratch.
        if (path.empty()) {
            if (journals) (*journals)[i].reset();
            frame.push_back(CollectTopQueue(queues[i], nullptr, note, nowMs));
            continue;
        }
        std::string error;
        // A single frame reads backwards from the journal's end only as far as
        // RecentJournalRecords needs.
        if (!journals) {
            std::vector<JournalRecord> records = RecentJournalRecords(path, nowMs, error);
            frame.push_back(CollectTopQueue(queues[i], &records, error, nowMs));
            continue;
        }
        std::unique_ptr<TopJournal>& journal = (*journals)[i];
        // A new reader when none exists yet or the configured path changed; otherwise the one from
        // the previous frame continues.
        if (!journal || journal->Path() != path) journal = std::make_unique<TopJournal>(path);
        // The records stay owned by the cached TopJournal; CollectTopQueue only reads them during
        // this call.
        const std::vector<JournalRecord>& records = journal->Refresh(error);
        frame.push_back(CollectTopQueue(queues[i], &records, error, nowMs));
    }
    return frame;
}

// One frame as lines of plain text: the same for --once and for the screen.
std::vector<std::string> TopText(const std::vector<TopQueue>& frame, int64_t nowMs, const std::string& hint) {
    std::vector<std::string> lines;
    time_t now = static_cast<time_t>(nowMs / 1000);
    lines.push_back("korvctl top  " + LocalTime(now) + "  " + std::to_string(frame.size()) +
                    (frame.size() == 1 ? " queue" : " queues") + hint);
    // snprintf cuts a formatted part to 159 characters; each piece is then appended to its line.
    char text[160];
    for (const TopQueue& q : frame) {
        lines.push_back("");
        lines.push_back(q.queue.name + "  " + Printable(q.queue.directory) + "  " + ServedText(q) +
                        (q.held ? ", held" : ""));
        // An unavailable queue shows only its header line, which carries the error.
        if (!q.present) continue;
        for (int s = 0; s < 4; ++s) {
            const TopStateFigures& f = q.states[s];
            snprintf(text, sizeof text, "  %-11s %7ld", kTopStateNames[s], f.count);
            std::string line = text;
            if (f.any) line += "  oldest " + Duration(f.oldestAge);
            if (s == 2 && q.anyDue)
                line += q.nextDue <= now ? "  next overdue " + Duration(now - q.nextDue) : "  next due in " + Duration(q.nextDue - now);
            lines.push_back(line);
        }
        if (q.rejected > 0) {
            snprintf(text, sizeof text, "  %-11s %7ld  (korvctl list shows why)", "never taken", q.rejected);
            lines.push_back(text);
        }
        if (!q.journalNote.empty()) lines.push_back("  journal: " + Printable(q.journalNote));
        // Without a journal there are no rates, running attempts or failures to show.
        if (!q.journal) continue;
        lines.push_back("  attempts     last 15 minutes   total  busiest minute");
        static const char* const kRateNames[kRates] = {"done", "retried", "failed"};
        for (int r = 0; r < kRates; ++r) {
            long busiest;
            std::string spark = Sparkline(q.rates[r], busiest);
            // busiest is filled in by Sparkline, so the marks and the printed per-minute peak
            // agree.
            snprintf(text, sizeof text, "  %-11s |%s| %6ld  %ld/min", kRateNames[r], spark.c_str(), q.totals[r], busiest);
            lines.push_back(text);
        }
        lines.push_back("  running     " + std::to_string(q.running.size()));
        for (const TopRunning& run : q.running) {
            snprintf(text, sizeof text, "    %8s  slot %-3s %-5s retry %-3s ", Duration(run.runningMs / 1000).c_str(),
                     run.slot.c_str(), run.kind.c_str(), run.retry.c_str());
            std::string line = text + Printable(run.file);
            // The attempt's journal line names a daemon process that no longer exists.
            if (!run.daemonAlive) line += "  (daemon " + std::to_string(run.pid) + " is gone)";
            lines.push_back(line);
        }
        lines.push_back(std::string("  last failures") + (q.failures.empty() ? "  none" : ""));
        for (const TopFailure& f : q.failures) {
            snprintf(text, sizeof text, "    %s  %-5s %-12s -> %-6s ", LocalTimeMs(f.timeMs).c_str(), f.kind.c_str(),
                     Printable(f.detail.empty() ? "-" : f.detail).c_str(), f.to.c_str());
            lines.push_back(text + Printable(f.file));
        }
    }
    return lines;
}

int Top(Context& ctx, const ScannedArgs& args) {
    const bool once = args.Has("--once"), json = args.Has("--json");
    const std::vector<std::string>& names = args.operands;
    std::vector<QueueConfig> queues;
    if (int rc = TopQueues(ctx, names, queues)) return rc;
    // Every task name's time is local time. Without TZ the C library looks at /etc/localtime again
    // at each conversion, one stat per file of a large queue; naming the same file keeps it read once.
    if (!getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
    // Neither flag: the live screen. When both are given, JSON wins over text.
    if (!once && !json) return TopScreen(ctx, queues);
    int64_t now = NowMs();
    // Null journals: the one frame reads only the end of each journal.
    std::vector<TopQueue> frame = CollectTop(ctx, queues, nullptr, now);
    if (json) {
        std::cout << TopJson(frame, now) << "\n";
    } else {
        for (const std::string& line : TopText(frame, now, "")) std::cout << line << "\n";
    }
    // Every frame is printed first; any unavailable queue then gets a note on standard error and
    // makes the exit code a failure.
    int rc = kExitOk;
    for (const TopQueue& q : frame)
        if (!q.present) {
            std::cerr << "korvctl: queue " << q.queue.name << ": " << Printable(q.error) << "\n";
            rc = kExitFailed;
        }
    std::cout << std::flush;
    // A failed write to standard output, once flushed, also ends in failure.
    return std::cout ? rc : kExitFailed;
}
