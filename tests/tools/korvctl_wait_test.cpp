// korvctl_wait_test.cpp - waiting for a task's final outcome, against a real korvend running the
// reference wrapper with its output kept: korvctl wait and its exit codes, korvsubmit --wait
// through the retries of a queue whose attempts are capped, retry-now, and show --follow of an
// attempt that ends in a retry. Retries are due minutes later; retry-now brings them back at once.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "tooltest.h"
#ifdef KORVSUBMIT_BIN
#include "qvtest_support.h"
#endif

using testutil::Exists;
using testutil::ListDir;
using testutil::Process;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;
using tooltest::Result;
using tooltest::Search;

namespace {

class WaitTest : public ::testing::Test {
protected:
    TempDir dir;
    // Where korvsubmit's parvex puts tasks: $VAR/taskqueue.
    std::string q = dir / "var" / "taskqueue";
    std::string slow = dir / "slow";
    std::string output = dir / "output";
    Process daemon;
    time_t now = time(nullptr);
    int taskNumber = 0;

    void SetUp() override {
        for (const std::string& d : {dir / "home", dir / "stage", dir / "var", dir / "tmp"}) mkdir(d.c_str(), 0755);
        for (const std::string& queue : {q, slow})
            for (const char* sub : {"", "/.scheduled", "/.retry", "/.failed"}) mkdir((queue + sub).c_str(), 0755);
        std::filesystem::copy_file(std::string(DIST_DIR) + "/runshellcmd.sh", dir / "home" / "runshellcmd.sh");
        chmod((dir / "home" / "runshellcmd.sh").c_str(), 0755);
        // MAIN: two attempts at most. SLOW: a task stopped at its limit of 1 s is not tried again.
        WriteFile(dir / "korvend.rc",
                  "QUEUE_MAIN=\"var/taskqueue 2 2\"\nQUEUE_SLOW=\"slow 1 1\"\nJOURNAL_DIR=\"journal\"\n"
                  "MAX_ATTEMPTS_MAIN=\"2\"\nMAX_ATTEMPTS_SLOW=\"1\"\nTASK_TIME_LIMIT_SLOW=\"1\"\nKILL_GRACE_SEC=\"1\"\n");
    }
    void TearDown() override { Stop(); }

    std::vector<std::string> Env(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env = {"KORVEND_HOME=" + (dir / "home"), "HOME=" + dir.path(), "TZ=UTC",
                                        "KORVEND_CONFIG=" + (dir / "korvend.rc"), "KORVEND_TASK_OUTPUT=" + output};
        env.insert(env.end(), extra.begin(), extra.end());
        return testutil::EnvWith(env);
    }
    void Start() {
        daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, Env(), dir / "out", dir / "err", dir.path());
        ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "out").find("Korvend started") != std::string::npos; }))
            << ReadFile(dir / "err");
    }
    void Stop() {
        if (!daemon.Running()) return;
        daemon.Signal(SIGTERM);
        daemon.Wait(60000);
    }
    Result Korvctl(std::vector<std::string> args) {
        args.insert(args.begin(), KORVCTL_BIN);
        return tooltest::Run(args, Env(), "", dir.path());
    }

    // A task of `job` named as the producers' library names it, dropped into the root of `queue`.
    std::string Submit(const std::string& job, const std::string& command, const std::string& queue = "") {
        const std::string stamp = tooltest::Stamp(now);
        const std::string name = "0010." + stamp + "." + job + ".S0.T" + stamp + "-" + std::to_string(++taskNumber) +
                                 ".R0000.sh";
        WriteFile(dir / "stage" / name, command + "\n");
        EXPECT_EQ(0, rename((dir / "stage" / name).c_str(), ((queue.empty() ? q : queue) + "/" + name).c_str()));
        return name;
    }
    static std::string Taken(const std::string& name, int retry = 0) {
        size_t dot = name.find('.', 5);
        return name.substr(0, dot) + "_" + std::to_string(retry) + name.substr(dot);
    }
    std::string Journal() const {
        std::string text;
        for (const std::string& name : ListDir(dir / "journal")) text += ReadFile(dir / "journal" + "/" + name);
        return text;
    }
    static int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Every outcome has its exit code, and a line naming it.
