// showhistory.cpp - korvctl show and history: one task's state, command, outcomes and output, and
// the last outcomes of a queue, read from the queue tree and the outcome journal (journalreader.h),
// as text or as JSON (jsonout.h).
//
// Both only read, and both read the journal from its end: history until it has its <n> outcomes,
// show until the task's first attempt, so that neither costs more on a large journal than what it
// shows. show takes any handle of a task (taskhandle.h); a job identifier shows each of its tasks,
// one after another. show --follow is showfollow.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "commands.h"
#include "ctlutil.h"
#include "documents.h"
#include "journal.h"
#include "journalreader.h"
#include "jsonout.h"
#include "queuejournal.h"
#include "queuetree.h"
#include "runningattempts.h"
#include "showfollow.h"
#include "taskhandle.h"

namespace {

// 0.2s, 12s, 5m12s: how long an attempt took.
std::string Took(const std::string& ms) {
    long long value = atoll(ms.c_str());
    if (value < 10000) {
        char text[32];
        snprintf(text, sizeof text, "%.1fs", value / 1000.0);
        return text;
    }
    return Duration(value / 1000);
}

// Where an attempt's file went: "done", "retry due 2026-12-13 19:44:45", "failed".
std::string Went(const JournalRecord& r) {
    std::string to = r.Get("to", "?");
    int64_t due;
    if (to == "retry" && ParseJournalTime(r.Get("due"), due)) to += " due " + LocalTimeMs(due);
    return to;
}

// One attempt's end as JSON, with the fields history shows and those show adds.
Json OutcomeJson(const JournalRecord& r) {
    Json out;
    out["time"] = IsoLocalTime(static_cast<time_t>(r.timeMs / 1000));
    out["epoch_ms"] = r.timeMs;
    PutText(out, "file", r.Get("file"));
    PutText(out, "kind", r.Get("kind"));
    PutNumber(out, "retry", r.Get("retry"));
    PutNumber(out, "result", r.Get("result"));
    if (r.detail.empty()) out["detail"] = nullptr;
    else PutText(out, "detail", r.detail);
    PutNumber(out, "ms", r.Get("ms"));
    PutText(out, "to", r.Get("to"));
    int64_t due;
    if (r.Has("due") && ParseJournalTime(r.Get("due"), due)) out["due_epoch_ms"] = due;
    if (r.Has("as")) PutText(out, "as", r.Get("as"));
    if (r.Has("user")) PutText(out, "user", r.Get("user"));   // a shell task run as its file's owner
    if (r.Has("out")) PutText(out, "out", r.Get("out"));
    return out;
}

std::string Head(const std::string& path, size_t maxBytes, bool& cut) {
    std::string text;
    cut = false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return text;
    FdCloser owner(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return text;
    text.resize(maxBytes);
    ssize_t got = read(fd, &text[0], maxBytes);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    cut = st.st_size > static_cast<off_t>(text.size());
    return text;
}

// The last `lines` lines of a file (from its last 16 KiB); false when it cannot be read.
bool Tail(const std::string& path, size_t lines, std::vector<std::string>& out) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    FdCloser owner(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    constexpr off_t kWindow = 16384;
    off_t from = st.st_size > kWindow ? st.st_size - kWindow : 0;
    std::string text(static_cast<size_t>(st.st_size - from), '\0');
    ssize_t got = pread(fd, &text[0], text.size(), from);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    std::vector<std::string> all;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        all.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    if (from > 0 && !all.empty()) all.erase(all.begin());   // a piece of a line
    size_t skip = all.size() > lines ? all.size() - lines : 0;
    out.assign(all.begin() + static_cast<long>(skip), all.end());
    return true;
}

}  // namespace

// A count as strtol reads it, above 0: "5" and " 5" count; "5x", "0" and "" do not.
bool PositiveCount(const std::string& text) {
    char* end;
    long count = strtol(text.c_str(), &end, 10);
    return !*end && count > 0;
}

namespace {

// The group a journal name belongs to: its task key, or (for a name korvend would not take) the
// name itself, after the links a retry of a task without a free name leaves (as=).
struct JournalGroups {
    std::map<std::string, std::string> alias;   // key of an earlier name -> the key of its group

