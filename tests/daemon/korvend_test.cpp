// The real korvend binary as a process: command line and exit codes, status lines, shell tasks
// run end to end and filed by result, hard and soft stop, restart.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>

#include <algorithm>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "syslog_record.h"
#include "testuser.h"
#include "testutil.h"

using testutil::Exists;
using testutil::ListDir;
using testutil::Process;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

namespace {

// Appends one line per run to $KORVEND_HOME/runs.log, then sources the task file, so a task's
// "exit N" is the wrapper's exit code.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "echo \"$last\" >> \"$KORVEND_HOME/runs.log\"\n"
    ". \"$last\"\n";

class KorvendTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(home().c_str(), 0755);
        WriteFile(home() + "/runshellcmd.sh", kWrapper, 0755);
        WriteConfig("QUEUE_MAIN=\"q 1 1\"\n");
    }
    std::string home() const { return dir / "home"; }
    std::string queue(const std::string& sub = "") const { return dir / "q" + (sub.empty() ? "" : "/" + sub); }
    void WriteConfig(const std::string& content) { WriteFile(dir / "korvend.rc", content); }
    void Drop(const std::string& name, const std::string& content) {
        mkdir(queue().c_str(), 0755);
        WriteFile(queue(name), content);
    }

    std::vector<std::string> Env(bool withHome = true) const {
        std::vector<std::string> env = {"KORVEND_HOME=" + home(), "SYSLOG_SPY_FILE=" + (dir / "syslog"),
                                        "LD_PRELOAD=" SYSLOG_SPY_LIB, "TZ=UTC"};
        env.push_back(withHome ? "HOME=" + dir.path() : "HOME");
        return testutil::EnvWith(env);
    }
    void Start(std::vector<std::string> args = {}, bool withHome = true) {
        args.insert(args.begin(), KORVEND_BIN);
        daemon.Start(args, Env(withHome), dir / "out", dir / "err", dir.path());
    }
    std::string Out() const { return ReadFile(dir / "out"); }
    std::string Err() const { return ReadFile(dir / "err"); }
    bool OutHas(const std::string& text) const { return Out().find(text) != std::string::npos; }
    int Runs() const {
        std::string log = ReadFile(home() + "/runs.log");
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }
    bool Started() { return WaitFor([&] { return OutHas("Korvend started"); }); }
    int StopWith(int signalNumber) {
        daemon.Signal(signalNumber);
        return daemon.Wait();
    }

    TempDir dir;
    Process daemon;
};

// The usage text, exactly as korvend writes it after each start-up error.
const char kUsage[] =
    "\nUsage:\n\n  korvend [-d] [-c <config file>] [-s <timeout>] [-p <port>] [-h] \n   -d                : debug mode\n"
    "   -s <timeout>      : timeout for soft stop in seconds; default is 2 secs\n"
    "   -c <config file>  : use this config file instead of the default one\n"
    "   -p <port>         : use this port for running the java sceduler instead of\n"
    "                       the config file setting\n"
    "   -h                : print this message\n";

