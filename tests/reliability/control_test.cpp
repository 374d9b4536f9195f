// control_test.cpp - an operator's hold, cancel and time limit against the real daemon: who may
// hold and cancel (a real producer account in the queue's group), a hold told only once taken,
// a hold kept over a restart, cancels of running, waiting, retrying and unserved tasks (with the time
// from the request to the end of the task's process group), a cancel racing the task's own end,
// and a shell task stopped at its time limit (failed, or retried where configured), whose output
// then says why it was stopped; all a stopped task started ends with its control group.
#include <dirent.h>
#include <pwd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "cgroupsupport.h"
#include "controlfiles.h"
#include "reliability.h"
#include "testuser.h"
#include "tooltest.h"

namespace reliability {
namespace {

// Records its process group, then runs the task file with sh; its exit code is the command's.
const char kGroupWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "name=${last##*/}\n"
    "echo \"run $name\" >> \"$KORVEND_HOME/runs.log\"\n"
    "ps -o pgid= -p $$ | tr -d ' ' > \"$KORVEND_HOME/pgid.$name.tmp\"\n"
    "mv \"$KORVEND_HOME/pgid.$name.tmp\" \"$KORVEND_HOME/pgid.$name\"\n"
    "sh \"$last\"\n";

// Whether any process of group `group` is alive (zombies of orphans are reaped first).
bool GroupAlive(pid_t group) {
    ReapEnded();
    return kill(-group, 0) == 0;
}

class Control : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kGroupWrapper);
    }
    std::string q(const std::string& sub = "") const { return dir / "main" + (sub.empty() ? "" : "/" + sub); }
    void Configure(const std::string& extra = "") {
        WriteConfig("QUEUE_MAIN=\"main 1 1\"\nJOURNAL_DIR=\"journal\"\n" + extra);
        mkdir(q().c_str(), 0755);
        for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir(q(sub).c_str(), 0755);
    }
    tooltest::Result Korvctl(std::vector<std::string> args) {
        args.insert(args.begin(), {KORVCTL_BIN, "-c", config()});
        return tooltest::Run(args, {"HOME=" + dir.path(), "TZ=UTC", "PATH=/usr/bin:/bin"});
    }
    void DropTask(const std::string& name, const std::string& command) { Drop(stage(), q(), name, command + "\n"); }
    bool In(const std::string& sub, const std::string& name) const { return Exists(q(sub) + "/" + name); }
    int Runs(const std::string& name) const {
        int n = 0;
        for (const std::string& line : Lines(runLog())) n += line == "run " + name;
        return n;
    }
    std::string Journal() const {
        std::string text;
        for (const std::string& name : ListDir(dir / "journal")) text += ReadFile(dir / "journal" + "/" + name);
        return text;
    }
    // Drops a task that exits at once and waits until it has run: a scan and a start have
    // happened since, and any task before it in the queue's order has started first.
    bool RunProbe(const std::string& name) {
        DropTask(name, "exit 0");
        return WaitFor([&] { return Runs(RunningName(name)) == 1 && !In(".scheduled", RunningName(name)); }, 20000);
    }
    // The name a task file dropped as `name` (without a retry number) has in .scheduled.
    static std::string RunningName(const std::string& name) {
        const size_t stampEnd = name.find('.', name.find('.') + 1);
        return name.substr(0, stampEnd) + "_0" + name.substr(stampEnd);
    }
    pid_t GroupOf(const std::string& name) const {
        std::string path = home() + "/pgid." + name;
        if (!WaitFor([&] { return Exists(path); }, 20000)) return 0;
        return static_cast<pid_t>(atoi(ReadFile(path).c_str()));
    }
};

const char kTask[] = "0010.20240101120000.sleeper.sh";
const char kTaskRunning[] = "0010.20240101120000_0.sleeper.sh";
const char kProbe[] = "0010.20240101120009.probe.sh";   // after every other task of these tests