    std::string Of(const std::string& file) const {
        std::string key = TaskKey(file);
        if (key.empty()) key = file;
        auto at = alias.find(key);
        return at == alias.end() ? key : at->second;
    }
};

// The journal records of the tasks a handle stands for, oldest first within each task, by task
// group: read from the end of the journal back to each task's first attempt (a start with retry
// 0). `wanted` holds the groups of the tasks found in the queue; a file name stops the reading
// once each of its tasks is complete, a job identifier reads on (older tasks of the job may follow).
std::map<std::string, std::vector<JournalRecord>> TaskRecords(const std::string& path, const TaskHandle& handle,
                                                              const std::set<std::string>& wanted, std::string& error) {
    std::map<std::string, std::vector<JournalRecord>> groups;
    if (path.empty()) return groups;
    JournalGroups names;
    std::set<std::string> complete;
    auto allComplete = [&] {
        for (const std::string& group : wanted)
            if (!complete.count(group)) return false;
        for (const auto& group : groups)
            if (!complete.count(group.first)) return false;
        return true;
    };
    JournalBackward journal(path);
    for (JournalRecord r; journal.Next(r);) {
        const std::string file = r.Get("file");
        if (r.Has("as")) {
            const std::string later = names.Of(r.Get("as")), earlier = names.Of(file);
            if (later != earlier && (wanted.count(later) || groups.count(later))) names.alias[earlier] = later;
        }
        const std::string group = names.Of(file);
        if (complete.count(group)) continue;   // an older task of the same name
        if (!wanted.count(group) && !groups.count(group) && MatchHandle(handle, file) == HandleMatch::None) continue;
        const bool first = r.event == "start" && r.Get("retry") == "0";
        groups[group].push_back(std::move(r));
        if (!first) continue;
        complete.insert(group);
        if (!handle.job && allComplete()) break;
    }
    error = journal.Error();
    for (auto& group : groups) std::reverse(group.second.begin(), group.second.end());
    return groups;
}

// What show tells of a task.
struct TaskFacts {
    std::string task;                      // its file's name now, or its last name in the journal
    const TaskEntry* entry = nullptr;      // its file in the queue, if any
    std::vector<std::string> command;      // the first lines of the file
    bool commandCut = false;
    std::vector<JournalRecord> records;    // its attempts in the journal, oldest first
    std::string note;                      // why the journal tells nothing, or a read error
    const JournalRecord* running = nullptr;
    bool runningAlive = false;             // the daemon that started it still lives
    bool journalKept = false;              // the journal exists, so a start would be in it
    std::string output;                    // where its output is, if known
    bool outputRead = false;
    std::string outputError;
    std::vector<std::string> outputLines;
};

const char* const kWhere[] = {"new (in the queue root)", "rejected (in the queue root; korvend never takes it)",
                              "scheduled (pending or running)", "retry", "failed"};

// The state of a task: a word for JSON and a text for people.
struct StateWords {
    const char* word;
    std::string text;
};

StateWords StateOf(const TaskFacts& facts, int64_t nowMs) {
    static const char* const kStates[] = {"new", "rejected", "scheduled", "retry", "failed"};
    const TaskEntry* entry = facts.entry;
    const bool runsNow = facts.running && facts.runningAlive;
    if (runsNow && (!entry || entry->state == TaskState::Scheduled))
        return {"running", "running (" + RunningText(AttemptOfStart(*facts.running), nowMs) + ")"};
    if (entry) {
        if (entry->state == TaskState::Scheduled && facts.journalKept) return {"scheduled", "scheduled (pending)"};
        return {kStates[static_cast<int>(entry->state)], kWhere[static_cast<int>(entry->state)]};
    }
    // No file left: the journal's last end says where it went.
    const JournalRecord* last = nullptr;
    for (const JournalRecord& r : facts.records)
        if (r.event == "end") last = &r;
    if (!last || (facts.running && !runsNow)) return {"gone", "gone (done, deleted, or renamed)"};
    const std::string to = last->Get("to");
    const std::string detail = last->detail.empty() ? "" : " (" + Printable(last->detail) + ")";
    if (to == "done") return {"done", "done"};
    if (to == "failed") return {"failed", "failed" + detail + "; its file has since left .failed"};
    if (to == "retry") return {"retried", "retried" + detail + "; its file has since left .retry"};
    return {"gone", "gone (done, deleted, or renamed)"};
}

void PrintShow(const QueueConfig& queue, const TaskFacts& facts, int64_t nowMs) {
    const TaskEntry* entry = facts.entry;
    std::cout << "task      " << Printable(facts.task) << "\n";
    std::cout << "queue     " << queue.name << " (" << Printable(queue.directory) << ")\n";
    std::cout << "state     " << StateOf(facts, nowMs).text << "\n";
    if (entry && entry->state == TaskState::Rejected) std::cout << "why       " << entry->reason << "\n";
    if (entry && entry->state != TaskState::Rejected) {
        std::cout << "priority  " << entry->priority << "\n";
        std::cout << "retry     " << entry->retry << "\n";
        std::cout << "type      " << TaskTypeExtensions[entry->type] << "\n";
        std::cout << (entry->state == TaskState::Retry ? "due       " : "time      ") << LocalTime(entry->stamp) << "\n";
        if (entry->state == TaskState::Failed) std::cout << "failed    " << LocalTime(entry->modified) << "\n";
    }
    if (entry) {
        std::cout << "command\n";
        for (const std::string& line : facts.command) std::cout << "  " << Printable(line) << "\n";
        if (facts.commandCut) std::cout << "  ...\n";
    }
    std::cout << "outcomes" << (facts.note.empty() ? "" : "  (" + facts.note + ")") << "\n";
    for (const JournalRecord& r : facts.records) {
        if (r.event != "end") continue;
        std::cout << "  " << LocalTimeMs(r.timeMs) << "  retry " << r.Get("retry", "?") << "  "
                  << (r.detail.empty() ? "-" : Printable(r.detail)) << "  result " << r.Get("result", "?") << "  "
                  << Took(r.Get("ms")) << "  -> " << Went(r);
        if (r.Has("as")) std::cout << " as " << Printable(r.Get("as"));
        if (r.Has("user")) std::cout << "  (ran as user " << Printable(r.Get("user")) << ")";
        std::cout << "\n";
    }
    if (const JournalRecord* running = facts.running)
        std::cout << "  " << LocalTimeMs(running->timeMs) << "  retry " << running->Get("retry", "?")
                  << "  running in slot " << running->Get("slot", "?") << " (daemon pid " << running->Get("pid", "?")
                  << ")\n";
    if (facts.output.empty()) return;
    if (!facts.outputRead) {
        std::cout << "output    " << Printable(facts.output) << " (" << facts.outputError << ")\n";
        return;
    }
    std::cout << "output    " << Printable(facts.output) << " (last lines)\n";
    for (const std::string& line : facts.outputLines) std::cout << "  " << Printable(line) << "\n";
}

Json ShowJson(const QueueConfig& queue, const TaskFacts& facts, int64_t nowMs) {
    const TaskEntry* entry = facts.entry;
    Json out;
    PutText(out, "task", facts.task);
    PutText(out, "queue", queue.name);
    PutText(out, "directory", queue.directory);
    out["state"] = StateOf(facts, nowMs).word;
    out["in_queue"] = entry != nullptr;
    if (entry && entry->state == TaskState::Rejected) out["reason"] = entry->reason;
    if (entry && entry->state != TaskState::Rejected) {
        out["priority"] = entry->priority;
        out["retry"] = entry->retry;
        out["type"] = TaskTypeExtensions[entry->type];
        out["kind"] = TaskTypeExtensions[entry->type];   // the name history and top give it
        out[entry->state == TaskState::Retry ? "due_epoch" : "epoch"] = static_cast<long long>(entry->stamp);
        if (entry->state == TaskState::Failed) out["failed_epoch"] = static_cast<long long>(entry->modified);
    }
    if (entry) {
        Json command = Json::array();
        for (const std::string& line : facts.command) {
            Json text;
            PutText(text, "line", line);
            command.push_back(text);
        }
        out["command"] = command;
        out["command_cut"] = facts.commandCut;
    }
    if (facts.note.empty()) out["journal_note"] = nullptr;
    else PutText(out, "journal_note", facts.note);
    Json outcomes = Json::array();
    for (const JournalRecord& r : facts.records)
        if (r.event == "end") outcomes.push_back(OutcomeJson(r));
    out["outcomes"] = outcomes;
    if (const JournalRecord* running = facts.running) {
        Json run;
        run["epoch_ms"] = running->timeMs;
        run["started_epoch_ms"] = running->timeMs;   // the name list and top give it
        PutText(run, "file", running->Get("file"));
        PutNumber(run, "retry", running->Get("retry"));
        PutNumber(run, "slot", running->Get("slot"));
        PutNumber(run, "pid", running->Get("pid"));
        run["daemon_alive"] = facts.runningAlive;
        run["running_ms"] = nowMs > running->timeMs ? nowMs - running->timeMs : 0;
        out["running"] = run;
    } else {
        out["running"] = nullptr;
    }
    if (facts.output.empty()) {
        out["output"] = nullptr;
    } else {
        Json output;
        PutText(output, "path", facts.output);
        if (!facts.outputRead) output["error"] = facts.outputError;
        Json lines = Json::array();
        for (const std::string& line : facts.outputLines) {
            Json text;
            PutText(text, "line", line);
            lines.push_back(text);
        }
        output["last_lines"] = lines;
        out["output"] = output;
    }
    return out;
}

// The file's first lines, its running attempt, and where its output is.
void CompleteFacts(const QueueConfig& queue, TaskFacts& facts) {
    if (const TaskEntry* entry = facts.entry) {
        static const char* const kSub[] = {"/", "/", "/.scheduled/", "/.retry/", "/.failed/"};
        bool cut;
        std::string content = Head(queue.directory + kSub[static_cast<int>(entry->state)] + entry->file, 4096, cut);
        for (size_t start = 0; start < content.size() && facts.command.size() < 10;) {
            size_t end = content.find('\n', start);
            facts.command.push_back(content.substr(start, end == std::string::npos ? end : end - start));
            start = end == std::string::npos ? content.size() : end + 1;
        }
        facts.commandCut = cut || facts.command.size() == 10;
    }
    for (const JournalRecord& r : facts.records) {
        if (r.event == "start") facts.running = &r;
        else if (r.event == "end") facts.running = nullptr;
        if (r.event == "end" && r.Has("out")) facts.output = r.Get("out");
    }
    if (facts.running) facts.runningAlive = ProcessAlive(atol(facts.running->Get("pid").c_str()));
    if (facts.task.empty() && !facts.records.empty()) {
        const JournalRecord& last = facts.records.back();
        facts.task = last.Has("as") ? last.Get("as") : last.Get("file");
    }
    // A running shell task writes its output where the wrapper keeps it, under the name it runs as.
    const char* outputDir = getenv("KORVEND_TASK_OUTPUT");
    if (facts.running && facts.running->Has("out")) facts.output = facts.running->Get("out");
    else if (facts.running && outputDir && *outputDir)
        facts.output = std::string(outputDir) + "/" + facts.running->Get("file") + ".out";
    if (facts.output.empty() && facts.entry && outputDir && *outputDir) {
        std::string candidate = std::string(outputDir) + "/" + facts.entry->file + ".out";
        if (access(candidate.c_str(), F_OK) == 0) facts.output = candidate;
    }
    if (!facts.output.empty()) {
        facts.outputRead = Tail(facts.output, 15, facts.outputLines);
        if (!facts.outputRead)
            facts.outputError = errno == EACCES ? "not yours to read: a producer reads only their own tasks' output, "
                                                  "the operator group every one"
                                                : strerror(errno);
    }
}

// One TaskFacts per task the handle stands for: those in the queue, then those only the journal
// knows, each in the order of its first attempt (or its time stamp).
std::vector<TaskFacts> GatherTasks(const Context& ctx, const QueueConfig& queue, const QueueScan& scan,
                                   const TaskHandle& handle) {
    std::map<std::string, TaskFacts> tasks;
    JournalGroups groups;
    for (const TaskEntry* entry : FindTasks(scan, handle)) {
        TaskFacts& facts = tasks[groups.Of(entry->file)];
        if (!facts.entry || entry->state != TaskState::Rejected) {
            facts.entry = entry;
            facts.task = entry->file;
        }
    }
    std::string note;
    std::string path = QueueJournalFile(ctx, queue, note);
    std::set<std::string> wanted;
    for (const auto& task : tasks) wanted.insert(task.first);
    std::string error;
    auto records = TaskRecords(path, handle, wanted, error);
    if (!error.empty()) note = Printable(error);
    const bool kept = !path.empty() && (access(path.c_str(), F_OK) == 0 || access((path + ".1").c_str(), F_OK) == 0);
    if (!path.empty() && records.empty() && !kept) note = "the journal " + Printable(path) + " holds nothing yet";
    for (auto& group : records) tasks[group.first].records = std::move(group.second);

    std::vector<TaskFacts> ordered;
    for (auto& task : tasks) {
        task.second.note = note;
        task.second.journalKept = kept;
        ordered.push_back(std::move(task.second));
    }
    auto since = [](const TaskFacts& f) {
        return f.records.empty() ? static_cast<int64_t>(f.entry ? f.entry->stamp : 0) * 1000 : f.records.front().timeMs;
    };
    std::stable_sort(ordered.begin(), ordered.end(), [&](const TaskFacts& a, const TaskFacts& b) {
        if ((a.entry != nullptr) != (b.entry != nullptr)) return a.entry != nullptr;
        return since(a) < since(b);
    });
    for (TaskFacts& facts : ordered) CompleteFacts(queue, facts);
    return ordered;
}

}  // namespace

std::vector<Json> ShowDocuments(const Context& ctx, const QueueConfig& queue, const TaskHandle& handle) {
    QueueScan scan = ScanQueue(queue.directory);
    std::vector<TaskFacts> tasks = GatherTasks(ctx, queue, scan, handle);
    std::vector<Json> documents;
    const int64_t nowMs = NowMs();
    for (const TaskFacts& facts : tasks) documents.push_back(ShowJson(queue, facts, nowMs));
    return documents;
}

int Show(Context& ctx, const ScannedArgs& args) {
    const std::vector<std::string>& operands = args.operands;
    if (operands.size() != 2) return UsageError(ctx, "show: give a queue and one task file name");
    if (args.Has("--follow") && args.Has("--json")) return UsageError(ctx, "show: --follow prints text only");
    const std::string& task = operands[1];
    TaskHandle handle;
    std::string problem;
    if (!ParseTaskHandle(task, handle, problem)) return Fail(Refusing(task, problem));
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, operands[0], queue)) return rc;
    if (args.Has("--follow")) return FollowTask(ctx, queue, handle);

    QueueScan scan = ScanQueue(queue.directory);
    std::vector<TaskFacts> tasks = GatherTasks(ctx, queue, scan, handle);
    if (tasks.empty())
        return Fail(Printable(task) + " is neither in " + Printable(queue.directory) + " nor in its journal");
    const int64_t nowMs = NowMs();
    for (size_t i = 0; i < tasks.size(); ++i) {
        if (args.Has("--json")) {
            std::cout << JsonLine(ShowJson(queue, tasks[i], nowMs)) << "\n";
            continue;
        }
        if (i > 0) std::cout << "\n";
        PrintShow(queue, tasks[i], nowMs);
    }
    return kExitOk;
}