// A start-up that ends writes its reason first and the usage text right after it; the details
// of the configuration's lines (and any other start-up notice) follow them. Where the option
// parser has a complaint of its own it comes first, so only the message is looked for then.
TEST_F(KorvendTest, CommandLineAndStartupFailures) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        bool withHome;
        const char* config;   // null: leave the default one
        int exitCode;
        const char* message;
        bool messageFirst;                  // stderr begins with the message line and the usage text
        std::vector<std::string> details;   // what must follow them
        bool asUser = false;                // korvend runs as an unprivileged user; the file is mode 000
        bool configIsDirectory = false;
    };
    const std::string kQueueNeeds =
        "a queue needs a directory, run slots and a cap (QUEUE_<name>=\"<directory> <slots> <cap>\"); korvend "
        "builds no queue from this line\n";
    const Case kCases[] = {
        {"help", {"-h"}, true, nullptr, 0, "Usage:", false, {}},
        {"unknown option", {"-x"}, true, nullptr, 1, "Bad argument list", false, {}},
        {"option without argument", {"-c"}, true, nullptr, 1, "Bad argument list", false, {}},
        {"no HOME", {"-c", "korvend.rc"}, false, nullptr, 1, "MISSING ENVIRONMENT VARIABLE", true, {}},
        {"missing file", {"-c", "nope.rc"}, true, nullptr, 2,
         "An error occured while reading and parsing config file (nope.rc)", true, {}},
        {"empty file", {"-c", "korvend.rc"}, true, "", 2,
         "An error occured while reading and parsing config file (korvend.rc)", true, {}},
        {"unreadable file", {"-c", "korvend.rc"}, true, "QUEUE_MAIN=\"q 1 1\"\n", 2,
         "An error occured while reading and parsing config file (korvend.rc)", true, {}, true},
        {"a directory for a file", {"-c", "korvend.rc"}, true, nullptr, 2,
         "An error occured while reading and parsing config file (korvend.rc)", true, {}, false, true},
        {"no queue", {"-c", "korvend.rc"}, true, "QUEUE_A=\"only-a-dir\"\n", 2, "Error in config file (korvend.rc)",
         true, {"korvend.rc:1: " + kQueueNeeds, "korvend.rc: no QUEUE line defines a queue; korvend does not start\n"}},
        {"every queue line malformed", {"-c", "korvend.rc"}, true,
         "QUEUE_A=\"only-a-dir\"\nQUEUE_B=\"/srv/q 2\"\nQUEUE_C=\"q x 1\"\nJAVA_SERVER_PORT=\"7\"\n", 2,
         "Error in config file (korvend.rc)", true,
         {"korvend.rc:1: " + kQueueNeeds, "korvend.rc:2: " + kQueueNeeds,
          "korvend.rc:3: run slots \"x\" is not a whole number; korvend builds no queue from this line\n",
          "korvend.rc: no QUEUE line defines a queue; korvend does not start\n"}},
        {"default file name", {}, true, "JAVA_SERVER_PORT=\"1\"\n", 2, "Error in config file (korvend.rc)", true,
         {"korvend.rc: no QUEUE line defines a queue; korvend does not start\n"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        if (c.config) WriteConfig(c.config);
        std::unique_ptr<testutil::TestUser> user;
        if (c.asUser && geteuid() != 0) {
            SetUp();
            continue;   // only root can act as another user (and root reads any file)
        }
        if (c.asUser) {
            user = std::make_unique<testutil::TestUser>();
            ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
            ASSERT_EQ(chmod((dir / "korvend.rc").c_str(), 0), 0);
            // Without the log spy: setpriv is a host program, and an i386 build's spy is not its
            // kind (the loader would say so on standard error first).
            std::vector<std::string> env = Env();
            env.erase(std::remove_if(env.begin(), env.end(),
                                     [](const std::string& e) { return e.rfind("LD_PRELOAD=", 0) == 0; }),
                      env.end());
            daemon.Start(user->Run({KORVEND_BIN, "-c", "korvend.rc"}), env, dir / "out", dir / "err", dir.path());
        } else {
            if (c.configIsDirectory) {
                ASSERT_EQ(unlink((dir / "korvend.rc").c_str()), 0);
                ASSERT_EQ(mkdir((dir / "korvend.rc").c_str(), 0755), 0);
            }
            Start(c.args, c.withHome);
        }
        int status = daemon.Wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        const std::string err = Err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find("-p <port>         : use this port for running the java sceduler instead of"),
                  std::string::npos);
        if (c.messageFirst) {
            const std::string head = std::string(c.message) + "\n" + kUsage;
            ASSERT_EQ(err.compare(0, head.size(), head), 0) << err;
            const std::string rest = err.substr(head.size());
            size_t at = 0;
            for (const std::string& detail : c.details) {
                size_t found = rest.find(detail, at);
                EXPECT_NE(found, std::string::npos) << "missing or out of order: " << detail << "\n" << err;
                if (found != std::string::npos) at = found + detail.size();
            }
            EXPECT_EQ(rest.find(c.message), std::string::npos) << "told once";
            EXPECT_EQ(rest.find("Usage:"), std::string::npos) << "the usage text once";
        }
        EXPECT_EQ(Out().rfind("Orlanvo korvend v2.0\n\n", 0), 0u);
        EXPECT_FALSE(OutHas("Korvend started"));
        if (c.configIsDirectory) rmdir((dir / "korvend.rc").c_str());
        if (c.asUser) chmod((dir / "korvend.rc").c_str(), 0644);
        SetUp();
    }
}

