// control_test.cpp - an operator's hold, cancel and time limit against the real daemon: who may
// hold and cancel (a real producer account in the queue's group), a hold told only once taken,
// a hold kept over a restart, cancels of running, waiting, retrying and unserved tasks (with the time
// from the request to the end of the task's process group), a cancel racing the task's own end,
// and a shell task stopped at its time limit (failed, or retried where configured), whose output
// then says why it was stopped.
#include <dirent.h>
#include <pwd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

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
    pid_t GroupOf(const std::string& name) const {
        std::string path = home() + "/pgid." + name;
        if (!WaitFor([&] { return Exists(path); }, 20000)) return 0;
        return static_cast<pid_t>(atoi(ReadFile(path).c_str()));
    }
};

const char kTask[] = "0010.20240101120000.sleeper.sh";
const char kTaskRunning[] = "0010.20240101120000_0.sleeper.sh";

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
    // Two control passes and a scan later nothing has run.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Runs(kTaskRunning), 0);
    auto released = std::chrono::steady_clock::now();
    ASSERT_EQ(Korvctl({"release", "MAIN"}).code, 0);
    ASSERT_TRUE(WaitFor([&] { return Runs(kTaskRunning) == 1; }, 20000));
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(2500));
    EXPECT_FALSE(tooltest::Search(Korvctl({"status"}).out, "held"));
    EXPECT_EQ(Stop(), 0);
}

// A running shell task whose command started children; one that ignores SIGTERM needs the SIGKILL.
TEST_F(Control, CancelOfARunningShellTaskEndsItsWholeProcessGroup) {
    struct Case {
        const char* what;
        const char* command;
        int minMs;   // the SIGKILL case waits for the grace period
    } kCases[] = {
        {"ends on SIGTERM", "sh -c 'sleep 300'", 0},
        {"ignores SIGTERM", "trap '' TERM; sh -c 'trap \"\" TERM; sleep 300'", 2000},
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
        ASSERT_TRUE(WaitFor([&] { return !GroupAlive(group); }, 6000));
        auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        printf("[ measured ] %s: cancel to process group gone: %lld ms\n", c.what, static_cast<long long>(gone.count()));
        EXPECT_GE(gone.count(), c.minMs);
        EXPECT_LT(gone.count(), 2000 + c.minMs);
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));   // two control passes
        EXPECT_FALSE(In(".retry", kTaskRunning));
        EXPECT_FALSE(Exists(q(".korvend/cancel") + "/" + kTaskRunning));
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
    // Nothing outside shows the stop beginning; the daemon sees the signal within 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
// task is refused, their own is done, and root's cancel works whatever they planted.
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

}  // namespace
}  // namespace reliability
