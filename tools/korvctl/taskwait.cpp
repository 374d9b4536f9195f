// taskwait.cpp - following tasks until they are finished for good (taskwait.h).
#include "taskwait.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <utility>
#include <thread>

#include "attemptfollow.h"
#include "ctlutil.h"
#include "fileparser.h"
#include "journalreader.h"
#include "queuelock.h"
#include "queuetree.h"
#include "runningattempts.h"

namespace {

// Pause between turns of the wait loop. It bounds how late a journal line, new output or an
// interrupt is noticed.
constexpr auto kPoll = std::chrono::milliseconds(200);
// Least time between CheckPresence calls. With kChecksBeforeGone at 2, a file must be absent in
// two checks at least this far apart before its task is judged gone.
constexpr auto kPresenceCheck = std::chrono::seconds(2);
constexpr int kChecksBeforeGone = 2;   // a move and its journal line are not written at one instant

// A task is Waiting until a start line, Running until its end line, and Finished once its outcome
// is fixed; Finished is never left.
enum class Phase { Waiting, Running, Finished };

// One task followed.
struct Watched {
    // Cleared on every start or end line; PresentIn treats an empty name as absent, so a cleared
    // name never counts as present.
    std::string rootName;   // its name in the queue root, until the daemon takes it
    // Journal lines are matched against this by their "file" field, and an end line's "as" renames
    // it.
    std::string tracked;    // its name in .scheduled, .retry or .failed
    Phase phase = Phase::Waiting;
    int code = kWaitDone;
    std::string outcome;    // "done (exit=0, attempt 1)"
    std::string output;     // the running attempt's output file, when followed
    // Bytes of the output already copied; reset to 0 when an attempt starts.
    off_t offset = 0;
    int missing = 0;        // presence checks in a row that found its file nowhere a task waits
};

// The canonical name korvend gives a file it takes from the root.
std::string Canonical(const std::string& file) {
    FileParser parser(file.c_str());
    // A name korvend would not parse, or one that renders empty, is kept as given.
    const std::string name = parser.m_bValid ? FileNameOf(parser) : std::string();
    return name.empty() ? file : name;
}

// The exit code an end line of a task's last attempt stands for.
int CodeOfEnd(const JournalRecord& end) {
    // The "to" test comes first, so an end line that moved the file to done counts as done
    // whatever other fields it has; cancelled ranks before timeout.
    const std::string to = end.Get("to");
    if (to == "done") return kWaitDone;
    if (end.Has("cancelled")) return kWaitCancelled;
    if (end.Has("timeout")) return kWaitTimedOut;
    return kWaitFailed;
}

const char* WordOf(int code) {
    switch (code) {
        case kWaitDone: return "done";
        case kWaitCancelled: return "cancelled";
        case kWaitTimedOut: return "timed out";
        case kWaitNoSuchTask: return "no such task";
        default: return "failed";
    }
}

// "done (exit=0, attempt 2)" from the end line of the last attempt.
std::string OutcomeOfEnd(const JournalRecord& end) {
    // A done line with retry "1" and detail "exit=0" gives "done (exit=0, attempt 2)". Without a
    // detail it shows the result field, or "?" when that is absent. atol reads a non-numeric retry
    // as 0.
    const std::string detail = end.detail.empty() ? "result " + end.Get("result", "?") : end.detail;
    const long retry = atol(end.Get("retry", "0").c_str());
    return std::string(WordOf(CodeOfEnd(end))) + " (" + detail + ", attempt " + std::to_string(retry + 1) + ")";
}

void Finish(Watched& watched, int code, const std::string& outcome) {
    watched.phase = Phase::Finished;
    watched.code = code;
    watched.outcome = outcome;
}

bool PresentIn(const std::string& directory, const std::string& name) {
    struct stat st;
    // lstat does not follow symbolic links, so only a regular file under the name counts; an empty
    // name is always absent.
    return !name.empty() && lstat((directory + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The latest end line the journal keeps for the file `name` (by its name while it ran, or the
// name it was filed under); false when none.
bool LastEndOf(const std::string& journalPath, const std::string& name, JournalRecord& end) {
    // The journal is read from its end, so the first end line that matches is the latest.
    JournalBackward journal(journalPath);
    for (JournalRecord r; journal.Next(r);)
        if (r.event == "end" && (r.Get("file") == name || r.Get("as") == name)) {
            end = r;
            return true;
        }
    return false;
}

// The tasks a handle stands for that have left the queue: the latest end line of each, from
// the journal's end (every task of a job; for a file name the latest one).
std::vector<JournalRecord> FinishedInJournal(const std::string& journalPath, const TaskHandle& handle) {
    std::vector<JournalRecord> ends;
    std::set<std::string> keys;
    JournalBackward journal(journalPath);
    for (JournalRecord r; journal.Next(r);) {
        if (r.event != "end") continue;
        const std::string file = r.Get("file");
        // A line counts when either the name the file ran under or the "as" name it was filed
        // under matches the handle.
        if (MatchHandle(handle, file) == HandleMatch::None &&
            (!r.Has("as") || MatchHandle(handle, r.Get("as")) == HandleMatch::None))
            continue;
        // Keyed by TaskKey of the running name, so older end lines of a task already taken, such
        // as earlier retries under other stamps, are skipped. A file-name handle stops at its
        // first match.
        if (!keys.insert(TaskKey(file)).second) continue;
        ends.push_back(r);
        if (!handle.job) break;
    }
    return ends;
}

// A task whose file was found in the queue.
Watched WatchEntry(const TaskEntry& entry, const std::vector<RunningAttempt>& running, const std::string& journalPath) {
    Watched watched;
    switch (entry.state) {
        case TaskState::New:
            // A root file keeps its root name for presence checks, while `tracked` holds the
            // canonical name the daemon uses in journal lines once it takes the file.
            watched.rootName = entry.file;
            watched.tracked = Canonical(entry.file);
            break;
        case TaskState::Rejected:
            Finish(watched, kWaitFailed, "failed (korvend does not take it: " + entry.reason + ")");
            watched.tracked = entry.file;
            break;
        case TaskState::Scheduled:
        case TaskState::Retry:
            watched.tracked = entry.file;
            // A task already running when the watch begins gets its output path now; its offset
            // stays 0.
            if (const RunningAttempt* attempt = RunningAs(running, entry.file)) {
                watched.phase = Phase::Running;
                watched.output = AttemptOutputPath(attempt->output, attempt->kind, attempt->file);
            }
            break;
        case TaskState::Failed: {
            watched.tracked = entry.file;
            JournalRecord end;
            // The journal's outcome is used only when its latest end line for this file records
            // the move to failed; otherwise a generic failed outcome is given.
            if (LastEndOf(journalPath, entry.file, end) && end.Get("to") == "failed")
                Finish(watched, CodeOfEnd(end), OutcomeOfEnd(end));
            else
                Finish(watched, kWaitFailed, "failed (in .failed)");
            break;
        }
    }
    return watched;
}

// The tasks the handles stand for, as the queue and its journal show them now.
std::vector<Watched> Resolve(const WaitRequest& request) {
    std::vector<Watched> all;
    std::string error;
    // The running attempts and the queue are each read once and shared by all handles; the error
    // text is not used.
    const std::vector<RunningAttempt> running = AttemptsRunningNow(request.journalPath, error);
    const QueueScan scan = ScanQueue(request.queueDirectory);
    std::set<std::string> seen;
    for (const TaskHandle& handle : request.handles) {
        std::vector<const TaskEntry*> entries = FindTasks(scan, handle);
        std::vector<Watched> found;
        for (const TaskEntry* entry : entries) found.push_back(WatchEntry(*entry, running, request.journalPath));
        // The journal is consulted only when the queue holds nothing for this handle.
        if (found.empty()) {
            for (const JournalRecord& end : FinishedInJournal(request.journalPath, handle)) {
                Watched watched;
                watched.tracked = end.Has("as") ? end.Get("as") : end.Get("file");
                // A last end line that sent the task to retry, with no file left in the queue,
                // leaves no outcome to report.
                if (end.Get("to") == "retry")
                    Finish(watched, kWaitNoSuchTask, "no such task (its file has left .retry)");
                else
                    Finish(watched, CodeOfEnd(end), OutcomeOfEnd(end));
                found.push_back(watched);
            }
        }
        // If neither the queue nor the journal knows the handle, one no-such-task entry under the
        // handle's own text is added, so Code and the listing report it.
        if (found.empty()) {
            Watched watched;
            watched.tracked = handle.text;
            Finish(watched, kWaitNoSuchTask, "no such task in " + Printable(request.queueDirectory) + " or its journal");
            found.push_back(watched);
        }
        // A task named by several handles is kept once, by its tracked name; the first handle's
        // entry wins.
        for (Watched& watched : found)
            if (seen.insert(watched.tracked).second) all.push_back(watched);
    }
    return all;
}

bool AnyNoSuchTask(const std::vector<Watched>& all) {
    return std::any_of(all.begin(), all.end(), [](const Watched& w) { return w.code == kWaitNoSuchTask; });
}

class Watch {
public:
    Watch(const WaitRequest& request, std::vector<Watched> tasks)
        : m_request(request), m_tasks(std::move(tasks)), m_terminal(isatty(STDOUT_FILENO)) {}

    bool AllFinished() const {
        return std::all_of(m_tasks.begin(), m_tasks.end(), [](const Watched& w) { return w.phase == Phase::Finished; });
    }

    void Take(const JournalRecord& record) {
        // Each line goes to every unfinished task tracked under its "file" name. Because Ended may
        // rename `tracked` to the "as" name, later lines about the retried file find the same
        // task.
        const std::string file = record.Get("file");
        for (Watched& watched : m_tasks) {
            if (watched.phase == Phase::Finished || watched.tracked != file) continue;
            if (record.event == "start") Started(watched, record);
            else if (record.event == "end") Ended(watched, record);
        }
    }

    void CopyOutput() {
        if (!m_request.follow) return;
        for (Watched& watched : m_tasks)
            if (watched.phase == Phase::Running && !watched.output.empty())
                CopyGrowth(watched.output, watched.offset, m_terminal);
    }

    // Tasks whose file has left the queue without a journal line.
    void CheckPresence() {
        const std::string root = m_request.queueDirectory;
        for (Watched& watched : m_tasks) {
            if (watched.phase == Phase::Finished) continue;
            // The places where a task waits are the root, checked under the root name, and
            // .scheduled and .retry, checked under the tracked name; any hit resets the miss
            // count.
            if (PresentIn(root, watched.rootName) || PresentIn(root + "/.scheduled", watched.tracked) ||
                PresentIn(root + "/.retry", watched.tracked)) {
                watched.missing = 0;
                continue;
            }
            // A task is judged only after kChecksBeforeGone misses in a row. Then a file in
            // .failed gives failed, and no file gives no such task.
            if (++watched.missing < kChecksBeforeGone) continue;
            if (PresentIn(root + "/.failed", watched.tracked))
                Finish(watched, kWaitFailed, "failed (moved to .failed)");
            else
                Finish(watched, kWaitNoSuchTask, "no such task (its file has left the queue without an outcome)");
        }
    }

    // A task that ran before the watch began: its last attempt's output and result; false when
    // the journal keeps no attempt of it.
    bool ShowLastAttempt(const Watched& watched) {
        JournalRecord end;
        // Looked up by the tracked name; LastEndOf also matches a line's "as" field.
        if (!LastEndOf(m_request.journalPath, watched.tracked, end)) return false;
        off_t offset = 0;
        const std::string output = AttemptOutputPath(end.Get("out"), end.Get("kind"), end.Get("file"));
        // An unreadable output sets the refusal and still returns true, so the caller must test
        // Refusal. The local offset of 0 makes CopyGrowth start at the output's beginning.
        if (!output.empty()) m_refusal = NotReadable(output);
        if (!m_refusal.empty()) return true;
        if (!output.empty()) CopyGrowth(output, offset, m_terminal);
        TellResult(end);
        return true;
    }

    int Code() const {
        int code = kWaitDone;
        // The overall exit code is the numerically largest task code, never below kWaitDone, so
        // the numeric order of the codes decides which outcome wins.
        for (const Watched& watched : m_tasks) code = std::max(code, watched.code);
        return code;
    }

    void TellOutcomes(bool unfinished) const {
        // quiet prints nothing. With `unfinished` set, as on a timeout, tasks still going are
        // listed as running or waiting.
        if (m_request.quiet) return;
        for (const Watched& watched : m_tasks) {
            if (watched.phase == Phase::Finished) std::cout << Printable(watched.tracked) << ": " << watched.outcome << "\n";
            else if (unfinished)
                std::cout << Printable(watched.tracked) << ": not finished ("
                          << (watched.phase == Phase::Running ? "running" : "waiting") << ")\n";
        }
        std::cout.flush();
    }

    std::vector<Watched>& Tasks() { return m_tasks; }
    // Why an output to follow may not be read (empty: it may).
    const std::string& Refusal() const { return m_refusal; }

private:
    void Started(Watched& watched, const JournalRecord& start) {
        // The daemon now has the file, so the root name is dropped. The offset is reset so the new
        // attempt's output is copied from its beginning. The path is built from the tracked name.
        watched.phase = Phase::Running;
        watched.rootName.clear();
        watched.offset = 0;
        watched.output = AttemptOutputPath(start.Get("out"), start.Get("kind"), watched.tracked);
        // A refusal matters only when following; WaitForTasks stops on it right after the current
        // poll.
        if (m_request.follow && !watched.output.empty()) m_refusal = NotReadable(watched.output);
        if (m_request.follow && watched.output.empty())
            std::cerr << m_request.tool << ": " << Printable(watched.tracked)
                      << (start.Get("kind") == "sh" ? ": where its output goes is not known (KORVEND_TASK_OUTPUT is not set)"
                                                    : " is a plug-in or Java task; it has no output file")
                      << "\n";
    }

    void Ended(Watched& watched, const JournalRecord& end) {
        if (m_request.follow) {
            // When following, the output's last growth is copied before the result line, so the
            // result comes after the output.
            if (watched.phase == Phase::Running && !watched.output.empty())
                CopyGrowth(watched.output, watched.offset, m_terminal);
            TellResult(end);
        }
        watched.rootName.clear();
        watched.output.clear();
        // A retry keeps the task: it goes back to Waiting under its new name with the miss count
        // reset, unless oneAttempt ends it as done with "retried".
        if (end.Get("to") == "retry") {
            if (end.Has("as")) watched.tracked = end.Get("as");
            watched.phase = Phase::Waiting;
            watched.missing = 0;
            if (m_request.oneAttempt) Finish(watched, kWaitDone, "retried");
            return;
        }
        if (end.Has("as")) watched.tracked = end.Get("as");   // the name it was filed under
        Finish(watched, CodeOfEnd(end), OutcomeOfEnd(end));
    }

    void TellResult(const JournalRecord& end) const {
        // The attempt shown is the retry number plus one.
        std::cerr << m_request.tool << ": " << Printable(end.Get("file")) << ": attempt "
                  << atol(end.Get("retry", "0").c_str()) + 1 << " ended: " << AttemptResultText(end) << "\n";
    }

    const WaitRequest& m_request;
    std::vector<Watched> m_tasks;
    bool m_terminal;
    std::string m_refusal;
};

}  // namespace

int WaitForTasks(const WaitRequest& request, std::string& problem) {
    // Outcomes are read only from the journal, so without one there is nothing to wait on.
    if (request.journalPath.empty()) {
        problem = "the queue keeps no outcome journal";
        return kWaitCannot;
    }
    const auto start = std::chrono::steady_clock::now();
    // The follower is made before Resolve reads the queue; each line it later polls goes to Take.
    JournalFollower journal(request.journalPath);
    std::vector<Watched> tasks = Resolve(request);
    // A file the daemon moved while the queue was read may have been missed: one more look.
    if (AnyNoSuchTask(tasks)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tasks = Resolve(request);
    }
    // Output can be followed for one task only, so the problem lists every tracked name the
    // handles resolved to.
    if (request.follow && tasks.size() > 1) {
        problem = "the handles stand for " + std::to_string(tasks.size()) + " tasks; follow one of them by its file name:";
        for (const Watched& watched : tasks) problem += " " + Printable(watched.tracked);
        return kWaitCannot;
    }
    Watch watch(request, tasks);
    if (request.oneAttempt) {
        for (Watched& watched : watch.Tasks()) {
            // Not going to run soon, or not at all: what its last attempt did.
            const bool retrying = watched.phase == Phase::Waiting && watched.rootName.empty() &&
                                  PresentIn(request.queueDirectory + "/.retry", watched.tracked);
            // The function returns at the first task that is finished or sits in .retry after
            // being taken from the root. A retrying task gives kWaitDone, and a finished one gives
            // its own code.
            if (watched.phase == Phase::Finished || retrying) {
                if (!watch.ShowLastAttempt(watched)) {
                    // Only the first handle's text is named in the problem.
                    problem = Printable(request.handles.front().text) + " neither runs nor waits in " +
                              Printable(request.queueDirectory) + ", and the journal keeps no attempt of it";
                    return kWaitCannot;
                }
                if (!watch.Refusal().empty()) {
                    problem = watch.Refusal();
                    return kWaitCannot;
                }
                return retrying ? kWaitDone : watched.code;
            }
            if (watched.phase == Phase::Waiting)
                std::cerr << request.tool << ": " << Printable(watched.tracked) << " has not started yet; waiting\n";
        }
    }
    // The lock test decides only whether this notice is printed; the wait goes on either way.
    if (!watch.AllFinished() && !korven::QueueLockHolder(request.queueDirectory).held)
        std::cerr << request.tool << ": no daemon serves " << Printable(request.queueDirectory)
                  << " now; waiting for one to run the task\n";
    auto lastCheck = std::chrono::steady_clock::now();
    for (;;) {
        // Journal lines are applied before the refusal test, because Started is where a refusal in
        // the loop is set.
        for (const JournalRecord& record : journal.Poll()) watch.Take(record);
        if (!watch.Refusal().empty()) {
            problem = watch.Refusal();
            return kWaitCannot;
        }
        watch.CopyOutput();
        if (watch.AllFinished()) break;
        const auto now = std::chrono::steady_clock::now();
        // Timed from loop entry, so the first presence check comes about kPresenceCheck after the
        // loop starts.
        if (now - lastCheck >= kPresenceCheck) {
            lastCheck = now;
            watch.CheckPresence();
            if (watch.AllFinished()) break;
        }
        // Tested on every turn, so an interrupt is answered within about one kPoll.
        if (request.interrupted && *request.interrupted) return kWaitInterrupted;
        // A negative timeout waits with no limit. A timeout of 0 returns after the first turn.
        // `now` was taken before the presence check.
        if (request.timeoutSeconds >= 0 &&
            now - start >= std::chrono::duration<double>(request.timeoutSeconds)) {
            // In one-attempt mode nothing is listed on a timeout; otherwise unfinished tasks are
            // listed too.
            if (!request.oneAttempt) watch.TellOutcomes(true);
            return kWaitTimeout;
        }
        std::this_thread::sleep_for(kPoll);
    }
    if (!request.oneAttempt) watch.TellOutcomes(false);
    return watch.Code();
}

namespace {

// A volatile sig_atomic_t is the type a signal handler may write and ordinary code may read.
volatile sig_atomic_t g_interrupted = 0;

// Only sets the flag; the wait loop sees it on its next turn and returns kWaitInterrupted.
void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

WaitRequest InterruptibleWait(const std::string& queueDirectory, const std::string& journalPath,
                              std::vector<TaskHandle> handles) {
    // The zeroed sigaction sets no flags for the handler.
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    // Replaces the SIGINT handler for the rest of the process, so Ctrl-C sets the flag instead of
    // ending the program.
    sigaction(SIGINT, &action, nullptr);
    WaitRequest request;
    request.queueDirectory = queueDirectory;
    request.journalPath = journalPath;
    request.handles = std::move(handles);
    // All other fields of the request keep their defaults; callers set timeout, follow and quiet
    // themselves.
    request.interrupted = &g_interrupted;
    return request;
}