TEST_F(KorvendTest, RunsAndFilesShellTasksThenStops) {
    WriteConfig("QUEUE_MAIN=\"q 2 2\"\n");
    Drop("0005.20240101120000.done.sh", "exit 0");
    Drop("0005.20240101120001.later.sh", "exit 3");
    Drop("0005.20240101120002.broken.sh", "exit 125");
    Drop("0005.20240101120003.a b;$(touch X).sh", "exit 0");
    Drop("notes.txt", "not a task");
    time_t start = time(nullptr);
    Start({"-c", "korvend.rc"});
    ASSERT_TRUE(Started());
    ASSERT_TRUE(WaitFor([&] { return Runs() == 4 && ListDir(queue(".scheduled")).empty(); }));
    time_t filed = time(nullptr);
    EXPECT_EQ(ListDir(queue(".failed")), std::vector<std::string>{"0005.20240101120002_0.broken.sh"});
    auto retry = ListDir(queue(".retry"));
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_NE(retry[0].find("_1.later.sh"), std::string::npos);
    // 3 minutes after the run, in the name's local time (UTC here).
    EXPECT_TRUE(testutil::DueMinuteWithin(retry[0], start + 180, filed + 180)) << retry[0];
    EXPECT_TRUE(Exists(queue("notes.txt")));
    EXPECT_FALSE(Exists(dir / "X"));

    int status = StopWith(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = Out();
    EXPECT_NE(out.find(" Korvend started\n"), std::string::npos);
    EXPECT_NE(out.find(" Korvend stopped\n"), std::string::npos);
    EXPECT_EQ(out.find("DEBUG"), std::string::npos);
}

// The problems of the configuration are told on standard error and in the operator log at start,
// one line each with its line number; the file is then read exactly as without them.
TEST_F(KorvendTest, ConfigurationProblemsAreToldAtStartAndChangeNothing) {
    WriteConfig("# a comment is never a problem\n"
                "QUEUE_MAIN=\"q 1 1\"\n"
                "JOURNAL_DIRR=\"journal\"\n"
                "QUEUE_C = \"c 1 1\"\n"
                "QUEUE_Z=\"z 0 1\"\n"
                "\n");
    Drop("0005.20240101120000.done.sh", "exit 0");
    Start({"-c", "korvend.rc"});
    ASSERT_TRUE(Started()) << Err();
    ASSERT_TRUE(WaitFor([&] { return Runs() == 1 && ListDir(queue(".scheduled")).empty(); }));
    const std::vector<std::string> told = {
        "korvend.rc:3: unknown key JOURNAL_DIRR (JOURNAL_DIR?); korvend ignores this line",
        "korvend.rc:4: blanks around '=' in QUEUE_C; korvend ignores this line (write QUEUE_C=\"...\")",
        "korvend.rc:5: run slots 0: no task of this queue ever runs",
    };
    std::string logged;
    for (const auto& record : testutil::ReadSyslogRecords(dir / "syslog"))
        if (record.kind == "log") logged += record.text + "\n";
    for (const std::string& line : told) {
        EXPECT_NE(Err().find(line + "\n"), std::string::npos) << Err();
        EXPECT_NE(logged.find(line), std::string::npos) << logged;
    }
    EXPECT_EQ(Err().find("korvend.rc:1:"), std::string::npos) << Err();
    EXPECT_EQ(Err().find("korvend.rc:6:"), std::string::npos) << Err();
    // As without the check: the queue with 0 slots is built, the other two lines are ignored.
    EXPECT_TRUE(Exists(dir / "z" / ".scheduled"));
    EXPECT_FALSE(Exists(dir / "c"));
    EXPECT_FALSE(Exists(dir / "journal"));
    int status = StopWith(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The operator log's messages, one text.
std::string SyslogText(const std::string& path) {
    std::string text;
    for (const testutil::SyslogRecord& record : testutil::ReadSyslogRecords(path))
        if (record.kind == "log") text += record.text + "\n";
    return text;
}

// Whether an extended regular expression matches somewhere in `text` ("^" and "$" at every line).
bool Search(const std::string& text, const std::string& pattern) {
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE) != 0) return false;
    const bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return found;
}

TEST_F(KorvendTest, HardStopWaitsForTheRunningTask) {
    Drop("0005.20240101120000.slow.sh", "sleep 1; exit 0");
    Start({"-c", "korvend.rc"});
    ASSERT_TRUE(WaitFor([&] { return Runs() == 1; }));
    daemon.Signal(SIGQUIT);
    int status = daemon.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ListDir(queue(".scheduled")).empty());   // finished and deleted before the exit
    EXPECT_TRUE(ListDir(queue(".failed")).empty());
    // What the stop waited for is in the operator log; standard error is no terminal here.
    const std::string logged = SyslogText(dir / "syslog");
    EXPECT_NE(std::string::npos,
              logged.find("Stopping: waiting for 1 running task to end: MAIN 0005.20240101120000_0.slow.sh (running "))
        << logged;
    EXPECT_NE(std::string::npos, logged.find("; end one with: korvctl cancel MAIN 0005.20240101120000_0.slow.sh\n"))
        << logged;
    // (Without a syslog socket the operator log goes to standard error as well.)
    if (access("/dev/log", F_OK) == 0) {
        EXPECT_EQ(std::string::npos, Err().find("Stopping")) << Err();
    }
}