TEST_F(Control, HoldIsKeptOverARestartAndReleaseStartsAtOnce) {
    Configure();
    ASSERT_EQ(Korvctl({"hold", "MAIN"}).code, 0);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    DropTask(kTask, "exit 0");
    ASSERT_TRUE(WaitFor([&] { return In(".scheduled", kTaskRunning); }, 20000));
    EXPECT_TRUE(tooltest::Search(Korvctl({"status"}).out, "^MAIN .*ordinary priorities\\)  held$"));
    EXPECT_TRUE(tooltest::Search(Korvctl({"metrics"}).out, "^korvend_queue_held\\{queue=\"MAIN\",[^}]*\\} 1$"));
    EXPECT_TRUE(tooltest::Search(Korvctl({"top", "--once"}).out, "^MAIN .*served by a daemon.*, held$"));
    EXPECT_TRUE(tooltest::Search(Korvctl({"top", "--json"}).out, "\"held\":true"));
    ASSERT_EQ(Stop(), 0);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    // Once the new daemon has taken the hold and scanned a later task in, nothing has run.
    ASSERT_TRUE(WaitFor([&] { return OperatorLogCount("is held: no task of it starts") == 2; }, 20000))
        << ReadFile(syslogFile());
    DropTask(kProbe, "exit 0");
    ASSERT_TRUE(WaitFor([&] { return In(".scheduled", RunningName(kProbe)); }, 20000));
    EXPECT_EQ(Runs(kTaskRunning), 0);
    EXPECT_EQ(Runs(RunningName(kProbe)), 0);
    auto released = std::chrono::steady_clock::now();
    ASSERT_EQ(Korvctl({"release", "MAIN"}).code, 0);
    ASSERT_TRUE(WaitFor([&] { return Runs(kTaskRunning) == 1; }, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(2500));
    EXPECT_FALSE(tooltest::Search(Korvctl({"status"}).out, "held"));
    EXPECT_EQ(Stop(), 0);
}

// A running shell task whose command started children; one that ignores SIGTERM needs the SIGKILL.
// The child that ends on SIGTERM notes it in `termed`, so that its end is known to be the SIGTERM's
// and not the SIGKILL's at the end of the grace period.
TEST_F(Control, CancelOfARunningShellTaskEndsItsWholeProcessGroup) {
    const std::string termed = home() + "/termed";
    const std::string notingChild = "sh -c 'trap \"echo TERM > " + termed + "; exit 143\" TERM; sleep 300'";
    struct Case {
        const char* what;
        std::string command;
        int minMs;   // the SIGKILL case waits for the grace period
        bool endsOnTerm;
    } kCases[] = {
        {"ends on SIGTERM", notingChild, 0, true},
        {"ignores SIGTERM", "trap '' TERM; sh -c 'trap \"\" TERM; sleep 300'", 2000, false},
    };
    Configure("KILL_GRACE_SEC=\"2\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        DropTask(kTask, c.command);
        pid_t group = GroupOf(kTaskRunning);
        ASSERT_GT(group, 0);
        ASSERT_TRUE(WaitFor([&] { return GroupAlive(group); }, 5000));
        auto asked = std::chrono::steady_clock::now();
        tooltest::Result r = Korvctl({"cancel", "MAIN", kTask});
        EXPECT_EQ(r.code, 0) << r.err;
        ASSERT_TRUE(WaitFor([&] { return !GroupAlive(group); }, 20000));
        auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        printf("[ measured ] %s: cancel to process group gone: %lld ms\n", c.what, static_cast<long long>(gone.count()));
        EXPECT_GE(gone.count(), c.minMs);
        EXPECT_EQ(ReadFile(termed), c.endsOnTerm ? "TERM\n" : "") << "the group ended on SIGTERM, before any SIGKILL";
        unlink(termed.c_str());
        ASSERT_TRUE(WaitFor([&] { return In(".failed", kTaskRunning); }, 10000)) << r.out;
        EXPECT_TRUE(tooltest::Search(r.out, "^cancelled ")) << r.out;
        EXPECT_FALSE(In(".retry", kTaskRunning));
        // The request goes once the file is filed.
        EXPECT_TRUE(WaitFor([&] { return !Exists(q(".korvend/cancel") + "/" + kTaskRunning); }, 5000));
        unlink((q(".failed") + "/" + kTaskRunning).c_str());
        unlink((home() + "/pgid." + kTaskRunning).c_str());
    }
    EXPECT_TRUE(WaitFor([&] { return tooltest::Search(Journal(), "cancelled.*to=failed"); }, 5000)) << Journal();
    EXPECT_EQ(Stop(), 0);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_TRUE(RunProbe(kProbe));
    EXPECT_EQ(Runs(kTaskRunning), 2);   // once per case, never again
    EXPECT_TRUE(tooltest::Search(Korvctl({"history", "MAIN"}).out, "cancelled")) << Korvctl({"history", "MAIN"}).out;
    EXPECT_EQ(Stop(), 0);
}

TEST_F(Control, CancelOfWaitingAndRetryingTasksFilesThemForGood) {
    Configure("KILL_GRACE_SEC=\"1\"\n");
    const std::string retrying = "0010." + tooltest::Stamp(time(nullptr) + 3600) + "_2.later.sh";
    WriteFile(q(".retry") + "/" + retrying, "exit 0\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    DropTask(kTask, "sleep 300");   // holds the one slot
    ASSERT_GT(GroupOf(kTaskRunning), 0);
    DropTask("0010.20240101120001.waiting.sh", "exit 0");
    const std::string waiting = "0010.20240101120001_0.waiting.sh";
    ASSERT_TRUE(WaitFor([&] { return In(".scheduled", waiting); }, 20000));
    tooltest::Result r = Korvctl({"cancel", "MAIN", waiting, retrying});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(In(".failed", waiting)) << r.out;
    EXPECT_TRUE(In(".failed", retrying)) << r.out;
    EXPECT_FALSE(In(".scheduled", waiting));
    EXPECT_FALSE(In(".retry", retrying));
    EXPECT_EQ(Korvctl({"cancel", "MAIN", kTaskRunning}).code, 0);
    ASSERT_TRUE(WaitFor([&] { return In(".failed", kTaskRunning); }, 10000));
    EXPECT_EQ(Stop(), 0);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_TRUE(RunProbe(kProbe));
    EXPECT_EQ(Runs(waiting), 0);
    EXPECT_EQ(Runs(retrying), 0);
    EXPECT_EQ(Stop(), 0);
}

// Requests made while no daemon serves the queue: korvctl files the tasks itself.
TEST_F(Control, CancelWithoutADaemonMovesTheFilesItself) {
    Configure();
    const std::string retrying = "0010." + tooltest::Stamp(time(nullptr) + 3600) + "_1.later.sh";
    WriteFile(q(".retry") + "/" + retrying, "exit 0\n");
    WriteFile(q() + "/" + kTask, "exit 0\n");
    tooltest::Result r = Korvctl({"cancel", "MAIN", kTask, retrying});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(tooltest::Search(r.out, "no daemon serves the queue")) << r.out;
    EXPECT_TRUE(In(".failed", kTask));
    EXPECT_TRUE(In(".failed", retrying));
    EXPECT_EQ(QueueEntries(q()), (std::vector<std::string>{".failed", ".retry", ".scheduled"}));
    EXPECT_TRUE(ListDir(q(".korvend/cancel")).empty());
    r = Korvctl({"cancel", "MAIN", "0010.20240101120000.nosuch.sh"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(tooltest::Search(r.err, "is not in")) << r.err;
}

// The task ends by itself about when the cancel comes: it is filed once, by one of the two.
TEST_F(Control, ACancelRacingTheTasksEndFilesItOnce) {
    Configure();
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    for (int delayMs : {700, 900, 1000, 1100}) {
        SCOPED_TRACE(delayMs);
        DropTask(kTask, "sleep 1");
        ASSERT_GT(GroupOf(kTaskRunning), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        Korvctl({"cancel", "MAIN", kTaskRunning});
        ASSERT_TRUE(WaitFor([&] { return !In(".scheduled", kTaskRunning); }, 10000));
        // The request goes once the task is filed, by its own end or by the cancel.
        EXPECT_TRUE(WaitFor([&] { return !Exists(q(".korvend/cancel") + "/" + kTaskRunning); }, 10000));
        EXPECT_FALSE(In(".retry", kTaskRunning));
        unlink((q(".failed") + "/" + kTaskRunning).c_str());
        unlink((home() + "/pgid." + kTaskRunning).c_str());
    }
    EXPECT_EQ(Runs(kTaskRunning), 4);
    EXPECT_EQ(Stop(), 0);
}

// A stop waits for the running task; a cancel given meanwhile still ends it, and the stop completes.
TEST_F(Control, ACancelDuringAStopEndsTheTaskTheStopWaitsFor) {
    Configure("KILL_GRACE_SEC=\"1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    DropTask(kTask, "sh -c 'sleep 300'");
    pid_t group = GroupOf(kTaskRunning);
    ASSERT_GT(group, 0);
    daemon.Signal(SIGTERM);
    // The stop has begun once it names the task it waits for.
    ASSERT_TRUE(WaitFor([&] { return OperatorLogHas("Stopping: waiting for 1 running task"); }, 20000))
        << ReadFile(syslogFile());
    ASSERT_TRUE(daemon.Running());
    tooltest::Result r = Korvctl({"cancel", "MAIN", kTask});
    EXPECT_EQ(r.code, 0) << r.err;
    int status = daemon.Wait(10000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(GroupAlive(group));
    EXPECT_TRUE(In(".failed", kTaskRunning));
    EXPECT_EQ(Runs(kTaskRunning), 1);
}

// A time limit gives up: the task is failed for good at once, journalled "timeout", unless
// TASK_TIME_LIMIT_RETRY="1" keeps the retries of a failed command. Either way the task's output
// file (the reference wrapper's) ends with the line that says why it was stopped.
TEST_F(Control, AShellTaskOverItsTimeLimitIsFailedOrRetriedAsConfigured) {
    WriteFile(home() + "/runshellcmd.sh", ReadFile(DIST_DIR "/runshellcmd.sh"), 0755);
    const std::string output = dir / "output";
    const struct {
        const char* what;
        const char* setting;
        const char* sub;        // where the file goes
        const char* filed;      // under which name
        const char* other;      // where it does not
        const char* journal;    // the end line
    } kCases[] = {
        {"the default: failed at once", "", ".failed", kTaskRunning, ".retry", "timeout .*to=failed"},
        {"TASK_TIME_LIMIT_RETRY=\"1\": retried", "TASK_TIME_LIMIT_RETRY=\"1\"\n", ".retry", "_1.sleeper.sh",
         ".failed", "timeout .*to=retry"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        testutil::RunQuietly({"/bin/rm", "-rf", q(), dir / "journal", output});
        Configure(std::string("TASK_TIME_LIMIT=\"300\"\nTASK_TIME_LIMIT_MAIN=\"1\"\nKILL_GRACE_SEC=\"1\"\n") + c.setting);
        Start({"KORVEND_TASK_OUTPUT=" + output});
        ASSERT_TRUE(Started()) << ReadFile(err());
        DropTask(kTask, "echo begun; sh -c 'sleep 300'");
        ASSERT_TRUE(WaitFor([&] {
            for (const std::string& name : ListDir(q(c.sub)))
                if (name.find(c.filed) != std::string::npos) return true;
            return false;
        }, 15000)) << Journal();
        EXPECT_TRUE(ListDir(q(".scheduled")).empty());
        EXPECT_TRUE(ListDir(q(c.other)).empty());
        EXPECT_TRUE(WaitFor([&] { return tooltest::Search(Journal(), c.journal); }, 5000)) << Journal();
        EXPECT_TRUE(OperatorLogHas("longer than its 1 s limit"));
        const std::string file = output + "/" + kTaskRunning + ".out";
        EXPECT_TRUE(WaitFor([&] { return ReadFile(file) == "begun\nkorvend: stopped: time limit of 1 s\n"; }, 10000))
            << ReadFile(file);
        EXPECT_EQ(Stop(), 0);
    }
}

// A cancelled running task's output ends with the line that names who cancelled it.
TEST_F(Control, ACancelledTasksOutputSaysWhoCancelledIt) {
    WriteFile(home() + "/runshellcmd.sh", ReadFile(DIST_DIR "/runshellcmd.sh"), 0755);
    const std::string output = dir / "output";
    Configure("KILL_GRACE_SEC=\"1\"\n");
    Start({"KORVEND_TASK_OUTPUT=" + output});
    ASSERT_TRUE(Started()) << ReadFile(err());
    // Output that ends inside a line: the note still stands on a line of its own.
    DropTask(kTask, "printf 'half a line'; sleep 300");
    const std::string file = output + "/" + kTaskRunning + ".out";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(file) == "half a line"; }, 20000)) << ReadFile(file);
    tooltest::Result r = Korvctl({"cancel", "MAIN", kTask});
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(WaitFor([&] { return In(".failed", kTaskRunning); }, 10000));
    struct passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(file) == "half a line\nkorvend: stopped: cancelled by " + std::string(me->pw_name) + "\n";
    }, 10000)) << ReadFile(file);
    EXPECT_EQ(Stop(), 0);
}

// A producer's cancel of their own running task, which runs as that producer: its output (kept in
// a directory of the producer's own) ends naming the producer, whom the daemon took from the request.
TEST_F(Control, AProducersCancelIsNamedInTheTasksOutput) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
    testutil::TestUser user;
    WriteFile(home() + "/runshellcmd.sh", ReadFile(DIST_DIR "/runshellcmd.sh"), 0755);
    const std::string output = dir / "output";
    ASSERT_EQ(mkdir(output.c_str(), 0750), 0);
    ASSERT_EQ(chown(output.c_str(), user.uid(), user.gid()), 0);
    Configure("KILL_GRACE_SEC=\"1\"\n");
    chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(chown(q().c_str(), 0, user.gid()), 0);
    ASSERT_EQ(chmod(q().c_str(), 0775), 0);
    Start({"KORVEND_TASK_OUTPUT=" + output});
    ASSERT_TRUE(Started()) << ReadFile(err());
    WriteFile(stage() + "/" + kTask, "echo begun; sleep 300\n");
    ASSERT_EQ(chown((stage() + "/" + kTask).c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(rename((stage() + "/" + kTask).c_str(), q(kTask).c_str()), 0);
    const std::string file = output + "/" + kTaskRunning + ".out";
    ASSERT_TRUE(WaitFor([&] { return ReadFile(file) == "begun\n"; }, 20000)) << ReadFile(file) << ReadFile(err());
    tooltest::Result r = tooltest::Run(user.Run({KORVCTL_BIN, "-c", config(), "cancel", "MAIN", kTask}),
                                       {"HOME=" + dir.path(), "TZ=UTC", "PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(WaitFor([&] { return ReadFile(file) == "begun\nkorvend: stopped: cancelled by " + user.name() + "\n"; },
                        10000))
        << ReadFile(file);
    EXPECT_TRUE(In(".failed", kTaskRunning));
    EXPECT_EQ(Stop(), 0);
}

// Who may do what, with a real producer account in the queue directory's group. Before: a
// member's `korvctl hold` printed "held" while the daemon ignored it, a member's directory at
// Q/.cancel made root's cancel print "recorded" and do nothing, and a member could cancel nobody's
// task but their own only by hand. Now a producer's hold is refused, a cancel of another user's
// task is refused, their own is done, and root's cancel works whatever they planted. retry-now is
// refused to them as a hold is.
TEST_F(Control, AProducerMayCancelOnlyTheirOwnTasks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
    testutil::TestUser user;
    Configure("KILL_GRACE_SEC=\"1\"\n");
    chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(chown(q().c_str(), 0, user.gid()), 0);
    ASSERT_EQ(chmod(q().c_str(), 0775), 0);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    auto asUser = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {KORVCTL_BIN, "-c", config()});
        return tooltest::Run(user.Run(args), {"HOME=" + dir.path(), "TZ=UTC", "PATH=/usr/bin:/bin"});
    };
    auto shellAsUser = [&](const std::string& line) {
        return testutil::RunQuietly(user.Run({"/bin/sh", "-c", line})) == 0;
    };
    DropTask(kTask, "sleep 300");   // holds the one slot
    ASSERT_GT(GroupOf(kTaskRunning), 0);
    const std::string roots = "0010.20240101120001.roots.sh", rootsWaiting = "0010.20240101120001_0.roots.sh";
    const std::string mine = "0010.20240101120002.mine.sh", mineWaiting = "0010.20240101120002_0.mine.sh";
    DropTask(roots, "exit 0");
    WriteFile(stage() + "/" + mine, "exit 0\n");
    ASSERT_EQ(chown((stage() + "/" + mine).c_str(), user.uid(), user.gid()), 0);
    ASSERT_EQ(rename((stage() + "/" + mine).c_str(), q(mine).c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return In(".scheduled", rootsWaiting) && In(".scheduled", mineWaiting); }, 20000));

    tooltest::Result r = asUser({"hold", "MAIN"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(tooltest::Search(r.err, "only root, the daemon's user and the operator group may hold")) << r.err;
    EXPECT_FALSE(shellAsUser(": > '" + q(".korvend/held") + "'")) << "the producer could write the daemon's directory";
    EXPECT_FALSE(Exists(q(".korvend/held")));
    EXPECT_FALSE(tooltest::Search(Korvctl({"status"}).out, "held"));
    // Retries made due at once are the operators' too; the daemon's directory keeps producers out.
    r = asUser({"retry-now", "MAIN", "--all"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(tooltest::Search(r.err, "only root, the daemon's user and the operator group may make retries due"))
        << r.err;
    EXPECT_TRUE(Exists(q(".korvend/retrynow")));
    EXPECT_FALSE(shellAsUser(": > '" + q(".korvend/retrynow/") + rootsWaiting + "'"))
        << "the producer could ask the daemon for a retry at once";

    r = asUser({"cancel", "MAIN", rootsWaiting});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(tooltest::Search(r.err, "is not your task")) << r.err;
    // A request of their own for root's task, past korvctl: refused by the daemon, told.
    ASSERT_TRUE(shellAsUser(": > '" + q(".korvend/requests/") + rootsWaiting + "'"));
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("Cancel of " + rootsWaiting + " of queue"); }, 5000))
        << ReadFile(syslogFile());
    EXPECT_TRUE(OperatorLogHas("refused: its task file belongs to user 0"));
    EXPECT_TRUE(In(".scheduled", rootsWaiting));

    r = asUser({"cancel", "MAIN", mineWaiting});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(tooltest::Search(r.out, "^cancelled " + std::string(mineWaiting) + ": moved to .failed$")) << r.out;
    EXPECT_TRUE(In(".failed", mineWaiting));

    r = Korvctl({"cancel", "MAIN", rootsWaiting});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(In(".failed", rootsWaiting));
    EXPECT_EQ(Korvctl({"cancel", "MAIN", kTaskRunning}).code, 0);
    ASSERT_TRUE(WaitFor([&] { return In(".failed", kTaskRunning); }, 10000));
    EXPECT_EQ(Runs(rootsWaiting) + Runs(mineWaiting), 0);
    EXPECT_EQ(Stop(), 0);
}

// Before: korvctl hold printed "held" as soon as it had written its file, whether or not a daemon
// would ever take it. Now it waits for the daemon serving the queue to take it, and fails,
// saying why, when it does not.
TEST_F(Control, HoldSaysHeldOnlyOnceTheDaemonHasTakenIt) {
    Configure();
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    tooltest::Result r = Korvctl({"hold", "MAIN"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(tooltest::Search(r.out, "^queue MAIN held: no task of it starts until it is released")) << r.out;
    EXPECT_TRUE(Exists(q(".korvend/held.taken"))) << "told held before the daemon took it";
    r = Korvctl({"release", "MAIN"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Exists(q(".korvend/held.taken"))) << "told released before the daemon took it";
    daemon.Signal(SIGSTOP);
    r = Korvctl({"hold", "MAIN"});
    daemon.Signal(SIGCONT);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(tooltest::Search(r.err, "hold of queue MAIN not yet taken by the daemon: it did not answer")) << r.err;
    EXPECT_FALSE(tooltest::Search(r.out, "held")) << r.out;
    EXPECT_TRUE(WaitFor([&] { return Exists(q(".korvend/held.taken")); }, 5000));
    EXPECT_EQ(Stop(), 0);
}

// The names korvctl gives requests read back as the same request, and a task file's own name,
// whatever it holds, is only ever a cancel: no producer's file name can pass for a delete.
TEST(RequestNames, ReadBackAsWrittenAndATaskNameIsOnlyACancel) {
    const std::string task = "0010.20240101120000_0.delete.x.sh";
    const RequestVerb verbs[] = {RequestVerb::Cancel, RequestVerb::Requeue, RequestVerb::RequeueReset,
                                 RequestVerb::Delete};
    for (RequestVerb verb : verbs) {
        SCOPED_TRACE(RequestVerbText(verb));
        RequestVerb read;
        std::string named;
        ASSERT_TRUE(ParseRequestName(RequestName(verb, task), read, named));
        EXPECT_EQ(read, verb);
        EXPECT_EQ(named, task);
    }
    struct Case {
        const char* name;
        bool valid;
        RequestVerb verb;
        const char* task;
    };
    const Case cases[] = {
        {"0001.20240101120000.requeue.sh", true, RequestVerb::Cancel, "0001.20240101120000.requeue.sh"},
        {"requeue0.0001.20240101120000.a.sh", true, RequestVerb::RequeueReset, "0001.20240101120000.a.sh"},
        {"requeue.", false, RequestVerb::Cancel, ""},
        {"delete", false, RequestVerb::Cancel, ""},
        {"cancel.0001.20240101120000.a.sh", false, RequestVerb::Cancel, ""},
        {"", false, RequestVerb::Cancel, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestVerb read = RequestVerb::Cancel;
        std::string named;
        EXPECT_EQ(ParseRequestName(c.name, read, named), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(read, c.verb);
        EXPECT_EQ(named, c.task);
    }
}

// Three accounts of their own for one test: two producers whose primary group is the queue
// directory's group, and an operator whose primary group is OPERATOR_GROUP. Acting as one runs
// korvctl under setpriv with that user's ids.
class People : public Control {
protected:
    testutil::TestGroup producers, operators;
    testutil::TestUser alice{{"", producers.name(), {}}}, bob{{"", producers.name(), {}}},
        oper{{"", operators.name(), {}}};

    // The queue directory is the producers' (sticky, so no member renames another's file).
    void ConfigurePeople(const std::string& extra = "") {
        Configure("OPERATOR_GROUP=\"" + operators.name() + "\"\n" + extra);
        chmod(dir.path().c_str(), 0755);
        ASSERT_EQ(chown(q().c_str(), 0, producers.gid()), 0);
        ASSERT_EQ(chmod(q().c_str(), 01775), 0);
    }
    // korvctl as `who`, with the environment an installation's korvend.env gives.
    tooltest::Result As(const testutil::TestUser& who, std::vector<std::string> args) {
        args.insert(args.begin(), {KORVCTL_BIN, "-c", config()});
        std::vector<std::string> env{"HOME=" + dir.path(), "TZ=UTC", "PATH=/usr/bin:/bin"};
        if (!outputDir.empty()) env.push_back("KORVEND_TASK_OUTPUT=" + outputDir);
        return tooltest::Run(who.Run(args), env);
    }
    std::string outputDir;
    // Starts korvend with task output kept in `output` and runs a task of alice's that prints a
    // secret and fails for good (filed in .failed as `ran`); false when it did not get that far.
    bool RunAlicesSecret(const std::string& output, const std::string& ran) {
        outputDir = output;
        Start({"KORVEND_TASK_OUTPUT=" + output});
        if (!Started()) {
            ADD_FAILURE() << ReadFile(err());
            return false;
        }
        Plant(alice, "", "0010.20240101120001.secret.sh", "echo alice-secret-$((6 * 7)); exit 125");
        if (WaitFor([&] { return In(".failed", ran); }, 20000)) return true;
        ADD_FAILURE() << ReadFile(syslogFile()) << Journal();
        return false;
    }
    bool ShellAs(const testutil::TestUser& who, const std::string& line) {
        return testutil::RunQuietly(who.Run({"/bin/sh", "-c", line})) == 0;
    }
    // A task file of `who` put into `where` of the queue ("" for its root).
    void Plant(const testutil::TestUser& who, const std::string& where, const std::string& name,
               const std::string& command) {
        const std::string staged = stage() + "/" + name;
        WriteFile(staged, command + "\n", 0644);
        ASSERT_EQ(chown(staged.c_str(), who.uid(), who.gid()), 0);
        ASSERT_EQ(rename(staged.c_str(), (q(where) + "/" + name).c_str()), 0);
    }
};

// Before: requeue and delete acted on the files with the caller's own rights and asked nobody:
// an operator of OPERATOR_GROUP could do neither (.failed is the daemon's), and what a producer
// could do was whatever the modes happened to allow. Now both are requests the daemon decides by
// the request file's owner: a producer requeues their own failed task and no one else's, and
// deletes nothing; an operator requeues and deletes anyone's. A refusal leaves the task as it was.
TEST_F(People, RequeueAndDeleteAreDecidedByTheDaemonByWhoAsks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make users";
    ConfigurePeople();
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ASSERT_EQ(Korvctl({"hold", "MAIN"}).code, 0);   // requeued tasks are taken, not run
    const std::string aliceOne = "0010.20240101120001_0.a1.sh", aliceTwo = "0010.20240101120002_0.a2.sh";
    const std::string bobOne = "0010.20240101120003_0.b1.sh", bobTwo = "0010.20240101120004_0.b2.sh";
    Plant(alice, ".failed", aliceOne, "exit 0");
    Plant(alice, ".failed", aliceTwo, "exit 0");
    Plant(bob, ".failed", bobOne, "exit 0");
    Plant(bob, ".failed", bobTwo, "exit 0");

    tooltest::Result r = As(alice, {"requeue", "MAIN", aliceOne, "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "requeued " + aliceOne + "\n");
    EXPECT_FALSE(In(".failed", aliceOne));
    EXPECT_TRUE(WaitFor([&] { return In(".scheduled", aliceOne); }, 10000));

    struct Refusal {
        const char* what;
        const testutil::TestUser* who;
        std::vector<std::string> args;
        const char* why;   // korvctl's line
        std::string untouched;
    };
    const Refusal refusals[] = {
        {"a producer's requeue of another's task", &alice, {"requeue", "MAIN", bobOne, "--yes"},
         "is not your task: a producer may requeue only their own tasks", bobOne},
        {"a producer's delete of their own task", &alice, {"delete", "MAIN", aliceTwo, "--yes"},
         "^korvctl: only root, the daemon's user and the operator group may delete tasks of queue MAIN", aliceTwo},
        {"a producer's purge", &bob, {"purge", "MAIN", "--older-than", "0", "--yes"},
         "^korvctl: only root, the daemon's user and the operator group may purge", bobTwo},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        r = As(*c.who, c.args);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_TRUE(tooltest::Search(r.err, c.why)) << r.err;
        EXPECT_TRUE(In(".failed", c.untouched));
    }

    // The same asked past korvctl: the daemon refuses by the request's owner, one line each.
    ASSERT_TRUE(ShellAs(alice, ": > '" + q(".korvend/requests/requeue.") + bobOne + "'"));
    ASSERT_TRUE(ShellAs(alice, ": > '" + q(".korvend/requests/delete.") + aliceTwo + "'"));
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("Delete of " + aliceTwo + " of queue"); }, 5000))
        << ReadFile(syslogFile());
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("Requeue of " + bobOne + " of queue"); }, 5000));
    EXPECT_TRUE(OperatorLogHas(" asked by user " + std::to_string(alice.uid()) +
                               " refused: its task file belongs to user " + std::to_string(bob.uid())))
        << ReadFile(syslogFile());
    EXPECT_TRUE(OperatorLogHas("refused: only root, the daemon's user and the operator group may delete tasks"));
    EXPECT_TRUE(In(".failed", bobOne));
    EXPECT_TRUE(In(".failed", aliceTwo));
    EXPECT_FALSE(ShellAs(alice, ": > '" + q(".korvend/operator/delete.") + aliceTwo + "'"))
        << "a producer could write the operators' directory";

    // The operator may do all of it, though the file system lets them change nothing themselves.
    EXPECT_FALSE(ShellAs(oper, "mv '" + q(".failed/") + bobOne + "' '" + q() + "'"));
    r = As(oper, {"requeue", "MAIN", bobOne, "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "requeued " + bobOne + "\n");
    EXPECT_FALSE(In(".failed", bobOne));
    r = As(oper, {"delete", "MAIN", bobTwo, "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "deleted " + bobTwo + " (.failed)\n");
    EXPECT_FALSE(In(".failed", bobTwo));
    EXPECT_TRUE(OperatorLogHas(" deleted from .failed at the request of user " + std::to_string(oper.uid())))
        << ReadFile(syslogFile());
    r = As(oper, {"delete", "MAIN", aliceTwo, "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(In(".failed", aliceTwo));

    // A producer's --all means their own failed tasks.
    const std::string aliceThree = "0010.20240101120005_0.a3.sh", bobThree = "0010.20240101120006_0.b3.sh";
    Plant(alice, ".failed", aliceThree, "exit 0");
    Plant(bob, ".failed", bobThree, "exit 0");
    r = As(alice, {"requeue", "MAIN", "--all", "--yes"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "requeued " + aliceThree + "\n");
    EXPECT_TRUE(In(".failed", bobThree));
    EXPECT_EQ(Stop(), 0);

    // With no daemon serving the queue the request waits for the next start, and korvctl says so.
    r = As(bob, {"requeue", "MAIN", bobThree, "--yes"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(tooltest::Search(r.err, "^korvctl: requeue of " + bobThree +
                                            " not yet taken by the daemon: no daemon serves the queue"))
        << r.err;
    EXPECT_TRUE(In(".failed", bobThree));
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return !In(".failed", bobThree); }, 10000));
    EXPECT_EQ(Stop(), 0);
}

// Before: a producer's task run under their own account kept no output at all (the output
// directory is root's), and where outputs were kept, who could read them followed the
// directory's modes alone. Now the daemon makes each such task's output file in its own
// directory, the producer's and readable by the operator group: the producer reads their own,
// another producer nothing of it, the operator all.
TEST_F(People, AProducerReadsOnlyTheirOwnOutputAndAnOperatorEveryOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make users";
    ConfigurePeople();
    WriteWrapper(ReadFile(std::string(DIST_DIR) + "/runshellcmd.sh"));
    // As the package has it: the producers read the journal, the output directory is root's.
    const std::string output = dir / "output", journal = dir / "journal";
    ASSERT_EQ(mkdir(output.c_str(), 0750), 0);
    ASSERT_EQ(mkdir(journal.c_str(), 0755), 0);
    ASSERT_EQ(chown(journal.c_str(), 0, producers.gid()), 0);
    ASSERT_EQ(chmod(journal.c_str(), 02755), 0);
    const std::string ran = "0010.20240101120001_0.secret.sh", file = output + "/" + ran + ".out";
    ASSERT_TRUE(RunAlicesSecret(output, ran));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, alice.uid());
    EXPECT_EQ(st.st_gid, operators.gid());
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(ReadFile(file).find("alice-secret-42"), std::string::npos) << ReadFile(file);

    tooltest::Result r = As(alice, {"show", "MAIN", ran});
    EXPECT_TRUE(tooltest::Search(r.out, "alice-secret-42")) << r.out << r.err;
    r = As(oper, {"show", "MAIN", ran});
    EXPECT_TRUE(tooltest::Search(r.out, "alice-secret-42")) << r.out << r.err;
    r = As(bob, {"show", "MAIN", ran});
    EXPECT_FALSE(tooltest::Search(r.out, "alice-secret-42")) << r.out;
    EXPECT_TRUE(tooltest::Search(r.out, "not yours to read: a producer reads only their own tasks' output")) << r.out;
    r = As(bob, {"show", "--follow", "MAIN", ran});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(tooltest::Search(r.out, "alice-secret-42")) << r.out;
    EXPECT_TRUE(tooltest::Search(r.err, "not yours to read")) << r.err;
    EXPECT_FALSE(ShellAs(bob, "cat '" + file + "'"));
    EXPECT_FALSE(ShellAs(bob, "ls '" + output + "'")) << "another producer could list the outputs";
    EXPECT_EQ(Stop(), 0);
}

// Before: the output files of tasks run as their owners were never removed: the wrapper prunes,
// but it runs as that user and may not remove files in the daemon's directory. Now the daemon
// removes every output file past KORVEND_TASK_OUTPUT_DAYS, whoever's, and nothing else.
TEST_F(People, OldOutputOfTasksRunAsTheirOwnersIsPruned) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make users";
    ConfigurePeople();
    const std::string output = dir / "output";
    ASSERT_EQ(mkdir(output.c_str(), 0750), 0);
    const struct {
        const char* name;
        int ageDays;
        bool kept;
    } files[] = {
        {"0010.20240101120001_0.old.sh.out", 9, false},
        {"0010.20240101120002_0.new.sh.out", 1, true},
        {"0010.20240101120003.plugin.so.out", 9, true},
        {"notes.txt", 9, true},
    };
    for (const auto& f : files) {
        const std::string path = output + "/" + f.name;
        WriteFile(path, "output\n", 0640);
        ASSERT_EQ(chown(path.c_str(), alice.uid(), operators.gid()), 0);
        const struct timespec times[2] = {{time(nullptr) - f.ageDays * 86400, 0}, {time(nullptr) - f.ageDays * 86400, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    Start({"KORVEND_TASK_OUTPUT=" + output, "KORVEND_TASK_OUTPUT_DAYS=5"});
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return !Exists(output + "/" + files[0].name); }, 10000));
    for (const auto& f : files) EXPECT_EQ(Exists(output + "/" + f.name), f.kept) << f.name;
    EXPECT_EQ(Stop(), 0);
}

// Under a service account (korvend as an account of its own whose group the producers share, as the
// package has it) every task runs with korvend's rights. Before, a task's output file was readable
// by that group, so every producer read every other's output; now its owner and the operators read
// it and no other producer does.
TEST_F(People, UnderAServiceAccountAProducerReadsOnlyTheirOwnOutput) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make users";
    testutil::TestUser service{{"", producers.name(), {}}};
    ConfigurePeople();
    WriteWrapper(ReadFile(std::string(DIST_DIR) + "/runshellcmd.sh"));
    const std::string output = dir / "output";
    ASSERT_EQ(mkdir(output.c_str(), 0750), 0);
    ASSERT_EQ(mkdir((dir / "journal").c_str(), 0750), 0);
    WriteFile(syslogFile(), "");
    for (const std::string& path : std::vector<std::string>{dir.path(), home(), output, dir / "journal", syslogFile(), q(), q(".scheduled"),
                                    q(".retry"), q(".failed")})
        ASSERT_EQ(chown(path.c_str(), service.uid(), producers.gid()), 0) << path;
    ASSERT_EQ(chmod(q().c_str(), 03770), 0);
    startAs = service.Run({});   // korvend's command follows setpriv's "--"
    const std::string ran = "0010.20240101120001_0.secret.sh", file = output + "/" + ran + ".out";
    ASSERT_TRUE(RunAlicesSecret(output, ran));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, service.uid());
    EXPECT_NE(ReadFile(file).find("alice-secret-42"), std::string::npos) << ReadFile(file);

    EXPECT_TRUE(ShellAs(alice, "grep -q alice-secret-42 '" + file + "'"));
    EXPECT_TRUE(ShellAs(oper, "grep -q alice-secret-42 '" + file + "'"));
    EXPECT_FALSE(ShellAs(bob, "cat '" + file + "'")) << "another producer reads the output";
    tooltest::Result r = As(alice, {"show", "MAIN", ran});
    EXPECT_TRUE(tooltest::Search(r.out, "alice-secret-42")) << r.out << r.err;
    r = As(bob, {"show", "MAIN", ran});
    EXPECT_FALSE(tooltest::Search(r.out, "alice-secret-42")) << r.out;
    EXPECT_TRUE(tooltest::Search(r.out, "not yours to read")) << r.out;
    EXPECT_EQ(Stop(), 0);
}

// A task that leaves a process in a session of its own and a double-forked one, both writing their
// pids beside the queue, notes its control group and waits.
std::string EscapingTask(const std::string& dir) {
    return "(setsid sh -c 'echo $$ > " + dir + "/setsid.tmp; mv " + dir + "/setsid.tmp " + dir +
           "/setsid.pid; exec sleep 300' >/dev/null 2>&1 &)\n"
           "(sh -c 'echo $$ > " + dir + "/forked.tmp; mv " + dir + "/forked.tmp " + dir +
           "/forked.pid; exec sleep 300' >/dev/null 2>&1 &)\n"
           "cat /proc/self/cgroup > " + dir + "/cgroup.tmp; mv " + dir + "/cgroup.tmp " + dir + "/cgroup\n"
           "sleep 300";
}

struct LeftProcesses {
    pid_t setsid = 0, forked = 0;
    ~LeftProcesses() {
        if (setsid > 0) kill(setsid, SIGKILL);
        if (forked > 0) kill(forked, SIGKILL);
    }
};

// Before: a 5 s time limit left `(setsid sleep 112 &)` running, and each retry started another.
// Where korvend may make control groups, a time limit and a cancel end all the task started, in
// a session of its own or double-forked, and its control group is gone afterwards.
TEST_F(Control, ATimeLimitOrACancelEndsAllATaskStartedWithItsControlGroup) {
    if (geteuid() != 0 || !testutil::OwnCgroupWritable()) GTEST_SKIP() << "no cgroup v2 hierarchy korvend may write";
    const struct {
        const char* what;
        const char* config;
        bool cancel;
        const char* filed;   // where the task's file goes
    } cases[] = {
        {"time limit", "TASK_TIME_LIMIT_MAIN=\"2\"\n", false, ".failed"},
        {"cancel", "", true, ".failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Configure(std::string("KILL_GRACE_SEC=\"1\"\nTASK_CGROUPS=\"1\"\n") + c.config);
        Start();
        ASSERT_TRUE(Started()) << ReadFile(err());
        const std::string pids = dir / (c.cancel ? "cancel" : "timelimit");
        mkdir(pids.c_str(), 0755);
        DropTask(kTask, EscapingTask(pids));
        ASSERT_TRUE(WaitFor([&] { return Exists(pids + "/setsid.pid") && Exists(pids + "/forked.pid") &&
                                         Exists(pids + "/cgroup"); }, 20000));
        LeftProcesses left{atoi(ReadFile(pids + "/setsid.pid").c_str()), atoi(ReadFile(pids + "/forked.pid").c_str())};
        ASSERT_GT(left.setsid, 1);
        ASSERT_GT(left.forked, 1);
        const std::string cgroup = testutil::Cgroup2PathIn(ReadFile(pids + "/cgroup"));
        EXPECT_TRUE(tooltest::Search(cgroup, "/korvend/task\\.[0-9]+\\.[0-9]+\\.[0-9]+$")) << cgroup;
        const std::string directory = testutil::CgroupDirectory(cgroup);
        EXPECT_TRUE(Exists(directory)) << directory;
        if (c.cancel) {
            EXPECT_EQ(Korvctl({"cancel", "MAIN", kTask}).code, 0);
        }
        EXPECT_TRUE(WaitFor([&] { return ListDir(q(c.filed)).size() == 1; }, 20000));
        EXPECT_TRUE(WaitFor([&] {
            ReapEnded();
            return !testutil::Alive(left.setsid) && !testutil::Alive(left.forked);
        }, 10000)) << "a process the task started is left";
        EXPECT_TRUE(WaitFor([&] { return !Exists(directory); }, 5000)) << directory;
        EXPECT_FALSE(OperatorLogHas("without control groups")) << ReadFile(syslogFile());
        EXPECT_EQ(Stop(), 0);
        for (const std::string& name : ListDir(q(c.filed))) unlink((q(c.filed) + "/" + name).c_str());
    }
}

// Without TASK_CGROUPS="1" (the default) the start says nothing of control groups, and a
// stopped task's process group is ended: the double-forked child with it; one that made
// a session of its own is out of reach.
TEST_F(Control, WithoutControlGroupsATimeLimitEndsTheTasksProcessGroup) {
    Configure("KILL_GRACE_SEC=\"1\"\nTASK_TIME_LIMIT_MAIN=\"2\"\nTASK_CGROUPS=\"0\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    const std::string pids = dir / "pids";
    mkdir(pids.c_str(), 0755);
    DropTask(kTask, EscapingTask(pids));
    ASSERT_TRUE(WaitFor([&] { return Exists(pids + "/setsid.pid") && Exists(pids + "/forked.pid") &&
                                     Exists(pids + "/cgroup"); }, 20000));
    LeftProcesses left{atoi(ReadFile(pids + "/setsid.pid").c_str()), atoi(ReadFile(pids + "/forked.pid").c_str())};
    EXPECT_FALSE(tooltest::Search(ReadFile(pids + "/cgroup"), "/korvend/task\\.")) << ReadFile(pids + "/cgroup");
    EXPECT_TRUE(WaitFor([&] { return ListDir(q(".failed")).size() == 1; }, 20000));
    EXPECT_TRUE(WaitFor([&] {
        ReapEnded();
        return !testutil::Alive(left.forked);
    }, 10000));
    EXPECT_TRUE(testutil::Alive(left.setsid));
    EXPECT_EQ(Stop(), 0);
    EXPECT_FALSE(OperatorLogHas("without control groups")) << ReadFile(syslogFile());
}

}  // namespace
}  // namespace reliability