namespace {

// The last `last` outcomes of the queue's journal (of `result` only, when given), oldest first:
// read from the newest back until they are found.
std::vector<JournalRecord> LastOutcomes(const Context& ctx, const QueueConfig& queue, const std::string& result,
                                        size_t last, std::string& note) {
    std::string path = QueueJournalFile(ctx, queue, note);
    std::vector<JournalRecord> shown;
    if (!path.empty()) {
        JournalBackward journal(path);
        bool any = false;
        for (JournalRecord r; shown.size() < last && journal.Next(r);) {
            any = true;
            if (r.event != "end") continue;
            if (!result.empty() && r.Get("to") != result && r.detail != result) continue;
            shown.push_back(std::move(r));
        }
        if (!journal.Error().empty()) note = Printable(journal.Error());
        else if (!any) note = "the journal " + Printable(path) + " holds nothing yet";
    }
    std::reverse(shown.begin(), shown.end());
    return shown;
}

Json HistoryLine(const QueueConfig& queue, const JournalRecord& r) {
    Json line;
    PutText(line, "queue", queue.name);
    const Json outcome = OutcomeJson(r);
    for (auto field = outcome.begin(); field != outcome.end(); ++field) line[field.key()] = field.value();
    return line;
}

}  // namespace

std::vector<Json> HistoryDocuments(const Context& ctx, const QueueConfig& queue, const std::string& result,
                                   size_t last, std::string& note) {
    std::vector<Json> lines;
    for (const JournalRecord& r : LastOutcomes(ctx, queue, result, last, note)) lines.push_back(HistoryLine(queue, r));
    return lines;
}

