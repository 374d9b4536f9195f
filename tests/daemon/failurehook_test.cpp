// The ON_FAILURE hook runner: stand-in hook scripts receive their arguments exactly, a hanging
// hook is killed with its group at the time limit, a failing hook is told once, no more hooks run
// at once than allowed, calls beyond the waiting queue are dropped with a line each, and the
// hook's output reaches the operator log escaped and capped. The test executable links the syslog
// recorder, which stands in for the C library's syslog calls.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "failurehook.h"
#include "syslog_record.h"
#include "testutil.h"

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

namespace {

// A hook is spawned from a runner thread, which a user-mode emulator does not reproduce: the suite
// name's "KernelExec" keeps these tests out of the emulated i386 run (tests/CMakeLists.txt).
class FailureHookKernelExec : public ::testing::Test {
protected:
    void SetUp() override { setenv("SYSLOG_SPY_FILE", (dir / "syslog").c_str(), 1); }
    void TearDown() override { unsetenv("SYSLOG_SPY_FILE"); }

    // The operator-log lines written so far.
    std::vector<std::string> Logged() const {
        std::vector<std::string> lines;
        for (const auto& record : testutil::ReadSyslogRecords(dir / "syslog"))
            if (record.kind == "log") lines.push_back(record.text);
        return lines;
    }
    // The logged lines holding `text`.
    size_t LoggedWith(const std::string& text) const {
        size_t count = 0;
        for (const std::string& line : Logged()) count += line.find(text) != std::string::npos;
        return count;
    }
    std::string Script(const std::string& name, const std::string& body) {
        std::string path = dir / name;
        WriteFile(path, "#!/bin/sh\n" + body, 0755);
        return path;
    }