// A stop that waits says once what for and how to end it, then a line as each task ends, and
// again what it waits for at a further stop signal: in the operator log, and on standard error
// when that is a terminal. The status lines stay as they are.
TEST_F(KorvendTest, AStopSaysWhichTasksItWaitsFor) {
    WriteConfig("QUEUE_MAIN=\"q 2 2\"\n");
    Drop("0005.20240101120000.short.sh", "sleep 1; exit 0");
    Drop("0005.20240101120001.long.sh", "sleep 3; exit 0");
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(0, grantpt(terminal));
    ASSERT_EQ(0, unlockpt(terminal));
    daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, Env(), dir / "out", ptsname(terminal), dir.path());
    ASSERT_TRUE(WaitFor([&] { return Runs() == 2; }));
    daemon.Signal(SIGTERM);
    // A further stop signal while it waits changes nothing, and is answered with what it waits for.
    ASSERT_TRUE(WaitFor([&] { return SyslogText(dir / "syslog").find("short.sh of queue MAIN has ended") != std::string::npos; }))
        << SyslogText(dir / "syslog");
    daemon.Signal(SIGINT);
    const int status = daemon.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::string shown;
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(n));
    close(terminal);

    const std::string logged = SyslogText(dir / "syslog");
    for (const std::string& text : {logged, shown}) {
        EXPECT_TRUE(Search(text, "Stopping: waiting for 2 running tasks to end: MAIN 0005\\.2024010112000[01]_0\\."
                                 "(short|long)\\.sh \\(running [0-9]+ s\\), MAIN .*; end one with: korvctl cancel "
                                 "MAIN <task>"))
            << text;
        EXPECT_TRUE(Search(text, "Stopping: task 0005\\.20240101120000_0\\.short\\.sh of queue MAIN has ended; 1 still "
                                 "running"))
            << text;
        EXPECT_TRUE(Search(text, "Stopping: task 0005\\.20240101120001_0\\.long\\.sh of queue MAIN has ended; 0 still "
                                 "running"))
            << text;
        EXPECT_TRUE(Search(text, "Stopping: still waiting for 1 running task to end: MAIN 0005\\.20240101120001_0\\.long\\.sh "
                                 "\\(running [0-9]+ s\\); a further stop signal does not end them; end one with: korvctl "
                                 "cancel MAIN 0005\\.20240101120001_0\\.long\\.sh"))
            << text;
    }
    EXPECT_EQ(std::string::npos, Out().find("Stopping")) << Out();
    EXPECT_TRUE(OutHas(" Korvend stopped\n"));
    EXPECT_TRUE(ListDir(queue(".scheduled")).empty());
}

TEST_F(KorvendTest, SoftStopSucceedsWhenIdle) {
    Start({"-c", "korvend.rc", "-s", "3"});
    ASSERT_TRUE(Started());
    int status = StopWith(SIGUSR1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(OutHas(" Korvend has been soft stopped (timeout is 3000 msec)\n"));
    EXPECT_TRUE(OutHas(" Queue[0] is OK (3000); continue\n"));
    EXPECT_TRUE(OutHas(" Korvend stopped\n"));
}

TEST_F(KorvendTest, SoftStopThatRunsOutOfBudgetIsTakenBack) {
    Drop("0005.20240101120000.slow.sh", "sleep 2; exit 0");
    Drop("0006.20240101120000.next.sh", "exit 0");
    Start({"-c", "korvend.rc", "-s", "0"});
    ASSERT_TRUE(WaitFor([&] { return Runs() == 1; }));
    daemon.Signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] { return OutHas(" Soft stop failed (0/0); continue\n"); }));
    EXPECT_TRUE(OutHas("(timeout is 0000 msec)"));
    // The daemon runs on: the slow task finishes and the next one runs.
    ASSERT_TRUE(WaitFor([&] { return Runs() == 2 && ListDir(queue(".scheduled")).empty(); }));
    EXPECT_TRUE(daemon.Running());
    int status = StopWith(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Status lines name a queue by its configuration line: a line naming a directory already served
// keeps its number, so the third line's queue is queue 2 although it is the second one built.
TEST_F(KorvendTest, StatusLinesNumberQueuesByTheirConfigurationLines) {
    WriteConfig("QUEUE_MAIN=\"q 1 1\"\nQUEUE_AGAIN=\"q 1 1\"\nQUEUE_OTHER=\"r 1 1\"\n");
    mkdir((dir / "r").c_str(), 0755);
    WriteFile(dir / "r/0005.20240101120000.slow.sh", "sleep 2; exit 0");
    Start({"-c", "korvend.rc", "-s", "0"});
    ASSERT_TRUE(WaitFor([&] { return Runs() == 1; }));
    daemon.Signal(SIGUSR1);
    ASSERT_TRUE(WaitFor([&] { return OutHas(" Soft stop failed (2/0); continue\n"); })) << Out();
    EXPECT_TRUE(OutHas(" Queue[0] is OK (0); continue\n"));
    EXPECT_FALSE(OutHas("(1/0)"));
    EXPECT_NE(Err().find("is the directory"), std::string::npos) << Err();
    ASSERT_TRUE(WaitFor([&] { return ListDir(dir / "r/.scheduled").empty(); }));
    int status = StopWith(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(KorvendTest, RestartRunsWhatAnEarlierRunLeft) {
    mkdir(queue().c_str(), 0755);
    mkdir(queue(".scheduled").c_str(), 0755);
    mkdir(queue(".retry").c_str(), 0755);
    WriteFile(queue(".scheduled/0005.20240101120000_0.left.sh"), "exit 0");
    WriteFile(queue(".retry/0005.20240101120000_2.due.sh"), "exit 0");
    WriteFile(queue(".retry/0005.29990101120000_1.future.sh"), "exit 0");
    Start({"-c", "korvend.rc"});
    ASSERT_TRUE(WaitFor([&] { return Runs() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return ListDir(queue(".scheduled")).empty(); }));
    EXPECT_EQ(ListDir(queue(".retry")), std::vector<std::string>{"0005.29990101120000_1.future.sh"});
    StopWith(SIGTERM);
}

TEST_F(KorvendTest, DebugModeWritesProfileLines) {
    Drop("0005.20240101120000.p.sh", "/opt/jobs/run.sh x y\nexit 0\n");
    WriteFile(home() + "/runshellcmd.sh", "#!/bin/sh\necho run >> \"$KORVEND_HOME/runs.log\"\nexit 0\n", 0755);
    Start({"-d", "-c", "korvend.rc"});
    ASSERT_TRUE(WaitFor([&] { return OutHas("PROFILE: "); }));
    EXPECT_TRUE(OutHas(" Korvend started DEBUG mode\n"));
    std::string out = Out();
    std::string line = out.substr(out.find("PROFILE: "));
    line = line.substr(0, line.find('\n'));
    EXPECT_EQ(line.substr(line.size() - 9), " run.sh 0") << line;
    StopWith(SIGTERM);
}

TEST_F(KorvendTest, RetryLimitFromEnvironment) {
    Drop("0005.20240101120000.again.sh", "exit 1");
    daemon.Start({KORVEND_BIN, "-c", "korvend.rc"},
                 testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + home(), "KORVEND_DEFAULT_ALERT_TRY_NUM=1"}),
                 dir / "out", dir / "err", dir.path());
    ASSERT_TRUE(WaitFor([&] { return ListDir(queue(".failed")).size() == 1; }));
    EXPECT_NE(ListDir(queue(".failed"))[0].find("_1.again.sh"), std::string::npos);
    StopWith(SIGTERM);
}

}  // namespace

