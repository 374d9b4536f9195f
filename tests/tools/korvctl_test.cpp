// korvctl_test.cpp - korvctl as an operator runs it, on real queue trees in temporary directories.
//
// Every refused command is checked against a snapshot of the whole tree: bad input changes nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "journalreader.h"
#include "jsonout.h"
#include "queuelock.h"
#include "queuetree.h"
#include "taskhandle.h"
#include "testuser.h"
#include "tooltest.h"

using testutil::Exists;
using testutil::ReadFile;
using testutil::ListDir;
using testutil::TempDir;
using testutil::WriteFile;
using tooltest::Result;
using tooltest::Stamp;

namespace {

// Splits output into lines with getline. A final newline adds no empty element, and an empty text
// gives an empty vector. That is why list and history tests expect exactly one line per file plus
// the header.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Callers pass whole multi-line outputs with patterns anchored by ^ and $. So these tests rely on
// tooltest::Search matching those anchors at each line of the text.
bool HasLine(const std::string& text, const std::string& pattern) { return tooltest::Search(text, pattern); }

// Each test gets a fresh temporary tree. It holds queue q with its three state subdirectories and
// a configuration naming that queue MAIN. "2 1" is shown by status as 2 slots, 1 for ordinary
// priorities.
class KorvctlTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string q = dir / "q";
    std::string config = dir / "k.rc";
    // Read once when the fixture is built, so every Task stamp and expected age in a test shares
    // one clock reading. Patterns such as 5m0[0-9]s leave room for the seconds that pass before
    // korvctl takes its own reading.
    time_t now = time(nullptr);

    void SetUp() override {
        MakeQueue(q);
        // The queue path is absolute, and the leading "# queues" line checks that comment lines in
        // the configuration are passed over.
        WriteFile(config, "# queues\nQUEUE_MAIN=\"" + q + " 2 1\"\n");
    }

    // Creates the root and the .scheduled, .retry and .failed subdirectories that a queue tree
    // needs. Results are not checked, so the helper can also build queues outside q, such as the
    // one behind a symlink.
    static void MakeQueue(const std::string& path) {
        mkdir(path.c_str(), 0755);
        for (const char* sub : {"/.scheduled", "/.retry", "/.failed"}) mkdir((path + sub).c_str(), 0755);
    }

    // A task name with the given priority, time, retry number and free name.
    static std::string Task(int priority, time_t when, int retry, const std::string& name, const char* ext = "sh") {
        // Sixteen bytes hold "%04d." for any four-digit priority. The padding turns 5 into
        // "0005.", and 40 into "0040.".
        char prefix[16];
        snprintf(prefix, sizeof prefix, "%04d.", priority);
        // Worked example: Task(40, 1700000000, 3, "job", "class") gives
        // "0040.20231114221320_3.job.class". That matches the file name expected in the JSON
        // listing test, where korvctl runs with TZ=UTC.
        return prefix + Stamp(when) + "_" + std::to_string(retry) + "." + name + "." + ext;
    }

    void Put(const std::string& sub, const std::string& name, const std::string& content = "echo task\n") {
        WriteFile(q + sub + "/" + name, content);
    }
    // A file in .failed as the daemon leaves it: modified when the task failed.
    void PutFailed(const std::string& name, time_t failedAt) {
        // The file is written first, so its times can then be moved back to the moment the task is
        // supposed to have failed.
        Put("/.failed", name);
        // The first timespec is the access time and the second the modification time. Both are
        // set, and purge measures a failed task's age from the modification time, not from the
        // stamp in its name.
        struct timespec times[2] = {{failedAt, 0}, {failedAt, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (q + "/.failed/" + name).c_str(), times, 0));
    }

    // Prepends the binary and runs it in the temporary directory. TZ=UTC fixes printed times, HOME
    // is the temporary directory, and KORVEND_CONFIG points at this test's configuration. `input`
    // goes to stdin, where the confirmation prompts read their answer.
    Result Korvctl(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), KORVCTL_BIN);
        return tooltest::Run(args, testutil::EnvWith({"TZ=UTC", "HOME=" + dir.path(), "KORVEND_CONFIG=" + config}),
                             input, dir.path());
    }
};

// The root holds two valid new tasks, a name that is not a task, a dot file, and a symlink and a
// directory wearing task names. The state subdirectories hold one task each, two for retry, plus a
// stray file in .failed.
TEST_F(KorvctlTest, StatusCountsEveryStateWithItsOldestTask) {
    Put("", Task(10, now - 300, 0, "a"));
    Put("", Task(50, now - 60, 0, "b"));
    Put("", "notes.txt");
    Put("", ".hidden");
    // The link points outside the tree. It must be reported as not a regular file and never
    // followed.
    ASSERT_EQ(0, symlink("/etc/passwd", (q + "/" + Task(1, now, 0, "link")).c_str()));
    mkdir((q + "/" + Task(1, now, 0, "dir")).c_str(), 0755);
    Put("/.scheduled", Task(5, now - 30, 0, "s"));
    Put("/.retry", Task(20, now + 600, 2, "r1"));
    Put("/.retry", Task(20, now + 1200, 1, "r2"));
    Put("/.failed", Task(20, now - 7200, 1, "f"));
    // This stray in .failed is counted neither as failed (the count stays 1) nor as rejected.
    // Rejected holds 3: notes.txt, the link and the directory in the root.
    Put("/.failed", "not-a-task");

    Result r = Korvctl({"status"});
    EXPECT_EQ(0, r.code) << r.err;
    // The header line gives the queue name, its absolute directory and both slot figures from the
    // configuration.
    EXPECT_TRUE(HasLine(r.out, "^MAIN  " + q + "  \\(2 slots, 1 for ordinary priorities\\)$")) << r.out;
    // Both new files were just written, so the five-minute age can only come from task a's stamp
    // of now - 300.
    EXPECT_TRUE(HasLine(r.out, "^  new +2  oldest 5m0[0-9]s$")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "^  scheduled +1  oldest 3[0-9]s$")) << r.out;
    // Only the year of the earliest due time is pinned. r1 is due at now + 600, before r2 at now +
    // 1200.
    EXPECT_TRUE(HasLine(r.out, "^  retry +2  next due " + tooltest::Stamp(now + 600).substr(0, 4))) << r.out;
    // The failed file's modification time is now, yet 2h00m is shown. Status takes this age from
    // the stamp in its name, now - 7200.
    EXPECT_TRUE(HasLine(r.out, "^  failed +1  oldest 2h00m$")) << r.out;
    // The rejected count is followed by one "never taken" line per entry, each with its reason.
    EXPECT_TRUE(HasLine(r.out, "^  rejected +3")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "never taken: notes.txt \\(name not accepted\\)$")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "never taken: " + Task(1, now, 0, "link") + " \\(not a regular file\\)$")) << r.out;
    // Names beginning with a dot are neither counted nor listed.
    EXPECT_FALSE(HasLine(r.out, "hidden")) << r.out;
}

