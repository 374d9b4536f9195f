// showhistory.cpp - korvctl show and history: one task's state, command, outcomes and output, and
// the last outcomes of a queue, read from the queue tree and the outcome journal (journalreader.h).
//
// Both only read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "commands.h"
#include "ctlutil.h"
#include "journal.h"
#include "journalreader.h"
#include "queuetree.h"

namespace {

// The journal of a queue: its records, or a note saying why there are none.
std::vector<JournalRecord> QueueJournal(const Context& ctx, const QueueConfig& queue, std::string& note) {
    std::string dir = ReadJournalDir(ctx.configPath, ctx.home);
    if (dir.empty()) {
        note = "no outcome journal: " + ctx.configPath + " sets no JOURNAL_DIR";
        return {};
    }
    std::string path = JournalPathFor(dir, queue.directory);
    std::string error;
    std::vector<JournalRecord> records = ReadJournal(path, error);
    if (!error.empty()) note = Printable(error);
    else if (records.empty()) note = "the journal " + Printable(path) + " holds nothing yet";
    return records;
}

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

std::string Head(const std::string& path, size_t maxBytes, bool& cut) {
    std::string text;
    cut = false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return text;
    FdOwner owner(fd);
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
    FdOwner owner(fd);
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

int Show(Context& ctx, const ScannedArgs& args) {
    const std::vector<std::string>& operands = args.operands;
    if (operands.size() != 2) return UsageError(ctx, "show: give a queue and one task file name");
    const std::string& task = operands[1];
    std::string problem = CheckPlainName(task);
    if (!problem.empty()) return Fail("refusing " + JsonString(task) + ": " + problem);
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, operands[0], queue)) return rc;

    QueueScan scan = ScanQueue(queue.directory);
    const TaskEntry* entry = nullptr;
    for (const TaskEntry& t : scan.tasks)
        if (t.file == task && (!entry || t.state != TaskState::Rejected)) entry = &t;

    // The task's names over its attempts: a retry renames the file, and the journal says so (as=).
    std::string note;
    std::vector<JournalRecord> records = QueueJournal(ctx, queue, note);
    std::set<std::string> names{task};
    for (auto r = records.rbegin(); r != records.rend(); ++r)
        if (r->Has("as") && names.count(r->Get("as"))) names.insert(r->Get("file"));
    std::vector<const JournalRecord*> mine;
    for (const JournalRecord& r : records)
        if (names.count(r.Get("file"))) mine.push_back(&r);
    if (!entry && mine.empty())
        return Fail(Printable(task) + " is neither in " + Printable(queue.directory) + " nor in its journal");

    std::cout << "task      " << Printable(task) << "\n";
    std::cout << "queue     " << queue.name << " (" << Printable(queue.directory) << ")\n";
    static const char* const kWhere[] = {"new (in the queue root)", "rejected (in the queue root; korvend never takes it)",
                                         "scheduled (pending or running)", "retry", "failed"};
    std::cout << "state     " << (entry ? kWhere[static_cast<int>(entry->state)] : "gone (done, deleted, or renamed)")
              << "\n";
    if (entry && entry->state == TaskState::Rejected) std::cout << "why       " << entry->reason << "\n";
    std::string directory;
    if (entry && entry->state != TaskState::Rejected) {
        std::cout << "priority  " << entry->priority << "\n";
        std::cout << "retry     " << entry->retry << "\n";
        std::cout << "type      " << TaskTypeExtensions[entry->type] << "\n";
        std::cout << (entry->state == TaskState::Retry ? "due       " : "time      ") << LocalTime(entry->stamp) << "\n";
        if (entry->state == TaskState::Failed) std::cout << "failed    " << LocalTime(entry->modified) << "\n";
    }
    if (entry) {
        static const char* const kSub[] = {"/", "/", "/.scheduled/", "/.retry/", "/.failed/"};
        bool cut;
        std::string content = Head(queue.directory + kSub[static_cast<int>(entry->state)] + task, 4096, cut);
        std::cout << "command\n";
        size_t shown = 0;
        for (size_t start = 0; start < content.size() && shown < 10; ++shown) {
            size_t end = content.find('\n', start);
            std::cout << "  " << Printable(content.substr(start, end == std::string::npos ? end : end - start)) << "\n";
            start = end == std::string::npos ? content.size() : end + 1;
        }
        if (cut || shown == 10) std::cout << "  ...\n";
    }

