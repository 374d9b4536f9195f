// showhistory.cpp - korvctl show and history: one task's state, command, outcomes and output, and
// the last outcomes of a queue, read from the queue tree and the outcome journal (journalreader.h),
// as text or as JSON (jsonout.h).
//
// Both only read, and both read the journal from its end: history until it has its <n> outcomes,
// show until the task's first attempt, so that neither costs more on a large journal than what it
// shows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <set>

#include "commands.h"
#include "ctlutil.h"
#include "journal.h"
#include "journalreader.h"
#include "jsonout.h"
#include "queuejournal.h"
#include "queuetree.h"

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

// A number of a journal field as JSON: a number when it is one, else the text.
void PutNumber(Json& object, const std::string& key, const std::string& text) {
    char* end;
    long long value = strtoll(text.c_str(), &end, 10);
    if (!text.empty() && !*end) object[key] = value;
    else PutText(object, key, text);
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

// The journal records of one task, oldest first: read from the end of the journal back to the
// task's first attempt (a start with retry 0), following its names over retries (as=).
std::vector<JournalRecord> TaskRecords(const std::string& path, const std::string& task, std::string& error) {
    std::vector<JournalRecord> mine;
    if (path.empty()) return mine;
    std::set<std::string> names{task};
    JournalBackward journal(path);
    for (JournalRecord r; journal.Next(r);) {
        if (r.Has("as") && names.count(r.Get("as"))) names.insert(r.Get("file"));
        if (!names.count(r.Get("file"))) continue;
        const bool first = r.event == "start" && r.Get("retry") == "0";
        mine.push_back(std::move(r));
        if (first) break;
    }
    error = journal.Error();
    std::reverse(mine.begin(), mine.end());
    return mine;
}

// What show tells of a task.
struct TaskFacts {
    const TaskEntry* entry = nullptr;      // its file in the queue, if any
    std::vector<std::string> command;      // the first lines of the file
    bool commandCut = false;
    std::vector<JournalRecord> records;    // its attempts in the journal, oldest first
    std::string note;                      // why the journal tells nothing, or a read error
    const JournalRecord* running = nullptr;
    std::string output;                    // where its output is, if known
    bool outputRead = false;
    std::string outputError;
    std::vector<std::string> outputLines;
};

const char* const kWhere[] = {"new (in the queue root)", "rejected (in the queue root; korvend never takes it)",
                              "scheduled (pending or running)", "retry", "failed"};

void PrintShow(const QueueConfig& queue, const std::string& task, const TaskFacts& facts) {
    const TaskEntry* entry = facts.entry;
    std::cout << "task      " << Printable(task) << "\n";
    std::cout << "queue     " << queue.name << " (" << Printable(queue.directory) << ")\n";
    std::cout << "state     " << (entry ? kWhere[static_cast<int>(entry->state)] : "gone (done, deleted, or renamed)")
              << "\n";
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

void PrintShowJson(const QueueConfig& queue, const std::string& task, const TaskFacts& facts) {
    const TaskEntry* entry = facts.entry;
    static const char* const kStates[] = {"new", "rejected", "scheduled", "retry", "failed"};
    Json out;
    PutText(out, "task", task);
    PutText(out, "queue", queue.name);
    PutText(out, "directory", queue.directory);
    out["state"] = entry ? kStates[static_cast<int>(entry->state)] : "gone";
    if (entry && entry->state == TaskState::Rejected) out["reason"] = entry->reason;
    if (entry && entry->state != TaskState::Rejected) {
        out["priority"] = entry->priority;
        out["retry"] = entry->retry;
        out["type"] = TaskTypeExtensions[entry->type];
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
        PutText(run, "file", running->Get("file"));
        PutNumber(run, "retry", running->Get("retry"));
        PutNumber(run, "slot", running->Get("slot"));
        PutNumber(run, "pid", running->Get("pid"));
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
    std::cout << JsonLine(out) << "\n";
}

}  // namespace

int Show(Context& ctx, const ScannedArgs& args) {
    const std::vector<std::string>& operands = args.operands;
    if (operands.size() != 2) return UsageError(ctx, "show: give a queue and one task file name");
    const std::string& task = operands[1];
    std::string problem = CheckPlainName(task);
    if (!problem.empty()) return Fail("refusing " + JsonString(task) + ": " + problem);
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, operands[0], queue)) return rc;

    TaskFacts facts;
    QueueScan scan = ScanQueue(queue.directory);
    for (const TaskEntry& t : scan.tasks)
        if (t.file == task && (!facts.entry || t.state != TaskState::Rejected)) facts.entry = &t;

    std::string path = QueueJournalFile(ctx, queue, facts.note);
    std::string error;
    facts.records = TaskRecords(path, task, error);
    if (!error.empty()) facts.note = Printable(error);
    else if (!path.empty() && facts.records.empty() && access(path.c_str(), F_OK) != 0 &&
             access((path + ".1").c_str(), F_OK) != 0)
        facts.note = "the journal " + Printable(path) + " holds nothing yet";
    if (!facts.entry && facts.records.empty())
        return Fail(Printable(task) + " is neither in " + Printable(queue.directory) + " nor in its journal");

    if (const TaskEntry* entry = facts.entry) {
        static const char* const kSub[] = {"/", "/", "/.scheduled/", "/.retry/", "/.failed/"};
        bool cut;
        std::string content = Head(queue.directory + kSub[static_cast<int>(entry->state)] + task, 4096, cut);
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
    // A running shell task writes its output where the wrapper keeps it, under the name it runs as.
    const char* outputDir = getenv("KORVEND_TASK_OUTPUT");
    if (facts.running && outputDir && *outputDir)
        facts.output = std::string(outputDir) + "/" + facts.running->Get("file") + ".out";
    if (facts.output.empty() && facts.entry && outputDir && *outputDir) {
        std::string candidate = std::string(outputDir) + "/" + task + ".out";
        if (access(candidate.c_str(), F_OK) == 0) facts.output = candidate;
    }
    if (!facts.output.empty()) {
        facts.outputRead = Tail(facts.output, 15, facts.outputLines);
        if (!facts.outputRead) facts.outputError = strerror(errno);
    }
    if (args.Has("--json")) PrintShowJson(queue, task, facts);
    else PrintShow(queue, task, facts);
    return kExitOk;
}

int History(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const std::string result = args.Value("--result");
    const size_t last = static_cast<size_t>(strtol(args.Value("--last", "20").c_str(), nullptr, 10));
    if (queueArg.empty()) return UsageError(ctx, "history: which queue?");
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    std::string note;
    std::string path = QueueJournalFile(ctx, queue, note);
    // From the newest outcome back, until <n> are found.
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
    if (!note.empty()) std::cerr << "korvctl: " << note << "\n";
    if (args.Has("--json")) {
        for (const JournalRecord& r : shown) {
            Json line;
            PutText(line, "queue", queue.name);
            const Json outcome = OutcomeJson(r);
            for (auto field = outcome.begin(); field != outcome.end(); ++field) line[field.key()] = field.value();
            std::cout << JsonLine(line) << "\n";
        }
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