// The counting pass that status, metrics and top use, a scan of some states only, and whether a
// handle's tasks wait (asked by a live view every few seconds) tell what the full scan tells, on a
// tree of every kind of entry: tasks of each state, rejected names, links and directories, dot
// names, and files whose times differ from their names'.
TEST_F(KorvctlTest, CountingAndPartialScansTellWhatTheFullScanTells) {
    // Each entry's modification time is set apart from its name's stamp. A pass that read the name
    // where the other reads the file time would then disagree. For example, f2 is named now - 100
    // but was modified a day ago.
    const struct {
        const char* sub;
        std::string name;
        time_t modified;
    } kEntries[] = {
        {"", Task(10, now - 300, 0, "a"), now - 5},
        {"", Task(50, now - 60, 0, "b"), now - 400},
        {"", "notes.txt", now - 900},
        {"", "0010.2024.sh", now - 100},
        {"", ".hidden", now - 9000},
        {"/.scheduled", Task(5, now - 30, 0, "s"), now - 10},
        {"/.scheduled", "stray", now - 10},
        {"/.retry", Task(20, now + 600, 2, "r1"), now - 50},
        {"/.retry", Task(20, now + 1200, 1, "r2"), now - 700},
        {"/.failed", Task(20, now - 7200, 1, "f1"), now - 3600},
        {"/.failed", Task(20, now - 100, 1, "f2"), now - 86400},
        {"/.failed", "not-a-task", now - 99999},
    };
    // Writes each entry, then sets both its times to `modified`. Without this, every file would
    // carry the same fresh time.
    for (const auto& e : kEntries) {
        Put(e.sub, e.name);
        // The first timespec is the access time and the second the modification time.
        struct timespec times[2] = {{e.modified, 0}, {e.modified, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (q + e.sub + "/" + e.name).c_str(), times, 0));
    }
    // The link and the two directories keep their creation times. They test which entries count at
    // all, not ages.
    ASSERT_EQ(0, symlink("/etc/passwd", (q + "/" + Task(1, now, 0, "link")).c_str()));
    mkdir((q + "/" + Task(1, now, 0, "dir")).c_str(), 0755);
    mkdir((q + "/.retry/" + Task(1, now, 0, "dir")).c_str(), 0755);

    // The full scan and the counting pass read the same tree, so every figure below must agree
    // between them.
    const QueueScan scan = ScanQueue(q);
    const QueueCounts counts = CountQueueStates(q);
    ASSERT_TRUE(counts.present);
    // One StateFigures per TaskState, indexed by the state's integer value as the loop below does.
    StateFigures scanned[kTaskStates], counted[kTaskStates];
    SummariseScan(scan, scanned);
    SummariseCounts(counts, counted);
    std::vector<std::pair<std::string, std::string>> rejected;
    for (int s = 0; s < kTaskStates; ++s) {
        SCOPED_TRACE(StateName(static_cast<TaskState>(s)));
        EXPECT_EQ(scanned[s].count, counted[s].count);
        EXPECT_EQ(scanned[s].any, counted[s].any);
        EXPECT_EQ(scanned[s].oldest, counted[s].oldest);
        bool any = false;
        time_t oldestModified = 0;
        // The oldest modification time per state is recomputed from the full scan. New and
        // Scheduled are left out, so for those states oldestModified is not compared.
        for (const TaskEntry& task : scan.tasks)
            if (static_cast<int>(task.state) == s && s != static_cast<int>(TaskState::New) &&
                s != static_cast<int>(TaskState::Scheduled) && (!any || task.modified < oldestModified)) {
                oldestModified = task.modified;
                any = true;
            }
        // A state with no task in the scan has no reference value to compare.
        if (any) {
            EXPECT_EQ(oldestModified, counts.states[s].oldestModified);
        }
    }
    // Rejected names with their reasons, in scan order. The counting pass must give the same list
    // in the same order, not just the same set.
    for (const TaskEntry& task : scan.tasks)
        if (task.state == TaskState::Rejected) rejected.emplace_back(task.file, task.reason);
    std::vector<std::pair<std::string, std::string>> countedRejected;
    for (const RejectedName& name : counts.rejected) countedRejected.emplace_back(name.file, name.reason);
    EXPECT_EQ(rejected, countedRejected);
    EXPECT_EQ(4u, countedRejected.size());
    // Only f1 and f2 count as failed; not-a-task in .failed does not.
    EXPECT_EQ(2, counts.states[static_cast<int>(TaskState::Failed)].count);
    // f2's name is younger (now - 100) than f1's (now - 7200), but its file was modified a day
    // ago. The oldest failure therefore follows the file time: now - 86400.
    EXPECT_EQ(now - 86400, counts.states[static_cast<int>(TaskState::Failed)].oldestModified);

    // A scan of some states only holds the entries of the full scan in those states, in its order.
    const std::set<TaskState> kSome[] = {
        {TaskState::Failed}, {TaskState::New, TaskState::Rejected}, {TaskState::Rejected},
        {TaskState::Scheduled, TaskState::Retry}};
    // Each partial scan must return exactly the full scan's entries in the asked states, in the
    // same relative order.
    for (const std::set<TaskState>& only : kSome) {
        std::vector<std::string> expected, got;
        for (const TaskEntry& task : scan.tasks)
            if (only.count(task.state)) expected.push_back(task.file);
        // ScanQueue with a set of states reads only those, and the result is compared to the
        // filtered full scan.
        for (const TaskEntry& task : ScanQueue(q, only).tasks) got.push_back(task.file);
        EXPECT_EQ(expected, got);
    }

    // Whether a handle's tasks wait, asked without a scan, as the full scan's FindTasks tells it.
    for (const std::string& text : {Task(10, now - 300, 0, "a"), Task(20, now - 7200, 1, "f1"),
                                    Task(20, now + 600, 0, "r1"), Task(20, now - 5, 0, "f1"), Task(5, now, 0, "s"),
                                    std::string("notes.txt"), Task(10, now - 999, 0, "none")}) {
        SCOPED_TRACE(text);
        TaskHandle handle;
        std::string problem;
        // Every handle here must parse, including notes.txt and a name that matches no file.
        ASSERT_TRUE(ParseTaskHandle(text, handle, problem)) << problem;
        // The reference answer: the handle waits if any task FindTasks returns is new, scheduled
        // or retry. HandleWaits must tell the same without a scan being passed in.
        bool waits = false;
        for (const TaskEntry* entry : FindTasks(scan, handle))
            waits = waits || entry->state == TaskState::New || entry->state == TaskState::Scheduled ||
                    entry->state == TaskState::Retry;
        EXPECT_EQ(waits, HandleWaits(q, handle));
    }

    // A missing directory is reported through `present`, and its error text must equal the one the
    // full scan gives.
    const QueueCounts missing = CountQueueStates(dir / "none");
    EXPECT_FALSE(missing.present);
    EXPECT_EQ(ScanQueue(dir / "none").error, missing.error);
}

// Before: any user's `flock -x Q sleep 1000` made status name that user's process as the queue's
// daemon. Now only the daemon's lock file counts, and a holder is named only when it is a korvend.
TEST_F(KorvctlTest, StatusNamesOnlyAKorvendAsTheDaemon) {
    // A second user, so that a lock can be held by a process of another user.
    testutil::TestUser user;
    // Opens the temporary directory to others, so the other user can reach q for the first case.
    chmod(dir.path().c_str(), 0755);
    mkdir((q + "/.korvend").c_str(), 0755);
    const std::string lock = q + "/.korvend/lock";
    // One process that holds the lock itself (flock(1) would leave its command behind when killed).
    const std::string kHoldLock = "exec 9<\"$0\" && flock -x 9 && exec sleep 1000";
    // An empty lock file in the place the daemon uses, readable and writable by its owner only.
    WriteFile(lock, "", 0600);
    struct Case {
        const char* label;
        std::vector<std::string> holder;
        const char* shown;
    };
    // The first case locks the queue directory itself, which status must ignore. The second locks
    // the daemon's lock file from a shell, which status must see but not name as the daemon.
    const Case kCases[] = {
        {"another user's flock on the queue directory",
         user.Run({"/bin/sh", "-c", kHoldLock, q}), "none serves this queue"},
        {"a process that is not a korvend on the lock file", {"/bin/sh", "-c", kHoldLock, lock},
         "locked by a process that is not a korvend"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        testutil::Process holder;
        // The holder starts asynchronously, so the lock may not be taken yet when Start returns.
        holder.Start(c.holder, testutil::EnvWith({}), dir / "holder.out", dir / "holder.err", dir.path());
        // In both cases the locked path is the last argument, which the script opens as $0. exec
        // then hands fd 9 and its lock to sleep, so one process holds the lock until killed.
        const std::string locked = c.holder.back();
        struct stat st;
        ASSERT_EQ(0, stat(locked.c_str(), &st));
        // Waits until the lock is really held before asking status, or status could report a free
        // queue.
        ASSERT_TRUE(testutil::WaitFor([&] { return korven::FlockHolder(st).held; })) << ReadFile(dir / "holder.err");
        const long holderPid = korven::FlockHolder(st).pid;
        Result r = Korvctl({"status"});
        EXPECT_TRUE(HasLine(r.out, std::string("^  daemon +") + c.shown + "$")) << r.out;
        // The holder's pid must appear nowhere in status, since the holder is not a korvend.
        EXPECT_EQ(std::string::npos, r.out.find(std::to_string(holderPid))) << r.out;
        // SIGKILL ends sleep and releases the lock, so the next case starts with the lock free.
        holder.Signal(SIGKILL);
        holder.Wait();
    }
}

// GONE comes first in the configuration. Status must report its error and still go on to MAIN.
TEST_F(KorvctlTest, StatusReportsAMissingQueueAndGoesOn) {
    WriteFile(config, "QUEUE_GONE=\"" + dir.path() + "/gone 1 1\"\nQUEUE_MAIN=\"" + q + " 2 1\"\n");
    Put("/.failed", Task(20, now, 1, "f"));
    Result r = Korvctl({"status"});
    // One missing queue makes the exit code 1 even though MAIN is reported in full.
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("queue GONE: directory " + dir.path() + "/gone does not exist")) << r.err;
    EXPECT_TRUE(HasLine(r.out, "^  failed +1")) << r.out;
    EXPECT_FALSE(Exists(dir / "gone"));   // looking never creates
}