    TempDir dir;
};

// Each argument on a line of its own, written NUL-terminated so that any byte shows.
TEST_F(FailureHookKernelExec, ArgumentsArriveExactlyAndOutputIsLogged) {
    std::string hook = Script("hook.sh", "printf '%s\\0' \"$@\" > \"$0.args\"\n"
                                         "printf 'to out\\tand a tab\\n'\necho 'to err' >&2\nprintf 'no line end'\n");
    const std::string oddName = std::string("0005.20240101120000_0.a b;$(touch X)\x01\xff.sh");
    {
        FailureHook runner({hook, "-i", "korvend"});
        runner.Notify("MAIN", oddName, "exit=125 cancelled");
        ASSERT_TRUE(WaitFor([&] { return LoggedWith("no line end") == 1; })) << ReadFile(dir / "syslog");
    }
    const std::string expected = std::string("-i") + '\0' + "korvend" + '\0' + "MAIN" + '\0' + oddName + '\0' +
                                 "exit=125 cancelled" + '\0';
    EXPECT_EQ(ReadFile(hook + ".args"), expected);
    EXPECT_FALSE(testutil::Exists(dir / "X"));
    // The operator log escapes the whole line: the control byte and the byte that is not UTF-8 alike.
    const std::string about = "ON_FAILURE output for task 0005.20240101120000_0.a b;$(touch X)\\x01\\xff.sh of queue MAIN: ";
    EXPECT_EQ(LoggedWith(about + "to out\\x09and a tab"), 1u) << ReadFile(dir / "syslog");
    EXPECT_EQ(LoggedWith(about + "to err"), 1u);
    EXPECT_EQ(LoggedWith(about + "no line end"), 1u);
    EXPECT_EQ(Logged().size(), 3u) << ReadFile(dir / "syslog");   // a hook that exits 0 adds nothing
}

TEST_F(FailureHookKernelExec, AHangingHookIsKilledWithItsGroupAtTheLimit) {
    std::string hook = Script("hang.sh", "sleep 60 &\necho $! > \"$0.child\"\nsleep 60\n");
    FailureHookLimits limits;
    limits.timeLimitMs = 300;
    {
        FailureHook runner({hook}, limits);
        runner.Notify("MAIN", "x.sh", "exit=125");
        ASSERT_TRUE(WaitFor([&] { return LoggedWith("ran longer than 300 ms; its process group is killed") == 1; }))
            << ReadFile(dir / "syslog");
    }
    const pid_t child = atoi(ReadFile(hook + ".child").c_str());
    ASSERT_GT(child, 0);
    // Killed, it is gone once its new parent has reaped it; a zombie no longer runs either.
    EXPECT_TRUE(WaitFor([&] {
        std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
    EXPECT_EQ(LoggedWith("ON_FAILURE hook " + hook + " for task x.sh of queue MAIN"), 1u) << ReadFile(dir / "syslog");
}

TEST_F(FailureHookKernelExec, AFailingHookIsToldOnce) {
    struct Case {
        const char* name;
        std::string command;
        std::string told;
    };
    const Case kCases[] = {
        {"non-zero exit", Script("three.sh", "exit 3\n"), " exited with 3"},
        {"killed by a signal", Script("killed.sh", "kill -9 $$\n"), " was ended by signal 9"},
        {"missing", dir / "missing.sh", " cannot be started: No such file or directory"},
        {"not executable", dir / "plain", " cannot be started: Permission denied"},
    };
    WriteFile(dir / "plain", "exit 0\n", 0644);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        unlink((dir / "syslog").c_str());
        {
            FailureHook runner({c.command, "-x"});
            runner.Notify("MAIN", "x.sh", "exit=125");
            ASSERT_TRUE(WaitFor([&] { return LoggedWith(c.told) == 1; })) << ReadFile(dir / "syslog");
        }
        EXPECT_EQ(Logged(), std::vector<std::string>{"ON_FAILURE hook " + c.command + " for task x.sh of queue MAIN" +
                                                     c.told});
    }
}

// Every run counts itself in and out of a counter file under flock and keeps the highest count.
TEST_F(FailureHookKernelExec, NeverMoreRunAtOnceThanAllowed) {
    std::string hook = Script("count.sh",
                              "c=\"$0.count\"\n"
                              "flock \"$c.lock\" sh -c 'n=$(($(cat \"$1\" 2>/dev/null || echo 0) + 1)); echo $n > \"$1\";"
                              " m=$(cat \"$1.max\" 2>/dev/null || echo 0); [ $n -gt $m ] && echo $n > \"$1.max\"; :' sh \"$c\"\n"
                              "sleep 0.2\n"
                              "flock \"$c.lock\" sh -c 'echo $(($(cat \"$1\") - 1)) > \"$1\"' sh \"$c\"\n"
                              "echo \"$4\" >> \"$0.done\"\n");
    FailureHookLimits limits;
    limits.maxRunning = 3;
    {
        FailureHook runner({hook}, limits);
        for (int i = 0; i < 12; ++i) runner.Notify("MAIN", "t" + std::to_string(i) + ".sh", "exit=125");
        ASSERT_TRUE(WaitFor([&] {
            std::string done = ReadFile(hook + ".done");
            return std::count(done.begin(), done.end(), '\n') == 12;
        }));
    }
    const int most = atoi(ReadFile(hook + ".count.max").c_str());
    EXPECT_LE(most, 3);
    EXPECT_GE(most, 2);   // they did run side by side
    EXPECT_EQ(ReadFile(hook + ".count"), "0\n");
    EXPECT_TRUE(Logged().empty()) << ReadFile(dir / "syslog");
}

// One runner, busy until a file appears; two calls wait; the rest is dropped, a line each.
TEST_F(FailureHookKernelExec, CallsBeyondTheWaitingQueueAreDropped) {
    std::string hook = Script("wait.sh", "echo >> \"$0.started\"\nwhile [ ! -e \"$0.go\" ]; do sleep 0.05; done\necho \"$2\" >> \"$0.ran\"\n");
    FailureHookLimits limits;
    limits.maxRunning = 1;
    limits.maxWaiting = 2;
    {
        FailureHook runner({hook}, limits);
        runner.Notify("MAIN", "first.sh", "exit=125");
        // The first is taken by the runner before the others come.
        ASSERT_TRUE(WaitFor([&] { return testutil::Exists(hook + ".started"); }));
        for (const char* name : {"second.sh", "third.sh", "fourth.sh", "fifth.sh"}) runner.Notify("MAIN", name, "exit=1");
        EXPECT_EQ(LoggedWith("ON_FAILURE hook is not run for task fourth.sh of queue MAIN: 2 calls wait for it already"), 1u)
            << ReadFile(dir / "syslog");
        EXPECT_EQ(LoggedWith("task fifth.sh"), 1u);
        WriteFile(hook + ".go", "");
        ASSERT_TRUE(WaitFor([&] { return ReadFile(hook + ".ran") == "first.sh\nsecond.sh\nthird.sh\n"; }))
            << ReadFile(hook + ".ran");
    }
    EXPECT_EQ(Logged().size(), 2u) << ReadFile(dir / "syslog");
}

TEST_F(FailureHookKernelExec, OutputIsCappedInLinesAndLength) {
    std::string hook = Script("loud.sh", "for i in 1 2 3 4 5 6 7; do echo line $i; done\n"
                                         "printf '%0500d\\n' 0\n");
    FailureHookLimits limits;
    limits.maxOutputLines = 3;
    limits.maxLineBytes = 10;
    {
        FailureHook runner({hook}, limits);
        runner.Notify("Q", "x.sh", "");
        ASSERT_TRUE(WaitFor([&] { return LoggedWith("further lines not logged") == 1; })) << ReadFile(dir / "syslog");
    }
    const std::string about = "ON_FAILURE output for task x.sh of queue Q: ";
    EXPECT_EQ(Logged(), (std::vector<std::string>{about + "line 1", about + "line 2", about + "line 3",
                                                  "ON_FAILURE output for task x.sh of queue Q: 5 further lines not logged"}));
}

// Calls still waiting when the runner goes are dropped and counted in one line; the hook that
// runs finishes.
TEST_F(FailureHookKernelExec, AStopDropsWaitingCallsWithOneLine) {
    std::string hook = Script("slow.sh", "echo >> \"$0.started\"\nsleep 0.3\necho \"$2\" >> \"$0.ran\"\n");
    FailureHookLimits limits;
    limits.maxRunning = 1;
    {
        FailureHook runner({hook}, limits);
        runner.Notify("MAIN", "first.sh", "exit=125");
        ASSERT_TRUE(WaitFor([&] { return testutil::Exists(hook + ".started"); }));
        runner.Notify("MAIN", "second.sh", "exit=125");
        runner.Notify("MAIN", "third.sh", "exit=125");
    }
    EXPECT_EQ(ReadFile(hook + ".ran"), "first.sh\n");
    EXPECT_EQ(Logged(), std::vector<std::string>{
                            "korvend stops: the ON_FAILURE hook is not run for 2 failed tasks still waiting for it"});
}

}  // namespace
