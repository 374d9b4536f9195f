// list.cpp - korvctl list: the tasks of one queue in the order korvend works in, as a table or as
// one JSON object per line. A task of .scheduled that the daemon runs (runningattempts.h: the
// outcome journal's start lines) is listed as running, first among the scheduled ones, with its
// slot and how long it has run; the journal is read only when .scheduled holds a task shown.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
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

using Task = TaskList::Task;

// The tasks of a queue in the states asked for, as listed (Before puts them in order), and the
// attempts running among them.
struct Listing {
    TaskList list;
    std::vector<RunningAttempt> running;

    const RunningAttempt* Runs(const Task& t) const { return t.running ? RunningAs(running, t.file) : nullptr; }
};

// The order korvend works in: state (running first among the scheduled), then priority, time
// stamp and retry number; the file name last, so that no two entries tie.
bool Before(const Task& a, const Task& b) {
    if (a.state != b.state) return a.state < b.state;
    if (a.running != b.running) return a.running;
    if (a.State() == TaskState::Retry && a.stamp != b.stamp) return a.stamp < b.stamp;
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    if (a.retry != b.retry) return a.retry < b.retry;
    return strcmp(a.file, b.file) < 0;
}

// The listing of the queue's tasks in `states` that `keep` takes; the journal is read only when
// .scheduled holds a task listed. False with `error` when the queue directory cannot be read.
bool ListingOf(const Context& ctx, const QueueConfig& queue, const std::set<TaskState>& states,
               const std::function<bool(const char*)>& keep, Listing& listing, std::string& problem,
               std::string& error) {
    QueueList listed = ListQueue(queue.directory, states, keep);
    if (!listed.present) {
        error = listed.error;
        return false;
    }
    listing.list = std::move(listed.list);
    std::deque<Task>& tasks = listing.list.tasks;
    if (std::none_of(tasks.begin(), tasks.end(), [](const Task& t) { return t.State() == TaskState::Scheduled; }))
        return true;
    std::string note, journalError;
    listing.running = AttemptsRunningNow(QueueJournalFile(ctx, queue, note), journalError);
    if (!journalError.empty()) problem = Printable(journalError);
    for (Task& t : tasks) t.running = t.State() == TaskState::Scheduled && RunningAs(listing.running, t.file);
    return true;
}

Json TaskLine(const QueueConfig& queue, const TaskEntry& t, const RunningAttempt* attempt, int64_t nowMs) {
    Json line;
    PutText(line, "queue", queue.name);
    line["state"] = attempt ? "running" : StateName(t.state);
    PutText(line, "file", t.file);
    if (attempt) {
        char* end;
        long slot = strtol(attempt->slot.c_str(), &end, 10);
        if (!attempt->slot.empty() && !*end) line["slot"] = slot;
        else PutText(line, "slot", attempt->slot);
        line["started_epoch_ms"] = attempt->startedMs;
        line["running_ms"] = nowMs > attempt->startedMs ? nowMs - attempt->startedMs : 0;
    }
    if (t.state == TaskState::Rejected) {
        line["valid"] = false;
        line["reason"] = t.reason;
    } else {
        line["valid"] = true;
        line["priority"] = t.priority;
        line["time"] = IsoLocalTime(t.stamp);
        line["epoch"] = static_cast<long long>(t.stamp);
        line["retry"] = t.retry;
        line["type"] = TaskTypeExtensions[t.type];
        line["kind"] = TaskTypeExtensions[t.type];   // the name history and top give it
        if (t.hasName) PutText(line, "name", t.name);
        else line["name"] = nullptr;
    }
    return line;
}

}  // namespace

bool ListDocuments(const Context& ctx, const QueueConfig& queue, const ListPage& page, std::vector<Json>& lines,
                   size_t& total, std::string& problem, std::string& error) {
    Listing listing;
    if (!ListingOf(ctx, queue, page.states, page.keep, listing, problem, error)) return false;
    std::deque<Task>& tasks = listing.list.tasks;
    if (page.runningOnly) tasks.erase(std::remove_if(tasks.begin(), tasks.end(), [](const Task& t) { return !t.running; }),
                                      tasks.end());
    total = tasks.size();
    lines.clear();
    if (page.offset >= total) return true;
    // Only the page is put in order: what comes before it is only told apart from it.
    const auto from = tasks.begin() + static_cast<long>(page.offset);
    const auto to = from + static_cast<long>(std::min(page.limit, total - page.offset));
    if (from != tasks.begin()) std::nth_element(tasks.begin(), from, tasks.end(), Before);
    std::partial_sort(from, to, tasks.end(), Before);
    const int64_t nowMs = NowMs();
    for (auto t = from; t != to; ++t) lines.push_back(TaskLine(queue, TaskList::Entry(*t), listing.Runs(*t), nowMs));
    return true;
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
    std::string problem, error;
    Listing listing;
    if (!ListingOf(ctx, queue, states, nullptr, listing, problem, error)) return Fail(Printable(error));
    if (!problem.empty()) std::cerr << "korvctl: " << problem << "\n";
    std::sort(listing.list.tasks.begin(), listing.list.tasks.end(), Before);
    const int64_t nowMs = NowMs();
    if (json) {
        for (const Task& t : listing.list.tasks)
            std::cout << JsonLine(TaskLine(queue, TaskList::Entry(t), listing.Runs(t), nowMs)) << "\n";
        return kExitOk;
    }
    // The name column is as wide as the widest name shown, so that the file names line up.
    int width = 4;
    std::vector<std::string> names;
    for (const Task& task : listing.list.tasks) {
        const TaskEntry t = TaskList::Entry(task);
        names.push_back(t.state == TaskState::Rejected ? "(" + t.reason + ")"
                                                       : t.hasName ? Printable(t.name) : std::string("-"));
        width = std::max(width, static_cast<int>(names.back().size()));
    }
    printf("%-9s %5s  %-19s %5s  %-5s  %-*s  %s\n", "STATE", "PRIO", "TIME", "RETRY", "TYPE", width, "NAME", "FILE");
    for (size_t k = 0; k < listing.list.tasks.size(); ++k) {
        const Task& task = listing.list.tasks[k];
        const TaskEntry t = TaskList::Entry(task);
        if (t.state == TaskState::Rejected) {
            printf("%-9s %5s  %-19s %5s  %-5s  %-*s  %s\n", StateName(t.state), "-", "-", "-", "-", width,
                   names[k].c_str(), Printable(t.file).c_str());
            continue;
        }
        const RunningAttempt* attempt = listing.Runs(task);
        printf("%-9s %5d  %-19s %5d  %-5s  %-*s  %s%s\n", attempt ? "running" : StateName(t.state), t.priority,
               LocalTime(t.stamp).c_str(), t.retry, TaskTypeExtensions[t.type], width, names[k].c_str(),
               Printable(t.file).c_str(), attempt ? ("  (" + RunningText(*attempt, nowMs) + ")").c_str() : "");
    }
    return kExitOk;
}