// The queue path "q" is relative. -H gives the home it is resolved against, so the header shows
// the absolute q.
TEST_F(KorvctlTest, StatusResolvesRelativeQueuesAgainstTheDaemonsHome) {
    WriteFile(config, "QUEUE_REL=\"q 1 1\"\n");
    Put("/.failed", Task(20, now, 1, "f"));
    // -H is given before the command, and it overrides the HOME set in the environment.
    Result r = Korvctl({"-H", dir.path(), "status"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(HasLine(r.out, "^REL  " + q + "  ")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "^  failed +1")) << r.out;
}

TEST_F(KorvctlTest, MetricsAreGaugesInTheTextFormat) {
    WriteFile(config, "QUEUE_MAIN=\"" + q + " 2 1\"\nQUEUE_GONE=\"" + dir.path() + "/gone 1 1\"\n");
    Put("", Task(10, now - 100, 0, "a"));
    Put("", "notes.txt");
    Put("/.retry", Task(20, now + 600, 2, "r"));
    Put("/.failed", Task(20, now - 7200, 1, "f"));

    Result r = Korvctl({"metrics"});
    EXPECT_EQ(0, r.code);   // a missing queue is a gauge of 0, so the other figures still get collected
    EXPECT_NE(std::string::npos, r.err.find("queue GONE: directory " + dir.path() + "/gone does not exist")) << r.err;
    // A sample line: a lower-case name, an optional brace list of key="value" labels, a space and
    // an integer that may be negative. No fraction is allowed.
    const std::string sample = "^[a-z_]+(\\{[a-z]+=\"[^\"]*\"(,[a-z]+=\"[^\"]*\")*\\})? -?[0-9]+$";
    // The only other lines allowed are HELP and TYPE comments with a name and text.
    const std::string comment = "^# (HELP|TYPE) [a-z_]+ .+$";
    // Every output line must match one of the two forms, so blank lines or stray text fail the
    // test.
    for (const std::string& line : Lines(r.out))
        EXPECT_TRUE(tooltest::Search(line, sample) || tooltest::Search(line, comment)) << line;

    std::string main = "queue=\"MAIN\",directory=\"" + q + "\"";
    std::string gone = "queue=\"GONE\",directory=\"" + dir.path() + "/gone\"";
    // Expected exact lines. A state with no task has age 0, and the retry due time is r's stamp,
    // now + 600, in epoch seconds.
    const std::string kExpected[] = {
        "korvend_queue_up{" + main + "} 1",
        "korvend_queue_up{" + gone + "} 0",
        "korvend_queue_tasks{" + main + ",state=\"new\"} 1",
        "korvend_queue_tasks{" + main + ",state=\"rejected\"} 1",
        "korvend_queue_tasks{" + main + ",state=\"scheduled\"} 0",
        "korvend_queue_tasks{" + main + ",state=\"retry\"} 1",
        "korvend_queue_tasks{" + main + ",state=\"failed\"} 1",
        "korvend_queue_oldest_task_age_seconds{" + main + ",state=\"scheduled\"} 0",
        "korvend_queue_retry_next_due_timestamp_seconds{" + main + "} " + std::to_string(now + 600),
        "# TYPE korvend_queue_tasks gauge",
    };
    std::vector<std::string> lines = Lines(r.out);
    for (const std::string& expected : kExpected)
        EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), expected)) << expected << "\n" << r.out;
    // The failed task was written now but stamped now - 7200. The age therefore comes from the
    // name, and it is checked within a window that allows a minute for a slow run.
    std::string prefix = "korvend_queue_oldest_task_age_seconds{" + main + ",state=\"failed\"} ";
    auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    ASSERT_NE(lines.end(), line) << r.out;
    long age = std::stol(line->substr(prefix.size()));
    EXPECT_GE(age, 7200);
    EXPECT_LT(age, 7260);
    EXPECT_FALSE(HasLine(r.out, "GONE.*state=")) << "a missing queue has no task figures";
}

// Ordering seen in the cases: in new, priority rises first (urgent at 5), then time within one
// priority (older before newer). Rejected names follow the valid new ones, then scheduled, retry
// and failed.
TEST_F(KorvctlTest, ListShowsTheChosenStatesInTheDaemonsOrder) {
    const std::string newer = Task(10, now - 10, 0, "late"), older = Task(10, now - 100, 0, "early"),
                      urgent = Task(5, now, 0, "urgent"), sched = Task(30, now, 0, "s"),
                      retry = Task(30, now + 60, 1, "r", "so"), failed = Task(40, now - 500, 3, "f", "class");
    Put("", newer);
    Put("", older);
    Put("", urgent);
    Put("", "notes.txt");
    Put("/.scheduled", sched);
    Put("/.retry", retry);
    Put("/.failed", failed);

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> files;   // in the order listed
    };
    // With --failed --retry, retry still comes before failed: the order is the states' own, not
    // that of the options.
    const Case kCases[] = {
        {"default: every state", {}, {urgent, older, newer, "notes.txt", sched, retry, failed}},
        {"--new", {"--new"}, {urgent, older, newer, "notes.txt"}},
        {"--scheduled", {"--scheduled"}, {sched}},
        {"--retry", {"--retry"}, {retry}},
        {"--failed", {"--failed"}, {failed}},
        {"--failed --retry", {"--failed", "--retry"}, {retry, failed}},
        {"--all", {"--all"}, {urgent, older, newer, "notes.txt", sched, retry, failed}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"list", "MAIN"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = Korvctl(args);
        ASSERT_EQ(0, r.code) << r.err;
        std::vector<std::string> lines = Lines(r.out);
        // One header row plus one row per expected file, and nothing else.
        ASSERT_EQ(c.files.size() + 1, lines.size()) << r.out;
        EXPECT_TRUE(tooltest::Search(lines[0], "^STATE +PRIO +TIME +RETRY +TYPE +NAME +FILE$"));
        for (size_t i = 0; i < c.files.size(); ++i) {
            const std::string& line = lines[i + 1];
            // The file is the last space-separated field of each row.
            EXPECT_EQ(c.files[i], line.substr(line.rfind(' ') + 1)) << line;
        }
    }
    // The columns of one full row: state, priority, date and time, retry number, type (here the
    // extension "class"), free name and file.
    Result r = Korvctl({"list", "MAIN", "--failed"});
    EXPECT_TRUE(HasLine(r.out, "^failed +40  " + std::string("[0-9-]+ [0-9:]+") + " +3  class +f +" + failed + "$")) << r.out;
}