namespace {

// Eight tasks in a one-slot queue: the thread that finishes a task takes the next one, so every
// run sees the same threads in the daemon (a thread per task would show a new one each time).
TEST_F(KorvendTest, OneSlotQueueRunsEveryTaskInOneWorkerThread) {
    WriteFile(home() + "/runshellcmd.sh",
              "#!/bin/sh\n{ ls /proc/$PPID/task; echo --; } >> \"$KORVEND_HOME/threads.log\"\n"
              "echo run >> \"$KORVEND_HOME/runs.log\"\nexit 0\n",
              0755);
    for (int i = 0; i < 8; ++i) Drop("0005.20240101120000.t" + std::to_string(i) + ".sh", "exit 0");
    Start({"-c", "korvend.rc"});
    ASSERT_TRUE(WaitFor([&] { return Runs() == 8 && ListDir(queue(".scheduled")).empty(); }));
    std::vector<std::set<std::string>> runs(1);
    std::istringstream threads(ReadFile(home() + "/threads.log"));
    for (std::string tid; threads >> tid;) {
        if (tid == "--")
            runs.emplace_back();
        else
            runs.back().insert(tid);
    }
    runs.pop_back();
    ASSERT_EQ(runs.size(), 8u);
    for (const auto& run : runs) EXPECT_EQ(run, runs[0]);
    StopWith(SIGTERM);
}

}  // namespace