    std::cout << "outcomes" << (note.empty() ? "" : "  (" + note + ")") << "\n";
    std::string output;
    const JournalRecord* running = nullptr;
    for (const JournalRecord* r : mine) {
        if (r->event == "start") {
            running = r;
            continue;
        }
        if (r->event != "end") continue;
        running = nullptr;
        std::cout << "  " << LocalTimeMs(r->timeMs) << "  retry " << r->Get("retry", "?") << "  "
                  << (r->detail.empty() ? "-" : Printable(r->detail)) << "  result " << r->Get("result", "?") << "  "
                  << Took(r->Get("ms")) << "  -> " << Went(*r);
        if (r->Has("as")) std::cout << " as " << Printable(r->Get("as"));
        if (r->Has("user")) std::cout << "  (ran as user " << Printable(r->Get("user")) << ")";
        std::cout << "\n";
        if (r->Has("out")) output = r->Get("out");
    }
    if (running) std::cout << "  " << LocalTimeMs(running->timeMs) << "  retry " << running->Get("retry", "?")
                           << "  running in slot " << running->Get("slot", "?") << " (daemon pid "
                           << running->Get("pid", "?") << ")\n";
    // A running shell task writes its output where the wrapper keeps it, under the name it runs as.
    const char* outputDir = getenv("KORVEND_TASK_OUTPUT");
    if (running && outputDir && *outputDir) output = std::string(outputDir) + "/" + running->Get("file") + ".out";
    if (output.empty() && entry && outputDir && *outputDir) {
        std::string candidate = std::string(outputDir) + "/" + task + ".out";
        if (access(candidate.c_str(), F_OK) == 0) output = candidate;
    }
    if (!output.empty()) {
        std::vector<std::string> lines;
        if (Tail(output, 15, lines)) {
            std::cout << "output    " << Printable(output) << " (last lines)\n";
            for (const std::string& line : lines) std::cout << "  " << Printable(line) << "\n";
        } else {
            std::cout << "output    " << Printable(output) << " (" << strerror(errno) << ")\n";
        }
    }
    return kExitOk;
}

int History(Context& ctx, const ScannedArgs& args) {
    const std::string queueArg = args.Operand(0);
    const std::string result = args.Value("--result");
    const long last = strtol(args.Value("--last", "20").c_str(), nullptr, 10);
    if (queueArg.empty()) return UsageError(ctx, "history: which queue?");
    QueueConfig queue;
    if (int rc = ResolveQueue(ctx, queueArg, queue)) return rc;
    std::string note;
    std::vector<JournalRecord> records = QueueJournal(ctx, queue, note);
    std::vector<const JournalRecord*> shown;
    for (const JournalRecord& r : records) {
        if (r.event != "end") continue;
        if (!result.empty() && r.Get("to") != result && r.detail != result) continue;
        shown.push_back(&r);
    }
    if (shown.size() > static_cast<size_t>(last)) shown.erase(shown.begin(), shown.end() - last);
    if (!note.empty()) std::cerr << "korvctl: " << note << "\n";
    printf("%-19s  %-5s %5s  %-12s %8s  %7s  %-30s  %s\n", "TIME", "TYPE", "RETRY", "DETAIL", "RESULT", "TOOK", "WENT",
           "FILE");
    for (const JournalRecord* r : shown)
        printf("%-19s  %-5s %5s  %-12s %8s  %7s  %-30s  %s\n", LocalTimeMs(r->timeMs).c_str(), r->Get("kind").c_str(),
               r->Get("retry").c_str(), Printable(r->detail.empty() ? "-" : r->detail).c_str(), r->Get("result").c_str(),
               Took(r->Get("ms")).c_str(), Went(*r).c_str(), Printable(r->Get("file")).c_str());
    return kExitOk;
}