// The queue is named by its directory rather than by MAIN. With --failed and --new, the rejected
// notes.txt comes first, as an object with valid false and a reason.
TEST_F(KorvctlTest, ListJsonGivesOneObjectPerTask) {
    const std::string failed = Task(40, 1700000000, 3, "job \"x\"", "class");
    Put("/.failed", failed);
    Put("", "notes.txt");
    // The options can follow the queue in any order, and --json gives one object per line.
    Result r = Korvctl({"list", q, "--failed", "--new", "--json"});
    ASSERT_EQ(0, r.code) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(2u, lines.size()) << r.out;
    // An invalid name carries only queue, state, file, valid and reason. It has no priority, time
    // or name fields.
    EXPECT_EQ("{\"queue\":\"" + q + "\",\"state\":\"rejected\",\"file\":\"notes.txt\",\"valid\":false,"
              "\"reason\":\"name not accepted\"}", lines[0]);
    // Epoch 1700000000 is printed as 2023-11-14T22:13:20 under TZ=UTC. The quotes in the free name
    // are escaped with backslashes in both file and name.
    EXPECT_EQ("{\"queue\":\"" + q + "\",\"state\":\"failed\",\"file\":\"0040.20231114221320_3.job \\\"x\\\".class\","
              "\"valid\":true,\"priority\":40,\"time\":\"2023-11-14T22:13:20\",\"epoch\":1700000000,\"retry\":3,"
              "\"type\":\"class\",\"kind\":\"class\",\"name\":\"job \\\"x\\\"\"}", lines[1]);
}

