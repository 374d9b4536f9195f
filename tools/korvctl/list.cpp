// list.cpp - korvctl list: the tasks of one queue in the order korvend works in, as a table or as
// one JSON object per line. A task of .scheduled that the daemon runs (runningattempts.h: the
// outcome journal's start lines) is listed as running, first among the scheduled ones, with its
// slot and how long it has run; the journal is read only when .scheduled holds a task shown.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>

#include "commands.h"
#include "ctlutil.h"
#include "documents.h"
#include "jsonout.h"
#include "queuejournal.h"
#include "queuetree.h"
#include "runningattempts.h"

namespace {

// The tasks of a queue in the states asked for, in the order korvend works in, and the attempts
// running among them.
struct Listing {
    std::vector<const TaskEntry*> shown;
    std::vector<RunningAttempt> running;

    const RunningAttempt* Runs(const TaskEntry* t) const {
        return t->state == TaskState::Scheduled ? RunningAs(running, t->file) : nullptr;
    }
};

Listing ListingOf(const Context& ctx, const QueueConfig& queue, const QueueScan& scan,
                  const std::set<TaskState>& states, std::string& problem) {
    Listing listing;
    std::vector<const TaskEntry*>& shown = listing.shown;
    for (const TaskEntry& task : scan.tasks)
        if (states.count(task.state)) shown.push_back(&task);
    if (std::any_of(shown.begin(), shown.end(), [](const TaskEntry* t) { return t->state == TaskState::Scheduled; })) {
        std::string note, error;
        listing.running = AttemptsRunningNow(QueueJournalFile(ctx, queue, note), error);
        if (!error.empty()) problem = Printable(error);
    }
    // The order korvend works in: state (running first among the scheduled), then priority, time
    // stamp and retry number.
    std::stable_sort(shown.begin(), shown.end(), [&](const TaskEntry* a, const TaskEntry* b) {
        if (a->state != b->state) return a->state < b->state;
        const bool aRuns = listing.Runs(a) != nullptr, bRuns = listing.Runs(b) != nullptr;
        if (aRuns != bRuns) return aRuns;
        if (a->state == TaskState::Retry && a->stamp != b->stamp) return a->stamp < b->stamp;
        if (a->priority != b->priority) return a->priority < b->priority;
        if (a->stamp != b->stamp) return a->stamp < b->stamp;
        if (a->retry != b->retry) return a->retry < b->retry;
        return a->file < b->file;
    });
    return listing;
}

Json TaskLine(const QueueConfig& queue, const TaskEntry* t, const RunningAttempt* attempt, int64_t nowMs) {
    Json line;
    PutText(line, "queue", queue.name);
    line["state"] = attempt ? "running" : StateName(t->state);
    PutText(line, "file", t->file);
    if (attempt) {
        char* end;
        long slot = strtol(attempt->slot.c_str(), &end, 10);
        if (!attempt->slot.empty() && !*end) line["slot"] = slot;
        else PutText(line, "slot", attempt->slot);
        line["started_epoch_ms"] = attempt->startedMs;
        line["running_ms"] = nowMs > attempt->startedMs ? nowMs - attempt->startedMs : 0;
    }
    if (t->state == TaskState::Rejected) {
        line["valid"] = false;
        line["reason"] = t->reason;
    } else {
        line["valid"] = true;
        line["priority"] = t->priority;
        line["time"] = IsoLocalTime(t->stamp);
        line["epoch"] = static_cast<long long>(t->stamp);
        line["retry"] = t->retry;
        line["type"] = TaskTypeExtensions[t->type];
        line["kind"] = TaskTypeExtensions[t->type];   // the name history and top give it
        if (t->hasName) PutText(line, "name", t->name);
        else line["name"] = nullptr;
    }
    return line;
}

}  // namespace

std::vector<Json> ListDocuments(const Context& ctx, const QueueConfig& queue, const QueueScan& scan,
                                const std::set<TaskState>& states, size_t offset, size_t limit, size_t& total,
                                std::string& problem) {
    const Listing listing = ListingOf(ctx, queue, scan, states, problem);
    total = listing.shown.size();
    std::vector<Json> lines;
    const int64_t nowMs = NowMs();
    for (size_t k = offset; k < total && lines.size() < limit; ++k)
        lines.push_back(TaskLine(queue, listing.shown[k], listing.Runs(listing.shown[k]), nowMs));
    return lines;
}

int List(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const bool json = args.Has("--json");
    std::set<TaskState> states;
    for (const ScannedOption& option : args.options) {
        const std::string name = option.spec->name;
        if (name == "--new") states.insert({TaskState::New, TaskState::Rejected});
        else if (name == "--scheduled") states.insert(TaskState::Scheduled);
        else if (name == "--retry") states.insert(TaskState::Retry);
        else if (name == "--failed") states.insert(TaskState::Failed);
        else if (name == "--all")
            states.insert({TaskState::New, TaskState::Rejected, TaskState::Scheduled, TaskState::Retry,
                           TaskState::Failed});
    }
    if (queueArg.empty()) return UsageError(ctx, "list: which queue?");
    if (states.empty())
        states.insert({TaskState::New, TaskState::Rejected, TaskState::Scheduled, TaskState::Retry,
                       TaskState::Failed});
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    QueueScan scan = ScanQueue(queue.directory);
    if (!scan.present) return Fail(Printable(scan.error));

    std::string problem;
    const Listing listing = ListingOf(ctx, queue, scan, states, problem);
    if (!problem.empty()) std::cerr << "korvctl: " << problem << "\n";
    const std::vector<const TaskEntry*>& shown = listing.shown;
    const int64_t nowMs = NowMs();
    if (json) {
        for (const TaskEntry* t : shown) std::cout << JsonLine(TaskLine(queue, t, listing.Runs(t), nowMs)) << "\n";
        return kExitOk;
    }
    // The name column is as wide as the widest name shown, so that the file names line up.
    int width = 4;
    std::vector<std::string> names;
    for (const TaskEntry* t : shown) {
        names.push_back(t->state == TaskState::Rejected ? "(" + t->reason + ")"
                                                        : t->hasName ? Printable(t->name) : std::string("-"));
        width = std::max(width, static_cast<int>(names.back().size()));
    }
    printf("%-9s %5s  %-19s %5s  %-5s  %-*s  %s\n", "STATE", "PRIO", "TIME", "RETRY", "TYPE", width, "NAME", "FILE");
    for (size_t k = 0; k < shown.size(); ++k) {
        const TaskEntry* t = shown[k];
        if (t->state == TaskState::Rejected) {
            printf("%-9s %5s  %-19s %5s  %-5s  %-*s  %s\n", StateName(t->state), "-", "-", "-", "-", width,
                   names[k].c_str(), Printable(t->file).c_str());
            continue;
        }
        const RunningAttempt* attempt = listing.Runs(t);
        printf("%-9s %5d  %-19s %5d  %-5s  %-*s  %s%s\n", attempt ? "running" : StateName(t->state), t->priority,
               LocalTime(t->stamp).c_str(), t->retry, TaskTypeExtensions[t->type], width, names[k].c_str(),
               Printable(t->file).c_str(), attempt ? ("  (" + RunningText(*attempt, nowMs) + ")").c_str() : "");
    }
    return kExitOk;
}