TEST_F(WaitTest, WaitExitsWithTheTasksFinalOutcome) {
    const std::string done = Submit("J1", "echo fine"), failed = Submit("J2", "exit 125"),
                      cancelled = Submit("J3", "sleep 60"), limited = Submit("J4", "sleep 60", slow);
    Start();
    const struct {
        std::string queue, handle;
        int code;
        std::string line;
    } kCases[] = {
        {"MAIN", "J1", 0, Taken(done) + ": done \\(exit=0, attempt 1\\)"},
        {"MAIN", failed, 10, Taken(failed) + ": failed \\(exit=125, attempt 1\\)"},
        {"SLOW", "J4", 12, ": timed out \\(.*timeout, attempt 1\\)"},
        {"MAIN", "J99", 13, "J99: no such task in "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.handle);
        Result r = Korvctl({"wait", c.queue, c.handle, "--timeout", "30"});
        EXPECT_EQ(c.code, r.code) << r.out << r.err << Journal();
        EXPECT_TRUE(Search(r.out, c.line)) << r.out;
    }
    // Once finished, a wait answers at once from the journal and the queue.
    Result r = Korvctl({"wait", "MAIN", "J1", failed});
    EXPECT_EQ(10, r.code) << r.out << r.err;

    Process waiting;
    waiting.Start({KORVCTL_BIN, "wait", "MAIN", "J3"}, Env(), dir / "wait.out", dir / "wait.err", dir.path());
    ASSERT_TRUE(WaitFor([&] { return Search(Journal(), " start .*file=" + Taken(cancelled)); }, 20000));
    r = Korvctl({"wait", "MAIN", "J3", "--timeout", "0.5"});
    EXPECT_EQ(14, r.code) << r.out << r.err;
    EXPECT_TRUE(Search(r.out, Taken(cancelled) + ": not finished \\(running\\)")) << r.out;
    ASSERT_EQ(0, Korvctl({"cancel", "MAIN", "J3"}).code);
    EXPECT_EQ(11, ExitCode(waiting.Wait(20000))) << ReadFile(dir / "wait.err");
    EXPECT_TRUE(Search(ReadFile(dir / "wait.out"), Taken(cancelled) + ": cancelled")) << ReadFile(dir / "wait.out");
}

// A task that keeps asking for a retry in a queue that allows two attempts: wait follows it into
// .retry and back (retry-now makes the retry due at once, with its retry number kept), prints
// each attempt's output with its result, and ends with the failure once .failed has it.
TEST_F(WaitTest, WaitFollowsARetriedTaskUntilItsAttemptsRunOut) {
    Submit("J7", "echo \"try $KORVEND_RETRY\"; exit 3");
    // Waiting from before the daemon starts: every attempt is seen.
    Process follow;
    follow.Start({KORVCTL_BIN, "wait", "--follow", "MAIN", "J7"}, Env(), dir / "follow.out", dir / "follow.err",
                 dir.path());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "follow.err").find("no daemon serves") != std::string::npos; },
                        10000))
        << ReadFile(dir / "follow.err");
    Start();
    ASSERT_TRUE(WaitFor([&] { return ListDir(q + "/.retry").size() == 1; }, 20000)) << Journal();
    const std::string retried = ListDir(q + "/.retry")[0];
    EXPECT_TRUE(Search(retried, "_1\\.J7\\.")) << retried;
    // The retry is due in three minutes: the wait goes on.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "follow.err").find("attempt 1 ended") != std::string::npos; },
                        10000))
        << ReadFile(dir / "follow.err");
    EXPECT_TRUE(follow.Running());
    EXPECT_TRUE(Search(ReadFile(dir / "follow.err"), "attempt 1 ended: exit=3 -> retry 1, due ")) << ReadFile(dir / "follow.err");

    Result r = Korvctl({"retry-now", "MAIN", "J7"});
    ASSERT_EQ(0, r.code) << r.out << r.err;
    EXPECT_EQ("due now: " + retried + " (back in .scheduled, its retry number kept)\n", r.out);
    const int status = follow.Wait(30000);
    EXPECT_EQ(10, ExitCode(status)) << ReadFile(dir / "follow.err");
    // Filed after its second attempt, with the retry number the cap reached.
    ASSERT_EQ(1u, ListDir(q + "/.failed").size());
    const std::string failed = ListDir(q + "/.failed")[0];
    EXPECT_TRUE(Search(failed, "_2\\.J7\\.")) << failed;
    EXPECT_EQ("try 0\nrunshellcmd.sh: exit 3\ntry 1\nrunshellcmd.sh: exit 3\n" + failed +
                  ": failed (exit=3, attempt 2)\n",
              ReadFile(dir / "follow.out"));
    EXPECT_TRUE(Search(ReadFile(dir / "follow.err"), "attempt 2 ended: exit=3 -> failed as " + failed))
        << ReadFile(dir / "follow.err");
    EXPECT_TRUE(ListDir(q + "/.retry").empty());
}