TEST_F(KorvctlTest, RequeueMovesNamedFailedTasksIntoTheRootUnchanged) {
    const std::string one = Task(20, now - 50, 2, "one"), two = Task(20, now - 40, 60, "two"),
                      sched = Task(20, now, 0, "running");
    Put("/.failed", one, "echo one\n");
    Put("/.failed", two, "echo two\n");
    Put("/.scheduled", sched, "echo running\n");
    auto scheduledBefore = tooltest::Snapshot(q + "/.scheduled");

    // Only the named task moves, and --yes skips the prompt.
    Result r = Korvctl({"requeue", "MAIN", one, "--yes"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("requeued " + one + "\n", r.out);
    EXPECT_EQ("echo one\n", testutil::ReadFile(q + "/" + one));
    EXPECT_EQ(std::vector<std::string>{two}, ListDir(q + "/.failed"));
    // The scheduled task must be untouched, content and all, as the snapshot comparison shows.
    EXPECT_EQ(scheduledBefore, tooltest::Snapshot(q + "/.scheduled"));
}

TEST_F(KorvctlTest, RequeueAllCanStartTheRetriesAfresh) {
    const std::string one = Task(20, now - 50, 2, "one"), two = Task(30, now - 40, 60, "two");
    Put("/.failed", one);
    Put("/.failed", two);
    Put("/.failed", "left-alone");
    // --all takes every valid task name in .failed. --reset-retry rewrites the retry number to 0
    // while keeping priority, stamp and free name.
    Result r = Korvctl({"requeue", "MAIN", "--all", "--reset-retry", "--yes"});
    EXPECT_EQ(0, r.code) << r.err;
    std::vector<std::string> root = ListDir(q);
    // The two requeued tasks appear with _0 in place of _2 and _60. "left-alone" is not a task
    // name, so it stays in .failed.
    std::vector<std::string> expected = {".failed", ".retry", ".scheduled", Task(20, now - 50, 0, "one"),
                                         Task(30, now - 40, 0, "two")};
    EXPECT_EQ(expected, root);
    EXPECT_EQ(std::vector<std::string>{"left-alone"}, ListDir(q + "/.failed"));
}

TEST_F(KorvctlTest, RepairsAskFirstUnlessToldYes) {
    const std::string failed = Task(20, now - 3 * 86400, 1, "f");
    Put("", Task(20, now, 0, "waiting"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string answer;
        int code;
        bool changed;
    };
    // An empty stdin counts as a no. Only "y" or "yes" lets a repair go ahead.
    const Case kCases[] = {
        {"requeue, answered no", {"requeue", "MAIN", failed}, "n\n", 1, false},
        {"requeue, no answer", {"requeue", "MAIN", failed}, "", 1, false},
        {"requeue, answered yes", {"requeue", "MAIN", failed}, "y\n", 0, true},
        {"purge, answered no", {"purge", "MAIN", "--older-than", "1d"}, "no\n", 1, false},
        {"purge, answered yes", {"purge", "MAIN", "--older-than", "1d"}, "yes\n", 0, true},
        {"delete, answered no", {"delete", "MAIN", failed}, "n\n", 1, false},
        {"delete, answered yes", {"delete", "MAIN", failed}, "y\n", 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Before each case, every visible file is removed from the root. That clears the task put
        // above and a task requeued by an earlier case, while the dot-named state directories
        // stay.
        for (const std::string& name : ListDir(q))
            if (name[0] != '.') unlink((q + "/" + name).c_str());
        // The failed task is put back three days old by file time, so purge --older-than 1d
        // selects it in the purge cases.
        PutFailed(failed, now - 3 * 86400);
        auto before = tooltest::Snapshot(q);
        Result r = Korvctl(c.args, c.answer);
        EXPECT_EQ(c.code, r.code) << r.err;
        // The prompt appears on stderr in every case, including answered ones, since none passes
        // --yes.
        EXPECT_NE(std::string::npos, r.err.find("[y/N]")) << r.err;
        EXPECT_EQ(c.changed, before != tooltest::Snapshot(q));
    }
}

// The age of a failed task counts from its failure, the file's modification time: a task that ran
// out of retries carries a due time in the future in its name, one submitted long ago an old one.
TEST_F(KorvctlTest, PurgeRemovesOnlyFailedTasksOfTheGivenAge) {
    // The stamps deliberately disagree with the failure times. old is stamped an hour ahead but
    // failed three days ago, and young is stamped thirty days ago but failed an hour ago.
    const std::string old = Task(20, now + 3600, 60, "old"), young = Task(20, now - 30 * 86400, 1, "young"),
                      sched = Task(20, now - 9 * 86400, 0, "s"), stray = "notes.txt";
    // With --older-than 2d only old goes. young is an hour old by file time, and stray is not a
    // task name, though its file is nine days old.
    PutFailed(old, now - 3 * 86400);
    PutFailed(young, now - 3600);
    PutFailed(stray, now - 9 * 86400);
    Put("/.scheduled", sched);
    Put("", Task(20, now - 9 * 86400, 0, "new"));
    // Only .failed is searched, so the nine-day-old scheduled and new tasks stay.
    Result r = Korvctl({"purge", "MAIN", "--older-than", "2d", "--yes"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("removed " + old + "\n", r.out);
    EXPECT_EQ((std::vector<std::string>{young, stray}), ListDir(q + "/.failed"));
    EXPECT_TRUE(Exists(q + "/.scheduled/" + sched));
    EXPECT_TRUE(Exists(q + "/" + Task(20, now - 9 * 86400, 0, "new")));

    // What remains after each further purge. At 3h young (3600 s old) stays and 2 files are left;
    // at 59m it is older than the limit and goes, leaving only stray.
    const struct {
        const char* age;
        size_t left;
    } kAges[] = {{"3h", 2}, {"59m", 1}};
    for (const auto& a : kAges) {
        SCOPED_TRACE(a.age);
        r = Korvctl({"purge", "MAIN", "--older-than", a.age, "--yes"});
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_EQ(a.left, ListDir(q + "/.failed").size());
    }
}

// Every case below is a refused command, and none may change anything under the temporary
// directory.
TEST_F(KorvctlTest, BadInputIsRefusedAndChangesNothing) {
    const std::string failed = Task(20, now - 50, 1, "f"), other = Task(20, now - 40, 1, "g"),
                      busy = Task(30, now, 2, "busy");
    // busy sits in .failed and in .scheduled, and other sits in .failed and in the root.
    // Requeueing either would collide with a file that is already there.
    Put("/.failed", failed);
    Put("/.failed", other);
    Put("/.failed", busy);
    Put("/.scheduled", busy);   // the daemon would move a requeued copy onto it
    Put("", other);             // a file of that name already waits in the root
    // QUEUE_BAD gives only a directory, and QUEUE_X starts after a space. Neither line defines a
    // queue, as the "defines no queue" cases expect.
    WriteFile(dir / "noqueue.rc", "JAVA_SERVER_PORT=\"5555\"\nQUEUE_BAD=\"only-a-dir\"\n QUEUE_X=\"/x 1 1\"\n");
    WriteFile(dir / "empty.rc", "");
    WriteFile(dir / "relative.rc", "QUEUE_REL=\"q 1 1\"\n");
    WriteFile(dir / "twice.rc", "QUEUE_A=\"" + q + " 1 1\"\nQUEUE_A=\"" + dir.path() + "/other 1 1\"\n");
    // A queue whose .failed leads out of the tree: nothing may be taken from there.
    std::string outside = dir / "outside";
    // The outside queue holds a failed task under the same name as the real one. If requeue
    // through trap followed the link, it would find a file there.
    MakeQueue(outside);
    WriteFile(outside + "/.failed/" + failed, "echo outside\n");
    std::string trap = dir / "trap";
    mkdir(trap.c_str(), 0755);
    // trap/.failed is a symlink to the outside queue's .failed.
    ASSERT_EQ(0, symlink((outside + "/.failed").c_str(), (trap + "/.failed").c_str()));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    // Refusals of the data exit with 1 and usage errors with 2. Each case's message must be found
    // in stderr.
    const Case kCases[] = {
        {"list: queue directory missing", {"list", dir / "nope", "--failed"}, 1, "does not exist"},
        {"requeue: queue directory missing", {"requeue", dir / "nope", "--all", "--yes"}, 1, "does not exist"},
        {"purge: queue directory missing", {"purge", dir / "nope", "--older-than", "0", "--yes"}, 1, "does not exist"},
        {"queue path is a file", {"list", config}, 1, "is not a directory"},
        {"name with a slash", {"requeue", "MAIN", "../k.rc", "--yes"}, 1, "must not contain '/'"},
        {"name leading out through .failed", {"requeue", "MAIN", "../.scheduled/" + busy, "--yes"}, 1, "must not contain '/'"},
        {"name ..", {"requeue", "MAIN", "..", "--yes"}, 1, "'..' names a directory"},
        {"name .", {"requeue", "MAIN", ".", "--yes"}, 1, "'.' names a directory"},
        {"hidden name", {"requeue", "MAIN", ".scheduled", "--yes"}, 1, "beginning with '.'"},
        {"bad name beside a good one", {"requeue", "MAIN", failed, "a/b", "--yes"}, 1, "must not contain '/'"},
        {"name not in .failed", {"requeue", "MAIN", failed, Task(1, now, 0, "none"), "--yes"}, 1, "is not in"},
        {"name already in the root", {"requeue", "MAIN", other, "--yes"}, 1, "already in the queue root"},
        {"same task scheduled", {"requeue", "MAIN", busy, "--yes"}, 1, "a task of the same name is scheduled"},
        {".failed is a link out of the tree", {"requeue", trap, "--all", "--yes"}, 1, ".failed"},
        {"configuration without a queue", {"-c", dir / "noqueue.rc", "status"}, 1, "defines no queue"},
        {"configuration without a queue, by name", {"-c", dir / "noqueue.rc", "list", "BAD"}, 1, "defines no queue"},
        {"configuration missing", {"-c", dir / "missing.rc", "status"}, 1, "cannot open configuration file"},
        {"configuration empty", {"-c", dir / "empty.rc", "metrics"}, 1, "is empty"},
        {"relative queue without HOME", {"-c", dir / "relative.rc", "-H", "", "status"}, 1, "HOME is not set"},
        {"queue name on two lines", {"-c", dir / "twice.rc", "list", "A"}, 1, "several lines"},
        {"unknown queue name", {"list", "OTHER"}, 1, "no queue named OTHER"},
        {"unknown command", {"frob"}, 2, "unknown command frob"},
        {"no command", {}, 2, "which command?"},
        {"unknown option", {"list", "MAIN", "--everything"}, 2, "unknown option --everything"},
        {"requeue with names and --all", {"requeue", "MAIN", failed, "--all"}, 2, "or --all"},
        {"requeue without names", {"requeue", "MAIN"}, 2, "or --all"},
        {"purge without an age", {"purge", "MAIN", "--yes"}, 2, "--older-than"},
        {"purge with a bad age", {"purge", "MAIN", "--older-than", "3x", "--yes"}, 2, "bad age 3x"},
        {"purge with a negative age", {"purge", "MAIN", "--older-than", "-1", "--yes"}, 2, "bad age"},
        {"delete a name both in the root and in .failed", {"delete", "MAIN", other, "--yes"}, 1,
         "both in the queue root and in .failed"},
        {"delete a task that is not there", {"delete", "MAIN", "0001.20240101000000_0.none.sh", "--yes"}, 1,
         "neither in the queue root nor in .failed"},
        {"delete with one bad name among good ones", {"delete", "MAIN", failed, "../x", "--yes"}, 1, "refusing"},
        {"delete without names", {"delete", "MAIN"}, 2, "give the file names"},
        {"show a task that is nowhere", {"show", "MAIN", "0001.20240101000000_0.none.sh"}, 1, "neither in"},
        {"show with a bad name", {"show", "MAIN", ".hidden"}, 1, "refusing"},
        {"show with a C1 control in a bad name", {"show", "MAIN", "\xc2\x9b" "2J/x"}, 1, "refusing \"\\xc2\\x9b2J/x\": "},
        {"delete with a C1 control in a bad name", {"delete", "MAIN", "a\xc2\x85/x", "--yes"}, 1,
         "refusing \"a\\xc2\\x85/x\": "},
        {"show without a task", {"show", "MAIN"}, 2, "give a queue and one task"},
        {"history with a bad count", {"history", "MAIN", "--last", "0"}, 2, "positive number"},
    };
    // One snapshot before all cases. Each case must leave the whole tree exactly as it was, so an
    // earlier case changing something would fail every later comparison too.
    auto before = tooltest::Snapshot(dir.path());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Result r = Korvctl(c.args);
        EXPECT_EQ(c.code, r.code) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        // Compared after every case, including the usage errors that stop before any queue is
        // read.
        EXPECT_EQ(before, tooltest::Snapshot(dir.path()));
    }
}

// delete takes tasks from the queue root and .failed only; a name the running daemon owns
// (.scheduled, .retry) is refused, and then nothing at all is deleted.
TEST_F(KorvctlTest, DeleteRemovesWaitingAndFailedTasksOnly) {
    // One task in each of the four places. The root and .failed may be deleted from; .scheduled
    // and .retry may not.
    const std::string waiting = Task(20, now, 0, "w"), failed = Task(20, now, 2, "f"), running = Task(20, now, 0, "r"),
                      due = Task(20, now + 600, 1, "d");
    Put("", waiting);
    Put("/.failed", failed);
    Put("/.scheduled", running);
    Put("/.retry", due);
    // Each owned name is given together with a deletable one. The whole command must be refused,
    // and the waiting task must stay too.
    for (const std::string& owned : {running, due}) {
        SCOPED_TRACE(owned);
        auto before = tooltest::Snapshot(q);
        // The owned name comes second, so the refusal is decided before any deletion begins.
        Result r = Korvctl({"delete", "MAIN", waiting, owned, "--yes"});
        EXPECT_EQ(1, r.code);
        EXPECT_NE(std::string::npos, r.err.find("which the running daemon owns")) << r.err;
        EXPECT_EQ(before, tooltest::Snapshot(q));
    }
    // Output lists each deletion in argument order with the place it was taken from. Afterwards
    // the root holds only the three state directories.
    Result r = Korvctl({"delete", "MAIN", waiting, failed, "--yes"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("deleted " + waiting + " (queue root)\ndeleted " + failed + " (.failed)\n", r.out);
    EXPECT_EQ((std::vector<std::string>{".failed", ".retry", ".scheduled"}), ListDir(q));
    EXPECT_EQ(std::vector<std::string>{}, ListDir(q + "/.failed"));
    EXPECT_TRUE(Exists(q + "/.scheduled/" + running));
    EXPECT_TRUE(Exists(q + "/.retry/" + due));
}

// show, history and metrics read the outcome journal as the daemon writes it: a task retried
// once under a new name and then failed, one done, one running.
class KorvctlJournalTest : public KorvctlTest {
protected:
    // first and second are one task: first ran at retry 0 and was renamed second, with stamp
    // 12:03:00 and retry 1. done finished, and running has a start record but no end.
    std::string journalDir = dir / "journal";
    std::string output = dir / "output";
    std::string first = "0020.20240101120000_0.report.sh", second = "0020.20240101120300_1.report.sh";
    std::string done = "0020.20240101120001_0.ok.sh", running = "0020.20240101120002_0.slow.sh";

    void SetUp() override {
        KorvctlTest::SetUp();
        WriteFile(config, "QUEUE_MAIN=\"" + q + " 2 1\"\nJOURNAL_DIR=\"journal\"\n");
        mkdir(journalDir.c_str(), 0755);
        mkdir(output.c_str(), 0755);
        // Fields every record shares, up to the retry value that each line completes.
        std::string head = " queue=" + q + " pid=4242 slot=0 kind=sh retry=";
        // The older half sits in the rotated file: readers take both, oldest first.
        WriteFile(JournalPathFor(journalDir, q) + ".1",
                  "2024-01-01T12:00:00.100Z start" + head + "0 file=" + first + "\n" +
                  "2024-01-01T12:00:00.300Z end" + head + "0 file=" + first + " result=180 exit=3 ms=200 out=" +
                  output + "/" + first + ".out to=retry due=2024-01-01T12:03:00.000Z as=" + second + "\n");
        // The current file holds the newer records. A line that is not a record must be skipped,
        // and future=1 is a key readers must tolerate. running's start has no end, which makes it
        // a running attempt.
        WriteFile(JournalPathFor(journalDir, q),
                  "not a journal line\n"
                  "2024-01-01T12:00:01.000Z start" + head + "0 file=" + done + "\n" +
                  "2024-01-01T12:00:01.500Z end" + head + "0 file=" + done + " result=0 exit=0 ms=500 future=1 to=done\n" +
                  "2024-01-01T12:03:05.000Z start" + head + "1 file=" + second + "\n" +
                  "2024-01-01T12:03:06.000Z end" + head + "1 file=" + second + " result=-1 exit=125 ms=1000 out=" +
                  output + "/" + second + ".out to=failed\n" +
                  "2024-01-01T12:04:00.000Z start" + head + "0 file=" + running + "\n");
        // Only the failed second still has a file, whose command text show prints. done has no
        // file left, so its state must come from the journal alone.
        Put("/.failed", second, "/opt/reports/run.sh sales\n# nightly sales report\n");
        // The attempt's output file, whose lines show prints under the output heading.
        WriteFile(output + "/" + second + ".out", "line 1\nmarker-7781\nrunshellcmd.sh: exit 125\n");
    }
};

TEST_F(KorvctlJournalTest, ShowTellsStateCommandOutcomesAndOutput) {
    Result r = Korvctl({"show", "MAIN", second});
    ASSERT_EQ(0, r.code) << r.err;
    // ms=200 is printed as 0.2s and ms=1000 as 1.0s. The retry record shows its due time and the
    // new name it carries, both from the older rotated file.
    const std::string kLines[] = {
        "^state +failed$",
        "^retry +1$",
        "^  /opt/reports/run.sh sales$",
        "^  # nightly sales report$",
        "^  2024-01-01 12:00:00  retry 0  exit=3  result 180  0.2s  -> retry due 2024-01-01 12:03:00 as " + second + "$",
        "^  2024-01-01 12:03:06  retry 1  exit=125  result -1  1.0s  -> failed$",
        "^output +" + output + "/" + second + ".out",
        "^  marker-7781$",
        "^  runshellcmd.sh: exit 125$",
    };
    for (const std::string& line : kLines) EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    // Records of other tasks must not leak into this task's outcome list.
    EXPECT_EQ(std::string::npos, r.out.find(done)) << r.out;

    // A finished task has no file left; the journal still tells what it did.
    r = Korvctl({"show", "MAIN", done});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(HasLine(r.out, "^state +done$")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "exit=0  result 0  0.5s  -> done$")) << r.out;

    // A start without an end is shown as running, with the slot and daemon pid taken from that
    // start record.
    r = Korvctl({"show", "MAIN", running});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(HasLine(r.out, "running in slot 0 \\(daemon pid 4242\\)")) << r.out;
}

TEST_F(KorvctlJournalTest, HistoryListsOutcomesAndFiltersThem) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> files;   // oldest first
    };
    // Only end records are listed, oldest first across both files: first from the rotated file,
    // then done and second. running's start has no end and is absent.
    const Case kCases[] = {
        {"every outcome", {}, {first, done, second}},
        {"failed ones", {"--result", "failed"}, {second}},
        {"by detail", {"--result=exit=3"}, {first}},
        {"the last one", {"--last", "1"}, {second}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"history", "MAIN"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Result r = Korvctl(args);
        ASSERT_EQ(0, r.code) << r.err;
        std::vector<std::string> lines = Lines(r.out);
        // One header line plus one line per outcome. The file is the last field.
        ASSERT_EQ(c.files.size() + 1, lines.size()) << r.out;
        for (size_t i = 0; i < c.files.size(); ++i)
            EXPECT_EQ(c.files[i], lines[i + 1].substr(lines[i + 1].rfind(' ') + 1)) << lines[i + 1];
    }
}

// Names are outside input: every name korvctl prints goes through one escaping rule. Before,
// only bytes below 0x20, DEL and the backslash were escaped: C1 controls (the 8-bit CSI, raw or
// as UTF-8) and broken UTF-8 reached the operator's terminal from list and history.
TEST_F(KorvctlJournalTest, NamesReachTheTerminalEscaped) {
    // raw is what a file name holds. journal is that name as the daemon writes it, already
    // escaped. shown is what korvctl must print from either.
    struct Case {
        const char* label;
        std::string raw;        // in the task's name
        std::string journal;    // as the daemon's journal holds it
        std::string shown;      // as korvctl prints it
    };
    // The hex escapes are split into two literals, because "\x01b" would otherwise be read as the
    // single byte 0x1b.
    const Case kCases[] = {
        {"C0", "a\x01" "b", "a\\x01b", "a\\x01b"},
        {"ESC", "a\x1b[2Jb", "a\\x1b[2Jb", "a\\x1b[2Jb"},
        {"DEL", "a\x7f", "a\\x7f", "a\\x7f"},
        {"raw C1 CSI", "a\x9b" "2J", "a\\x9b2J", "a\\x9b2J"},
        {"UTF-8 C1 CSI", "a\xc2\x9b" "2J", "a\\xc2\\x9b2J", "a\\xc2\\x9b2J"},
        {"broken UTF-8", "a\xff\xc3", "a\\xff\\xc3", "a\\xff\\xc3"},
        {"valid UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        // The listed name is compared in its escaped form, with the same priority, time and retry
        // as the raw file.
        const std::string name = Task(10, now, 0, c.raw), shownName = Task(10, now, 0, c.shown);
        Put("", name);
        Result r = Korvctl({"list", "MAIN", "--new"});
        ASSERT_EQ(0, r.code) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(" " + shownName + "\n")) << r.out;
        // Removed so that the next case's list --new holds only its own task.
        unlink((q + "/" + name).c_str());

        // The journal file is rewritten for each case, so history holds only this case's record.
        // The escaped user field tests the same rule on another value.
        const std::string file = "0020.20240101130000_0." + c.journal + ".sh";
        WriteFile(JournalPathFor(journalDir, q),
                  "2024-01-01T13:00:00.000Z end queue=" + q + " pid=1 slot=0 kind=sh retry=0 file=" + file +
                      " result=0 exit=0 user=u" + c.journal + " ms=5 to=done\n");
        r = Korvctl({"history", "MAIN"});
        ASSERT_EQ(0, r.code) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("0020.20240101130000_0." + c.shown + ".sh\n")) << r.out;
        // show is given the raw name. It must find the journal record whose escaped file field
        // decodes to the same bytes.
        r = Korvctl({"show", "MAIN", "0020.20240101130000_0." + c.raw + ".sh"});
        EXPECT_NE(std::string::npos, r.out.find("-> done  (ran as user u" + c.shown + ")\n")) << r.out;
        // Every byte of show's output and errors is checked. Any C0 control other than newline, or
        // DEL, fails the case.
        for (unsigned char byte : r.out + r.err)
            EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7f) << "a control byte reached the terminal";
        if (c.raw != c.shown) {
            EXPECT_EQ(std::string::npos, r.out.find(c.raw)) << "the raw name reached the terminal";
        }
    }
}

TEST_F(KorvctlJournalTest, MetricsCountTheJournalsOutcomes) {
    Result r = Korvctl({"metrics"});
    ASSERT_EQ(0, r.code) << r.err;
    // Each outcome is counted once, from both files: retry from first in the rotated file, done
    // and failed from the current one. The running start adds nothing.
    for (const char* to : {"done\"} 1$", "retry\"} 1$", "failed\"} 1$"})
        EXPECT_TRUE(HasLine(r.out, std::string("^korvend_journal_attempts\\{queue=\"MAIN\",directory=\"[^\"]*\",to=\"") + to))
            << r.out;
}

// JSON carries a name that is not UTF-8 without loss: its bytes in the _b64 field, which fed back
// to korvctl names the same task.
std::string FromBase64(const std::string& text) {
    // The standard base64 alphabet. A digit's value is its position in this string.
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Decoded bits wait in value, and bits counts how many of its low bits are not yet emitted.
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // Padding ends the input, and every other character shifts in six more bits.
        value = value << 6 | static_cast<unsigned>(kDigits.find(c));
        bits += 6;
        // A byte is emitted whenever eight bits wait. Worked example: "TWFu" gives 19, 22, 5 and
        // 46, emitted as 77 ('M') after two digits, 97 ('a') after three and 110 ('n') after four:
        // "Man".
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(value >> bits & 0xff);
        }
    }
    return out;
}

TEST_F(KorvctlJournalTest, JsonKeepsNamesThatAreNotUtf8) {
    // odd holds a stray 0xff and a lone 0xc3 lead byte, so it is not UTF-8. plain holds a valid é.
    const std::string odd = Task(20, now - 60, 1, "r\xff\xc3(port"), plain = Task(20, now - 60, 1, "r\xc3\xa9port");
    Put("/.failed", odd, "echo odd\n");
    Put("/.failed", plain, "echo plain\n");
    std::string head = " queue=" + q + " pid=4242 slot=1 kind=sh retry=1 file=" + odd;
    // The two records are appended after the fixture's lines, so they become the newest records of
    // the journal.
    int fd = open(JournalPathFor(journalDir, q).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string lines = "2024-01-01T12:05:00.000Z start" + head + "\n2024-01-01T12:05:01.000Z end" + head +
                        " result=-1 exit=125 ms=10 to=failed\n";
    ASSERT_EQ(static_cast<ssize_t>(lines.size()), write(fd, lines.data(), lines.size()));
    close(fd);

    Result r = Korvctl({"list", "MAIN", "--failed", "--json"});
    ASSERT_EQ(0, r.code) << r.err;
    // Each line of list --json is one object.
    std::vector<Json> objects;
    for (const std::string& line : Lines(r.out)) objects.push_back(Json::parse(line));
    std::map<std::string, Json> byFile;
    // Objects are keyed by their exact file bytes: decoded file_b64 when present, otherwise file.
    for (const Json& o : objects) byFile[o.contains("file_b64") ? FromBase64(o["file_b64"]) : o["file"].get<std::string>()] = o;
    ASSERT_EQ(1u, byFile.count(odd)) << r.out;
    // The name field replaces each stray byte with U+FFFD, bytes EF BF BD. name_b64 keeps the
    // original bytes.
    EXPECT_EQ("r\xef\xbf\xbd\xef\xbf\xbd(port", byFile[odd]["name"].get<std::string>()) << "each stray byte a U+FFFD";
    EXPECT_EQ("r\xff\xc3(port", FromBase64(byFile[odd]["name_b64"]));
    ASSERT_EQ(1u, byFile.count(plain));
    EXPECT_FALSE(byFile[plain].contains("file_b64")) << "UTF-8 needs no second field";
    EXPECT_EQ("r\xc3\xa9port", byFile[plain]["name"].get<std::string>());

    // Fed back, the decoded name finds the task; its outcome comes from the journal.
    r = Korvctl({"show", "MAIN", FromBase64(byFile[odd]["file_b64"]), "--json"});
    // The bytes from file_b64 are passed back as the task argument and must find the same failed
    // file.
    ASSERT_EQ(0, r.code) << r.err;
    Json shown = Json::parse(r.out);
    EXPECT_EQ(odd, FromBase64(shown["task_b64"]));
    EXPECT_EQ("failed", shown["state"]);
    EXPECT_EQ("echo odd", shown["command"][0]["line"]);
    ASSERT_EQ(1u, shown["outcomes"].size()) << r.out;
    EXPECT_EQ(-1, shown["outcomes"][0]["result"].get<int>());
    EXPECT_EQ("exit=125", shown["outcomes"][0]["detail"]);

    // The two newest records: second's failure from the fixture, then odd's, appended last.
    r = Korvctl({"history", "MAIN", "--last", "2", "--json"});
    ASSERT_EQ(0, r.code) << r.err;
    std::vector<std::string> history = Lines(r.out);
    ASSERT_EQ(2u, history.size()) << r.out;
    Json last = Json::parse(history[1]);
    EXPECT_EQ("MAIN", last["queue"]);
    EXPECT_EQ(odd, FromBase64(last["file_b64"]));
    EXPECT_EQ("failed", last["to"]);
    // second is valid UTF-8, so it comes back in plain file without a _b64 field.
    EXPECT_EQ(second, Json::parse(history[0])["file"]);

    r = Korvctl({"status", "--json"});
    ASSERT_EQ(0, r.code) << r.err;
    Json status = Json::parse(r.out);
    ASSERT_EQ(1u, status["queues"].size());
    EXPECT_EQ("MAIN", status["queues"][0]["name"]);
    // Three failed files: second from the fixture, plus odd and plain from this test.
    EXPECT_EQ(3, status["queues"][0]["states"]["failed"]["count"].get<int>());
    // No daemon runs in these tests, so the queue is not served.
    EXPECT_EQ(false, status["queues"][0]["served"]);
}

// history --last reads from the end of the journal: the newest records come from its last window,
// whatever lies before; a line still being written is not taken.
TEST(JournalBackwardTest, ReadsNewestFirstFromTheEnd) {
    // Builds a rotated file of three records and a current file of over a megabyte. The current
    // file ends with a garbage line and a final record without its newline.
    TempDir dir;
    std::string path = dir / "MAIN.journal";
    std::string older, current;
    // The older records sit in the ".1" file, to be read after the current file is exhausted.
    for (int i = 0; i < 3; ++i)
        older += "2024-01-01T12:00:0" + std::to_string(i) + ".000Z end pid=1 slot=0 file=old" + std::to_string(i) +
                 " to=done\n";
    // 20000 lines, each padded with 40 bytes, so the current file passes the one-megabyte check
    // below.
    for (int i = 0; i < 20000; ++i)
        current += "2024-01-01T13:00:00.000Z end pid=1 slot=0 file=new" + std::to_string(i) + " to=done " +
                   std::string(40, 'p') + "\n";
    WriteFile(path + ".1", older);
    // "file=cut" has no newline, so it counts as a line still being written and must be skipped.
    // "not a line" must be skipped too.
    WriteFile(path, current + "not a line\n2024-01-01T13:00:00.000Z end pid=1 slot=0 file=cut");
    ASSERT_GT(current.size(), 1000000u);

    // Records come newest first: new19999 down through the current file, then the older file from
    // old2 to old0.
    JournalBackward journal(path);
    JournalRecord record;
    // The nine newest complete records, new19999 to new19991, in that order.
    for (int i = 19999; i > 19990; --i) {
        ASSERT_TRUE(journal.Next(record));
        EXPECT_EQ("new" + std::to_string(i), record.Get("file"));
    }
    // Reaching those nine must have read at most 128 KiB of the over one megabyte file.
    EXPECT_LE(journal.BytesRead(), 128 * 1024) << "only the end was read";
    int rest = 0;
    std::string lastFile;
    // Drains the rest: new19990 to new0 give 19991 records, then three from the rotated file.
    while (journal.Next(record)) {
        ++rest;
        lastFile = record.Get("file");
    }
    EXPECT_EQ("", journal.Error());
    // The total shows no record was read twice at a window edge, and none was lost.
    EXPECT_EQ(19991 + 3, rest) << "every other record once, the older file's last";
    EXPECT_EQ("old0", lastFile);

    // A journal that does not exist yields no record and no error.
    JournalBackward missing(dir / "none.journal");
    EXPECT_FALSE(missing.Next(record));
    EXPECT_EQ("", missing.Error());
}

TEST(JournalReaderTest, ReadsLinesAndFindsRunningAttempts) {
    JournalRecord record;
    ASSERT_TRUE(ParseJournalLine("2024-01-01T12:00:00.250Z end queue=/q pid=1 slot=3 kind=class retry=2 "
                                 "file=a\\x20b.class result=-1 reply=ERR\\x20no ms=7 to=failed",
                                 record));
    // The time is read as UTC epoch milliseconds, keeping the .250.
    EXPECT_EQ(1704110400250, record.timeMs);
    EXPECT_EQ("end", record.event);
    EXPECT_EQ("a b.class", record.Get("file"));
    // \x20 in values is decoded to a space. Of this line's fields, only reply lands in detail.
    EXPECT_EQ("reply=ERR no", record.detail);
    EXPECT_EQ("x", record.Get("missing", "x"));
    for (const char* bad : {"", "garbage", "2024-01-01 12:00:00 end", "2024-01-01T12:00:00.000Z"})
        EXPECT_FALSE(ParseJournalLine(bad, record)) << bad;

    // Two records at slot 0 of pid 1 carry file a: the end closes the start. b's start stays open,
    // and so does a later start of a under pid 2.
    std::vector<JournalRecord> records(4);
    ParseJournalLine("2024-01-01T12:00:00.000Z start pid=1 slot=0 file=a", records[0]);
    ParseJournalLine("2024-01-01T12:00:00.000Z start pid=1 slot=1 file=b", records[1]);
    ParseJournalLine("2024-01-01T12:00:01.000Z end pid=1 slot=0 file=a to=done", records[2]);
    ParseJournalLine("2024-01-01T12:00:02.000Z start pid=2 slot=0 file=a", records[3]);
    // Open starts are returned in journal order, so b comes first and the pid 2 start second.
    std::vector<JournalRecord> running = RunningAttempts(records);
    ASSERT_EQ(2u, running.size());
    EXPECT_EQ("b", running[0].Get("file"));
    // The pid 2 start is running even though the same slot and file were closed under pid 1, so a
    // new daemon's attempt is not hidden by an older end.
    EXPECT_EQ("2", running[1].Get("pid"));
}

}  // namespace

// Every name a task wears answers to a handle of it; other tasks do not.
TEST(TaskHandleTest, NamesAndJobIdentifiersMatchTheirTasks) {
    // A file as dropped into the queue, without the _N retry suffix.
    const std::string dropped = "0100.20261214063409.node7-J17.S0.T20261214063409-5.R0000.sh";
    // From the cases: Same covers names that differ only in the retry suffix or the priority's
    // zero padding. Loose keeps the free name but changes stamp and retry. A job identifier must
    // equal the free name's whole first field before its S, T and R fields.
    const struct {
        const char* handle;
        const char* file;
        HandleMatch match;
    } kCases[] = {
        {dropped.c_str(), dropped.c_str(), HandleMatch::Exact},
        {dropped.c_str(), "0100.20261214063409_0.node7-J17.S0.T20261214063409-5.R0000.sh", HandleMatch::Same},
        {"0100.20261214063409_4.node7-J17.S0.T20261214063409-5.R0000.sh", dropped.c_str(), HandleMatch::Same},
        {"100.20261214063409.node7-J17.S0.T20261214063409-5.R0000.sh", dropped.c_str(), HandleMatch::Same},
        {dropped.c_str(), "0100.20261214070000_1.node7-J17.S0.T20261214063409-5.R0000.sh", HandleMatch::Loose},
        {dropped.c_str(), "0100.20261214063409_0.node7-J17.S1.T20261214063409-6.R0000.sh", HandleMatch::None},
        {dropped.c_str(), "0200.20261214063409_0.node7-J17.S0.T20261214063409-5.R0000.sh", HandleMatch::None},
        {dropped.c_str(), "0100.20261214063409_0.node7-J17.S0.T20261214063409-5.R0000.so", HandleMatch::None},
        {"0001.20240101120000.sh", "0001.20240101120000_2.sh", HandleMatch::Same},
        {"0001.20240101120000.sh", "0001.20240101130000_2.sh", HandleMatch::None},   // no free name: the stamp tells
        {"node7-J17", dropped.c_str(), HandleMatch::Exact},
        {"node7-J17", "0100.20261214070000_3.node7-J17.S2.T20261214063409-9.R0012.sh", HandleMatch::Exact},
        {"J17", dropped.c_str(), HandleMatch::None},
        {"node7-J1", dropped.c_str(), HandleMatch::None},
        {"J17", "0100.20261214063409_0.J17.S0.T20261214063409-5.R-3.sh", HandleMatch::Exact},
        {"J17", "0100.20261214063409_0.J17.report.sh", HandleMatch::None},
        {"notes.txt", "notes.txt", HandleMatch::Exact},
        {"notes.txt", "notes.txt.sh", HandleMatch::None},
    };
    // Every handle parses, and the match kind must be the one expected for its file.
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.handle) + " / " + c.file);
        TaskHandle handle;
        std::string problem;
        ASSERT_TRUE(ParseTaskHandle(c.handle, handle, problem)) << problem;
        // A handle must not match a different priority, a different extension, another job step,
        // or a longer file name.
        EXPECT_EQ(c.match, MatchHandle(handle, c.file));
    }
    TaskHandle handle;
    std::string problem;
    // A handle with a slash or a leading dot is refused.
    EXPECT_FALSE(ParseTaskHandle("../J17", handle, problem));
    EXPECT_FALSE(ParseTaskHandle(".J17", handle, problem));
    // Only the closest match counts: the exact name, when it is there.
    QueueScan scan;
    for (const char* file : {"0100.20261214063409_0.J3.S0.T20261214063409-5.R0000.sh",
                             "0100.20261214070000_1.J3.S0.T20261214063409-5.R0000.sh"}) {
        // Only the file name is set, since FindTasks matches on names.
        TaskEntry entry;
        entry.file = file;
        scan.tasks.push_back(entry);
    }
    ASSERT_TRUE(ParseTaskHandle("0100.20261214063409.J3.S0.T20261214063409-5.R0000.sh", handle, problem));
    // The exact name matches the first file. The second, which matches only loosely, is dropped,
    // because only the closest kind of match is returned.
    ASSERT_EQ(1u, FindTasks(scan, handle).size());
    EXPECT_EQ(scan.tasks[0].file, FindTasks(scan, handle)[0]->file);
    // The job handle matches both files at one level, so both are returned.
    ASSERT_TRUE(ParseTaskHandle("J3", handle, problem));
    EXPECT_EQ(2u, FindTasks(scan, handle).size());
}