int History(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const std::string result = args.Value("--result");
    const size_t last = static_cast<size_t>(strtol(args.Value("--last", "20").c_str(), nullptr, 10));
    if (queueArg.empty()) return UsageError(ctx, "history: which queue?");
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    std::string note;
    const std::vector<JournalRecord> shown = LastOutcomes(ctx, queue, result, last, note);
    if (!note.empty()) std::cerr << "korvctl: " << note << "\n";
    if (args.Has("--json")) {
        for (const JournalRecord& r : shown) std::cout << JsonLine(HistoryLine(queue, r)) << "\n";
        return kExitOk;
    }
    printf("%-19s  %-5s %5s  %-12s %8s  %7s  %-30s  %s\n", "TIME", "TYPE", "RETRY", "DETAIL", "RESULT", "TOOK", "WENT",
           "FILE");
    for (const JournalRecord& r : shown)
        printf("%-19s  %-5s %5s  %-12s %8s  %7s  %-30s  %s\n", LocalTimeMs(r.timeMs).c_str(), r.Get("kind").c_str(),
               r.Get("retry").c_str(), Printable(r.detail.empty() ? "-" : r.detail).c_str(), r.Get("result").c_str(),
               Took(r.Get("ms")).c_str(), Went(r).c_str(), Printable(r.Get("file")).c_str());
    return kExitOk;
}