// retry-now: only for tasks waiting in .retry; with no daemon the request waits for the next one.
TEST_F(WaitTest, RetryNowIsTakenByTheDaemonOrKeptForItsNextStart) {
    const std::string first = Submit("J8", "test \"$KORVEND_RETRY\" -gt 0 || exit 1"), pending = Submit("J9", "exit 0");
    Result r = Korvctl({"retry-now", "MAIN", pending});
    EXPECT_EQ(1, r.code);
    EXPECT_TRUE(Search(r.err, "is not waiting in .*/\\.retry")) << r.err;
    r = Korvctl({"retry-now", "MAIN"});
    EXPECT_EQ(2, r.code) << r.err;
    r = Korvctl({"retry-now", "MAIN", "--all"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_TRUE(Search(r.out, "^no task waits in ")) << r.out;

    Start();
    ASSERT_TRUE(WaitFor([&] { return ListDir(q + "/.retry").size() == 1; }, 20000)) << Journal();
    const std::string retried = ListDir(q + "/.retry")[0];
    Stop();
    r = Korvctl({"retry-now", "MAIN", "--all"});
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_EQ("retry-now of " + retried + " recorded: no daemon serves the queue; it is taken at the daemon's next start\n",
              r.out);
    EXPECT_EQ(std::vector<std::string>{retried}, ListDir(q + "/.retry"));
    Start();
    r = Korvctl({"wait", "MAIN", "J8", "--timeout", "30"});
    EXPECT_EQ(0, r.code) << r.out << r.err << Journal();
    EXPECT_TRUE(Search(r.out, ": done \\(exit=0, attempt 2\\)")) << r.out;
    EXPECT_TRUE(ListDir(dir / "var" / "taskqueue" / ".korvend" / "retrynow").empty());
    (void)first;
}

// show --follow of an attempt that ends in a retry: its output and result, then the end, without
// waiting for the retry's due time; started later, it shows that attempt at once.
TEST_F(WaitTest, ShowFollowEndsWithAnAttemptThatAsksForARetry) {
    ASSERT_EQ(0, Korvctl({"hold", "MAIN"}).code);
    Submit("J10", "echo quick; exit 2");
    Start();
    ASSERT_TRUE(WaitFor([&] { return ListDir(q + "/.scheduled").size() == 1; }, 20000));
    Process follow;
    follow.Start({KORVCTL_BIN, "show", "--follow", "MAIN", "J10"}, Env(), dir / "follow.out", dir / "follow.err",
                 dir.path());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "follow.err").find("has not started yet") != std::string::npos; },
                        10000));
    ASSERT_EQ(0, Korvctl({"release", "MAIN"}).code);
    EXPECT_EQ(0, ExitCode(follow.Wait(20000))) << ReadFile(dir / "follow.err");
    EXPECT_EQ("quick\nrunshellcmd.sh: exit 2\n", ReadFile(dir / "follow.out"));
    EXPECT_TRUE(Search(ReadFile(dir / "follow.err"), "attempt 1 ended: exit=2 -> retry 1, due ")) << ReadFile(dir / "follow.err");
    ASSERT_EQ(1u, ListDir(q + "/.retry").size());

    Result r = Korvctl({"show", "-f", "MAIN", "J10"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("quick\nrunshellcmd.sh: exit 2\n", r.out);
    EXPECT_TRUE(Search(r.err, "attempt 1 ended: exit=2 -> retry 1")) << r.err;
    EXPECT_FALSE(Search(r.err, "has not started yet")) << r.err;

    // Its file removed by hand: the journal still shows the attempt, and a wait says it is gone.
    ASSERT_EQ(0, unlink((q + "/.retry/" + ListDir(q + "/.retry")[0]).c_str()));
    r = Korvctl({"show", "-f", "MAIN", "J10"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("quick\nrunshellcmd.sh: exit 2\n", r.out);
    r = Korvctl({"wait", "MAIN", "J10"});
    EXPECT_EQ(13, r.code) << r.out << r.err;
    EXPECT_TRUE(Search(r.out, ": no such task \\(its file has left \\.retry\\)$")) << r.out;
    r = Korvctl({"show", "-f", "MAIN", "J99"});
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_TRUE(Search(r.err, "J99 neither runs nor waits in .*, and the journal keeps no attempt of it")) << r.err;
}

// The cap is checked where korvend reads it: out of range is told, and korvend ignores the line.
TEST_F(WaitTest, AttemptCapsOutOfRangeAreConfigurationProblems) {
    const struct {
        std::string value;
        bool problem;
    } kCases[] = {{"1", false}, {"60", false}, {"0", true}, {"61", true}, {"-3", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        WriteFile(dir / "check.rc", "QUEUE_MAIN=\"var/taskqueue 2 2\"\nMAX_ATTEMPTS_MAIN=\"" + c.value + "\"\n");
        Result r = Korvctl({"check", "-c", dir / "check.rc"});
        EXPECT_EQ(c.problem ? 1 : 0, r.code) << r.out << r.err;
        EXPECT_EQ(c.problem, Search(r.out + r.err, ":2: MAX_ATTEMPTS_MAIN " + c.value +
                                                      " is out of range: a queue allows 1 to 60 attempts"))
            << r.out << r.err;
    }
}

#ifdef KORVSUBMIT_BIN
// korvsubmit --wait: the task through its retries to its end, with its outcome as the exit code.
TEST_F(WaitTest, KorvsubmitWaitsThroughTheRetriesOfACappedQueue) {
    qvtest::IpcKey semKey, shmKey;
    const int semaphore = semget(semKey.key(), 1, IPC_CREAT | 0600);
    ASSERT_GE(semaphore, 0);
    ASSERT_EQ(0, semctl(semaphore, 0, SETVAL, 1));
    for (const std::string& d : {dir / "home" / "lib", dir / "data", dir / "data" / "korvend", dir / "conf", dir / "lock"})
        mkdir(d.c_str(), 0755);
    std::filesystem::copy_file(REAL_PARVEX, dir / "home" / "lib" / "parvex.so");
    std::filesystem::copy_file(std::string(DIST_DIR) + "/priorities.cfg", dir / "home" / "priorities.cfg");
    // $VAR spelt otherwise than korvend.rc: the queue is found by its directory all the same.
    const std::vector<std::string> producer = {"VAR=" + dir.path() + "/./var", "TMP=" + (dir / "tmp"), "DATA=" + (dir / "data"),
                                               "CONF=" + (dir / "conf"), "LOCK_VAR=" + (dir / "lock"),
                                               "SHARED_KORVEND_TASKID=" + shmKey.text(),
                                               "SEMAPHORE_KORVEND_TASKID=" + semKey.text()};
    Start();
    Process submit;
    submit.Start({KORVSUBMIT_BIN, "--wait", "-c", "exit 3"}, Env(producer), dir / "submit.out", dir / "submit.err",
                 dir.path());
    ASSERT_TRUE(WaitFor([&] { return ListDir(q + "/.retry").size() == 1; }, 20000))
        << Journal() << ReadFile(dir / "submit.err");
    EXPECT_TRUE(submit.Running());
    ASSERT_EQ(0, Korvctl({"retry-now", "MAIN", "--all"}).code);
    EXPECT_EQ(10, ExitCode(submit.Wait(30000))) << ReadFile(dir / "submit.err");
    ASSERT_EQ(1u, ListDir(q + "/.failed").size());
    const std::string failed = ListDir(q + "/.failed")[0];
    EXPECT_TRUE(Search(ReadFile(dir / "submit.out"), "^J0\n" + failed + ": failed \\(exit=3, attempt 2\\)\n$"))
        << ReadFile(dir / "submit.out");

    // Done at once, and a limit that passes first.
    Result r = tooltest::Run({KORVSUBMIT_BIN, "-q", "--wait", "-c", "exit 0"}, Env(producer), "", dir.path());
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("", r.out);
    r = tooltest::Run({KORVSUBMIT_BIN, "--wait", "--timeout", "0", "-c", "sleep 1"}, Env(producer), "", dir.path());
    EXPECT_EQ(14, r.code) << r.out << r.err;
    r = tooltest::Run({KORVSUBMIT_BIN, "--timeout", "3", "-c", "exit 0"}, Env(producer), "", dir.path());
    EXPECT_EQ(2, r.code) << r.err;
    // A $VAR/taskqueue that no queue line serves: queued, but nothing would ever run it.
    mkdir((dir / "other").c_str(), 0755);
    mkdir((dir / "other" / "taskqueue").c_str(), 0755);
    std::vector<std::string> elsewhere = producer;
    elsewhere.push_back("VAR=" + (dir / "other"));
    r = tooltest::Run({KORVSUBMIT_BIN, "--wait", "-c", "exit 0"}, Env(elsewhere), "", dir.path());
    EXPECT_EQ(5, r.code) << r.out << r.err;
    EXPECT_TRUE(Search(r.err, "^korvsubmit: the task is queued, but cannot be waited for: .*/other/taskqueue is no queue "
                              "of .*korvend\\.rc$"))
        << r.err;
    EXPECT_EQ(1u, ListDir(dir / "other" / "taskqueue").size());
}
#endif

}  // namespace