namespace {

// Ctrl-C in a terminal sends SIGINT to the whole foreground process group: the daemon and the
// task it runs. The daemon stops like on SIGTERM, and the task (in a group of its own) finishes,
// so it is done and does not run again at the next start.
TEST_F(KorvendTest, CtrlCStopsLikeSigtermAndTheRunningTaskRunsOnce) {
    if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid";
    Drop("0005.20240101120000.slow.sh", "sleep 1; exit 0");
    std::vector<std::string> args = {"/usr/bin/setsid", KORVEND_BIN, "-c", "korvend.rc"};
    daemon.Start(args, Env(), dir / "out", dir / "err", dir.path());
    ASSERT_TRUE(WaitFor([&] { return Runs() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return getpgid(daemon.pid()) == daemon.pid(); }));
    ASSERT_EQ(0, kill(-daemon.pid(), SIGINT));
    int status = daemon.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << Out() << Err() << ReadFile(dir / "syslog");
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(OutHas(" Korvend stopped\n"));
    EXPECT_TRUE(ListDir(queue(".scheduled")).empty());
    EXPECT_TRUE(ListDir(queue(".retry")).empty());
    EXPECT_TRUE(ListDir(queue(".failed")).empty());
    EXPECT_EQ(Runs(), 1);
}

// SIGHUP (a closed terminal, a log-rotation script) stops the daemon as SIGTERM does: the running
// task finishes and is filed done before the daemon ends, so nothing is left to run again. A hang-up
// of the terminal reaches the whole foreground group; the task, in a group of its own, runs on.
TEST_F(KorvendTest, HangupStopsLikeSigtermAndTheRunningTaskRunsOnce) {
    if (access("/usr/bin/setsid", X_OK) != 0) GTEST_SKIP() << "no setsid";
    struct HangupCase {
        const char* name;
        bool wholeGroup;
    };
    const HangupCase kCases[] = {{"to the daemon", false}, {"to the terminal's group", true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        remove((home() + "/runs.log").c_str());
        remove((home() + "/ends.log").c_str());
        Drop("0005.20240101120000.slow.sh", "sleep 1; echo end >> \"$KORVEND_HOME/ends.log\"; exit 0");
        std::vector<std::string> args = {"/usr/bin/setsid", KORVEND_BIN, "-c", "korvend.rc"};
        daemon.Start(args, Env(), dir / "out", dir / "err", dir.path());
        ASSERT_TRUE(WaitFor([&] { return Runs() == 1; }));
        ASSERT_TRUE(WaitFor([&] { return getpgid(daemon.pid()) == daemon.pid(); }));
        ASSERT_EQ(0, kill(c.wholeGroup ? -daemon.pid() : daemon.pid(), SIGHUP));
        int status = daemon.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << Out() << Err() << ReadFile(dir / "syslog");
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(OutHas(" Korvend stopped\n"));
        EXPECT_EQ(ReadFile(home() + "/ends.log"), "end\n") << "the task finished before the daemon ended";
        EXPECT_TRUE(ListDir(queue(".scheduled")).empty());
        EXPECT_TRUE(ListDir(queue(".retry")).empty());
        EXPECT_TRUE(ListDir(queue(".failed")).empty());
        EXPECT_EQ(Runs(), 1);
    }
}

// Settings with which no shell task can run are told at start, on standard error; the daemon
// starts all the same.
TEST_F(KorvendTest, WarnsAtStartAboutAWrapperThatCannotRun) {
    struct Case {
        const char* label;
        const char* unset;
        std::function<void()> prepare;
        const char* message;
    };
    const Case kCases[] = {
        {"KORVEND_HOME unset", "KORVEND_HOME", [] {}, "KORVEND_HOME is not set"},
        {"wrapper missing", nullptr, [&] { unlink((home() + "/runshellcmd.sh").c_str()); },
         "/runshellcmd.sh does not exist: shell tasks will fail"},
        {"wrapper not executable", nullptr, [&] { chmod((home() + "/runshellcmd.sh").c_str(), 0644); },
         "/runshellcmd.sh is not executable: shell tasks will fail"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        c.prepare();
        std::vector<std::string> env;
        for (const std::string& e : Env())
            if (!c.unset || e.compare(0, strlen(c.unset) + 1, std::string(c.unset) + "=") != 0) env.push_back(e);
        daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, env, dir / "out", dir / "err", dir.path());
        ASSERT_TRUE(Started());
        ASSERT_TRUE(WaitFor([&] { return Err().find(c.message) != std::string::npos; })) << Err();
        EXPECT_TRUE(daemon.Running());
        int status = StopWith(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        SetUp();
    }
}

// The outcome journal: a start and an end line per attempt, with the wrapper's exit code, the
// result and where the file went; the daemon's own output is what it was without a journal.
TEST_F(KorvendTest, JournalRecordsEveryAttempt) {
    WriteConfig("QUEUE_MAIN=\"q 1 1\"\nJOURNAL_DIR=\"journal\"\n");
    Drop("0005.20240101120000.done.sh", "exit 0");
    Drop("0005.20240101120001.later.sh", "exit 3");
    Drop("0005.20240101120002.broken.sh", "exit 125");
    Start({"-c", "korvend.rc"});
    ASSERT_TRUE(WaitFor([&] { return Runs() == 3 && ListDir(queue(".scheduled")).empty(); }));
    // Named after the queue.
    std::string journal = dir / "journal" / "MAIN.journal";
    std::string text;
    ASSERT_TRUE(WaitFor([&] {
        text = ReadFile(journal);
        return std::count(text.begin(), text.end(), '\n') == 6;
    })) << journal << "\n" << text;
    std::string q = " queue=" + queue() + " pid=" + std::to_string(daemon.pid()) + " slot=0 kind=sh retry=0 file=";
    const char* const kEnds[] = {
        "0005.20240101120000_0.done.sh result=0 exit=0 ms=",
        "0005.20240101120001_0.later.sh result=180 exit=3 ms=",
        "0005.20240101120002_0.broken.sh result=-1 exit=125 ms=",
    };
    for (const char* end : kEnds) {
        std::string name = std::string(end).substr(0, std::string(end).find(' '));
        EXPECT_NE(text.find(" start" + q + name + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" end" + q + end), std::string::npos) << text;
    }
    EXPECT_NE(text.find(" to=done\n"), std::string::npos);
    EXPECT_NE(text.find(" to=failed\n"), std::string::npos);
    std::string retry = ListDir(queue(".retry")).at(0);
    EXPECT_NE(text.find(" to=retry due="), std::string::npos);
    EXPECT_NE(text.find(" as=" + retry + "\n"), std::string::npos) << text;
    StopWith(SIGTERM);
    EXPECT_EQ(Out().find("journal"), std::string::npos);
}

// ON_FAILURE: a task failed for good, one out of retries and a cancelled one each run the hook
// once with the queue's name, the file's name in .failed and the last attempt's detail, on top
// of the words configured; a hook that fails is told once and leaves the file where it is. A hook
// spawned from a runner thread is not for an emulator: "KernelExec" labels the suite.
using KorvendKernelExec = KorvendTest;
TEST_F(KorvendKernelExec, FailureHookRunsForEveryTaskFailedForGood) {
    WriteFile(dir / "hook.sh", "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$0.calls\"\necho >> \"$0.calls\"\nexit 4\n", 0755);
    WriteConfig("QUEUE_MAIN=\"q 1 1\"\nON_FAILURE=\"hook.sh -t ERROR\"\n");
    Drop("0005.20240101120002.bro ken.sh", "exit 125");
    Drop("0005.20240101120003.again.sh", "exit 3");
    Drop("0005.20240101120004.done.sh", "exit 0");
    std::vector<std::string> env = Env();
    env.push_back("KORVEND_DEFAULT_ALERT_TRY_NUM=1");
    daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, env, dir / "out", dir / "err", dir.path());
    ASSERT_TRUE(Started()) << Err();
    const std::vector<std::string> kCalls = {"-t|ERROR|MAIN|0005.20240101120002_0.bro ken.sh|exit=125|",
                                             "-t|ERROR|MAIN|0005.20240101120003_0.again.sh|exit=3|"};
    std::string calls;
    ASSERT_TRUE(WaitFor([&] {
        calls = ReadFile(dir / "hook.sh.calls");
        return std::count(calls.begin(), calls.end(), '\n') == 2;
    })) << calls << Err();
    EXPECT_NE(calls.find(kCalls[0] + "\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("-t|ERROR|MAIN|0005."), std::string::npos) << calls;
    EXPECT_NE(calls.find(".again.sh|exit=3|\n"), std::string::npos) << calls;
    // Out of retries at once: the name in .failed carries the retry number 1 and the due time.
    const std::vector<std::string> failed = ListDir(queue(".failed"));
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(calls.find("|" + failed[1] + "|exit=3|"), std::string::npos) << calls << failed[1];
    // A cancelled task that waits in a held queue goes into .failed and to the hook as well.
    WriteFile(queue(".korvend/held"), "");
    WriteFile(queue("0005.20240101120005.later.sh"), "exit 0");
    ASSERT_TRUE(WaitFor([&] { return Exists(queue(".scheduled/0005.20240101120005_0.later.sh")); }));
    WriteFile(queue(".korvend/cancel/0005.20240101120005.later.sh"), "");
    ASSERT_TRUE(WaitFor([&] {
        calls = ReadFile(dir / "hook.sh.calls");
        return std::count(calls.begin(), calls.end(), '\n') == 3;
    })) << calls;
    EXPECT_NE(calls.find("|MAIN|0005.20240101120005_0.later.sh|cancelled|\n"), std::string::npos) << calls;
    // Each failing call is told once; the files stay in .failed.
    size_t told = 0;
    ASSERT_TRUE(WaitFor([&] {
        told = 0;
        for (const auto& record : testutil::ReadSyslogRecords(dir / "syslog"))
            told += record.kind == "log" && record.text.find("ON_FAILURE hook " + dir.path() + "/hook.sh for task ") == 0 &&
                    record.text.find(" exited with 4") != std::string::npos;
        return told >= 3;
    }));
    EXPECT_EQ(told, 3u);
    EXPECT_EQ(ListDir(queue(".failed")).size(), 3u);
    EXPECT_EQ(StopWith(SIGTERM), 0);
}

// A queue directory that cannot be created is told on standard error; so is every later operator
// message when the machine has no syslog socket. Played in a mount namespace of its own, with an
// empty /dev (but for /dev/null), where the system allows it.
TEST_F(KorvendTest, WithoutSyslogOperatorMessagesGoToStandardError) {
    WriteConfig("QUEUE_MAIN=\"q 1 1\"\nQUEUE_BAD=\"/nonexistent-korven-parent/q 1 1\"\n");
    Drop("0005.20240101120000.two-lines.class", "run a\nrun b\n");
    std::string script =
        "set -e\n"
        "if [ -e /dev/log ]; then\n"
        "  mkdir \"$T/dev\"; mount --bind /dev \"$T/dev\"; mount -t tmpfs tmpfs /dev\n"
        "  touch /dev/null; mount --bind \"$T/dev/null\" /dev/null\n"
        "fi\n"
        "exec \"$@\"\n";
    WriteFile(dir / "nodevlog.sh", script, 0755);
    bool needNamespace = access("/dev/log", F_OK) == 0;
    std::vector<std::string> args = {KORVEND_BIN, "-c", "korvend.rc"};
    if (needNamespace) {
        if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
        int rc = system("unshare -m true 2>/dev/null");
        if (rc != 0) GTEST_SKIP() << "no mount namespace here";
        args.insert(args.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", dir / "nodevlog.sh", "sh"});
    }
    std::vector<std::string> env = Env();
    env.push_back("T=" + dir.path());
    daemon.Start(args, env, dir / "out", dir / "err", dir.path());
    ASSERT_TRUE(Started()) << Err();
    ASSERT_TRUE(WaitFor([&] { return Err().find("Java command contains new lines") != std::string::npos; })) << Err();
    std::string err = Err();
    EXPECT_NE(err.find("korvend: /dev/log does not exist (no syslog daemon); operator messages go to standard error "
                       "too\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Queue directory /nonexistent-korven-parent/q cannot be opened or created: No such file or "
                       "directory\n"), std::string::npos) << err;
    // Told once, not once per subdirectory.
    EXPECT_EQ(err.find("cannot be opened or created"), err.rfind("cannot be opened or created"));
    StopWith(SIGTERM);
}

// SCAN_ON_CHANGE="1": a file renamed into the root, or written and closed there, starts well
// before the next timed scan; a file linked in (no event the wake watches) and every file
// without the setting wait for the timed scan, which stays. The file arrives just after the
// first scan has started a task, so the timed scan is about 5 s away.
TEST_F(KorvendTest, ScanOnChangeWakesTheScanWhenAFileArrives) {
    enum class Arrival { Renamed, Written, Linked };
    struct Case {
        const char* label;
        const char* setting;
        Arrival arrival;
        bool woken;
    };
    const Case kCases[] = {
        {"renamed in, on", "SCAN_ON_CHANGE=\"1\"\n", Arrival::Renamed, true},
        {"written in place, on", "SCAN_ON_CHANGE=\"1\"\n", Arrival::Written, true},
        {"linked in, on: the timed scan takes it", "SCAN_ON_CHANGE=\"1\"\n", Arrival::Linked, false},
        {"renamed in, off", "SCAN_ON_CHANGE=\"0\"\n", Arrival::Renamed, false},
        {"renamed in, not given", "", Arrival::Renamed, false},
    };
    constexpr int kWokenWithinMs = 2500;
    int round = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string suffix = std::to_string(++round) + ".sh";
        unlink((home() + "/runs.log").c_str());
        WriteConfig(std::string("QUEUE_MAIN=\"q 1 1\"\n") + c.setting);
        Drop("0005.20240101120000.first" + suffix, "exit 0");
        Start({"-c", "korvend.rc"});
        ASSERT_TRUE(WaitFor([&] { return Runs() == 1; })) << Err();
        const std::string name = "0005.20240101120001.second" + suffix, staged = dir / "staged";
        if (c.arrival == Arrival::Written) {
            WriteFile(queue(name), "exit 0");
        } else {
            WriteFile(staged, "exit 0");
            if (c.arrival == Arrival::Renamed) {
                ASSERT_EQ(rename(staged.c_str(), queue(name).c_str()), 0);
            } else {
                ASSERT_EQ(link(staged.c_str(), queue(name).c_str()), 0);
                ASSERT_EQ(unlink(staged.c_str()), 0);
            }
        }
        const bool soon = WaitFor([&] { return Runs() == 2; }, kWokenWithinMs);
        EXPECT_EQ(soon, c.woken);
        EXPECT_TRUE(WaitFor([&] { return Runs() == 2 && ListDir(queue(".scheduled")).empty(); }, 15000));
        int status = StopWith(SIGTERM);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(Err().find("SCAN_ON_CHANGE"), std::string::npos) << Err();
    }
}

}  // namespace
