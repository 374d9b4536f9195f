// fault_test.cpp - one fault, one casualty: a plug-in that takes the daemon down beside a shell
// task, a plug-in that calls exit(), and the processes a shell task leaves behind.
//
// The daemon runs under a small supervisor loop that starts it again whenever it dies, as a
// service manager with Restart=on-failure does.
#include "cgroupsupport.h"
#include "reliability.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace reliability {
namespace {

// Runs the task file (the last argument) with /bin/sh and passes its exit code through.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "/bin/sh \"$last\"\n"
    "exit $?\n";

class Fault : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
        for (const char* sub : {"", "/.scheduled", "/.retry", "/.failed"}) mkdir((q() + sub).c_str(), 0755);
    }
    std::string q(const std::string& sub = "") const { return dir / "q" + (sub.empty() ? "" : "/" + sub); }

    // One run of ARestartEndsOnlyTheEarlierAttemptsProcesses on the configuration written.
    void EndsOnlyTheEarlierAttemptsProcesses(const std::string& pidFile, const std::string& ran);

    // Starts the daemon again after every death until `done` holds or `maxStarts` starts have
    // been made; returns the number of deaths and the wait status of the last one.
    int Supervise(const std::function<bool()>& done, int maxStarts, int& lastStatus) {
        int deaths = 0;
        for (int start = 0; start < maxStarts && !done(); ++start) {
            Start();
            EXPECT_TRUE(Started()) << ReadFile(err());
            int status = -1;
            WaitFor([&] { return (status = daemon.Wait(0)) != -1 || done(); }, 90000);
            if (status != -1) {
                ++deaths;
                lastStatus = status;
            }
        }
        return deaths;
    }
};

// A process that runs and is not a zombie (the test, a subreaper, may not have reaped it yet).
bool ProcessLives(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t ReadPid(const std::string& path) { return static_cast<pid_t>(atoi(ReadFile(path).c_str())); }

struct CrashCase {
    const char* mode;
    int deathSignal;          // the signal the daemon ends by
    bool underSanitizers;     // the sanitizers report some crashes themselves
};

// A plug-in whose thread takes the daemon down while a shell task runs beside it. The shell task
// ends with the daemon each time (an flock held by the task and its child tells any overlap) and
// is never charged: it is done in the end. Only the plug-in's task is failed, after three deaths.
TEST_F(Fault, CrashingPluginChargesOnlyItsOwnTask) {
    const CrashCase cases[] = {{"abort", SIGABRT, true}, {"segv", SIGKILL, false}, {"stack", SIGKILL, false}};
    for (const auto& c : cases) {
        if (kSanitized && !c.underSanitizers) continue;
        SCOPED_TRACE(c.mode);
        const std::string log = dir / (std::string("shell-") + c.mode);
        const std::string lock = log + ".lock", started = log + ".started";
        WriteConfig("QUEUE_F=\"q 2 2\"\n");
        // Takes the lock (or notes the overlap), says it started, keeps a child of its own
        // holding the lock, and is done after 3 s.
        Drop(stage(), q(), std::string("0001.20240101115959.shell-") + c.mode + ".sh",
             "exec 9>>'" + lock + "'\n"
             "flock -n 9 || echo overlap >> '" + log + "'\n"
             "echo start >> '" + log + "'\n: > '" + started + "'\n"
             "sleep 3 &\nwait\necho end >> '" + log + "'\nexit 0\n");
        const std::string poison = std::string("0001.20240101120000.poison-") + c.mode + ".so";
        Drop(stage(), q(), poison, std::string(PLUGIN) + " " + c.mode + " " + started + "\n");

        const std::string failedName = std::string("0001.20240101120000_0.poison-") + c.mode + ".so";
        auto settled = [&] {
            return ListDir(q(".failed")) == std::vector<std::string>{failedName} && ListDir(q(".scheduled")).empty() &&
                   QueueEntries(q()).size() == 3;
        };
        int status = 0;
        int deaths = Supervise(settled, 6, status);
        EXPECT_TRUE(settled()) << ReadFile(syslogFile());
        EXPECT_EQ(deaths, 3);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.deathSignal) << status;
        EXPECT_TRUE(OperatorLogHas("poison-" + std::string(c.mode) + ".so was running at 3 deaths of korvend in a row"));
        EXPECT_EQ(ReadFile(log).find("overlap"), std::string::npos) << ReadFile(log);
        EXPECT_GE(Lines(log).size(), 2u);
        EXPECT_EQ(Lines(log).back(), "end");
        EXPECT_EQ(Stop(), 0);
        for (const auto& f : ListDir(q(".failed"))) unlink(q(".failed/" + f).c_str());
        ReapAll();
    }
}

// exit() from a plug-in's thread is a failure, not a clean end: status 70 (a supervisor restarts
// the daemon), a log line naming the plug-in and the task, and the task is charged for it.
TEST_F(Fault, ExitFromPluginEndsWithStatus70) {
    WriteConfig("QUEUE_F=\"q 1 1\"\n");
    Drop(stage(), q(), "0001.20240101120000.leaves.so", std::string(PLUGIN) + " exit0\n");
    const std::string failedName = "0001.20240101120000_0.leaves.so";
    int status = 0;
    int deaths = Supervise([&] { return ListDir(q(".failed")) == std::vector<std::string>{failedName}; }, 5, status);
    EXPECT_EQ(deaths, 3);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 70) << status;
    EXPECT_TRUE(OperatorLogHas(std::string("Plug-in ") + PLUGIN +
                               " called exit() while running task 0001.20240101120000_0.leaves.so; korvend ends with "
                               "status 70"))
        << ReadFile(syslogFile());
    EXPECT_EQ(Stop(), 0);
}

// A death of unknown cause (SIGKILL from outside, the OOM killer) is charged only to a plug-in's
// task, which ran inside the daemon: a shell task killed with the daemon three times in a row is
// run a fourth time and done, not failed for good as an interrupted one.
TEST_F(Fault, DeathsOfUnknownCauseChargeNoShellTask) {
    WriteConfig("QUEUE_F=\"q 1 1\"\n");
    const std::string log = dir / "runs";
    Drop(stage(), q(), "0001.20240101120000.killed.sh",
         "echo start >> '" + log + "'\n[ $(wc -l < '" + log + "') -ge 4 ] && exit 0\nsleep 1000\n");
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        Start();
        ASSERT_TRUE(Started()) << ReadFile(err());
        ASSERT_TRUE(WaitFor([&] { return CountLines(log) == run; }, 30000)) << ReadFile(log);
        EXPECT_EQ(Stop(SIGKILL), SIGKILL);
    }
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return QueueEntries(q()).size() == 3 && ListDir(q(".scheduled")).empty(); }, 30000));
    EXPECT_EQ(ListDir(q(".failed")), std::vector<std::string>{}) << ReadFile(syslogFile());
    EXPECT_EQ(CountLines(log), 4);
    EXPECT_EQ(Stop(), 0);
    ReapAll();
}

struct LeftoverCase {
    const char* name;
    const char* config;   // beyond the queue line
    const char* trap;     // what the background child does before it is ready
    bool kept;
};

// What a shell task leaves in its process group runs on by default, as a command's background
// children outlive system(); KEEP_TASK_CHILDREN="1" asks for that default. END_TASK_CHILDREN="1"
// ends it with its task: at once when it heeds SIGTERM, with SIGKILL after KILL_GRACE_SEC when
// it does not; "alone": so also in its process group alone (TASK_CGROUPS="0").
TEST_F(Fault, LeftoverChildrenEndWithTheirTaskOnlyWhenAsked) {
    const LeftoverCase cases[] = {
        {"default", "", "", true},
        {"kept", "KEEP_TASK_CHILDREN=\"1\"\n", "", true},
        {"heeds", "END_TASK_CHILDREN=\"1\"\n", "", false},
        {"ignores", "END_TASK_CHILDREN=\"1\"\nKILL_GRACE_SEC=\"1\"\n", "trap '' TERM; ", false},
        {"alone", "END_TASK_CHILDREN=\"1\"\nKILL_GRACE_SEC=\"1\"\nTASK_CGROUPS=\"0\"\n",
         "trap '' TERM; ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(std::string("QUEUE_F=\"q 1 1\"\n") + c.config);
        Start();
        ASSERT_TRUE(Started()) << ReadFile(err());
        const std::string pidFile = dir / (std::string(c.name) + ".pid");
        const auto begun = std::chrono::steady_clock::now();
        // The task ends only once its child is ready (its trap set), so that the ending finds it so.
        const std::string ready = pidFile + ".ready";
        Drop(stage(), q(), std::string("0001.20240101120000.") + c.name + ".sh",
             std::string("sh -c \"") + c.trap + ": > '" + ready + "'; sleep 25\" >/dev/null 2>&1 &\necho $! > '" +
                 pidFile + "'\nwhile [ ! -e '" + ready + "' ]; do sleep 0.05; done\nexit 0\n");
        ASSERT_TRUE(WaitFor([&] { return Exists(pidFile) && ListDir(q(".scheduled")).empty() && QueueEntries(q()).size() == 3; },
                            30000));
        pid_t child = ReadPid(pidFile);
        ASSERT_GT(child, 1);
        if (c.kept) {
            EXPECT_TRUE(ProcessLives(child));
            kill(child, SIGKILL);
        } else {
            EXPECT_FALSE(ProcessLives(child)) << "the slot is free only once the group has ended";
            EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
        }
        EXPECT_EQ(Stop(), 0);
        ReapAll();
    }
}

// With the reference wrapper keeping the task's output, a task ends when its command does: a
// background child that holds the output open neither keeps the task running nor its slot
// taken, and runs on. The output file is closed by the exit line once the child is gone.
TEST_F(Fault, ATaskEndsWithItsCommandThoughAChildHoldsItsOutput) {
    WriteWrapper(ReadFile(std::string(DIST_DIR) + "/runshellcmd.sh"));
    WriteConfig("QUEUE_F=\"q 1 1\"\n");
    const std::string output = dir / "output", pidFile = dir / "held.pid";
    Start({"KORVEND_TASK_OUTPUT=" + output});
    ASSERT_TRUE(Started()) << ReadFile(err());
    const auto begun = std::chrono::steady_clock::now();
    Drop(stage(), q(), "0001.20240101120000.held.sh", "echo main\nsleep 300 &\necho $! > '" + pidFile + "'\nexit 0\n");
    ASSERT_TRUE(WaitFor([&] { return ListDir(q(".scheduled")).empty() && QueueEntries(q()).size() == 3; }, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    const pid_t child = ReadPid(pidFile);
    ASSERT_GT(child, 1);
    EXPECT_TRUE(ProcessLives(child)) << "the child runs on";
    kill(child, SIGKILL);
    const std::string file = output + "/0001.20240101120000_0.held.sh.out";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(file) == "main\nrunshellcmd.sh: exit 0\n"; }, 10000)) << ReadFile(file);
    EXPECT_EQ(Stop(), 0);
    ReapAll();
}

// The start time of process `pid` in clock ticks since boot (field 22 of its stat), 0 when gone.
unsigned long long StartTicks(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22 && fields >> field; ++n) {}
    return strtoull(field.c_str(), nullptr, 10);
}

void Fault::EndsOnlyTheEarlierAttemptsProcesses(const std::string& pidFile, const std::string& ran) {
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    Drop(stage(), q(), "0001.20240101120000.left.sh",
         "[ -e '" + ran + "' ] && exit 0\n: > '" + ran + "'\n"
         "sh -c \"trap '' TERM; sleep 1000\" >/dev/null 2>&1 &\necho $! > '" + pidFile + "'\nsleep 1000\n");
    ASSERT_TRUE(WaitFor([&] { return atoi(ReadFile(pidFile).c_str()) > 1; }, 30000));
    const pid_t child = ReadPid(pidFile);
    EXPECT_EQ(Stop(SIGKILL), SIGKILL);
    ASSERT_TRUE(ProcessLives(child)) << "a death of the daemon leaves the task's child running";

    // The stranger must not hold the test's output open, and nothing outlives the test.
    pid_t stranger = fork();
    if (stranger == 0) {
        setsid();
        int null = open("/dev/null", O_RDWR);
        for (int std = 0; std < 3; ++std) dup2(null, std);
        execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(stranger, 0);
    struct Leftovers {
        pid_t a, b;
        ~Leftovers() {
            kill(a, SIGKILL);
            kill(b, SIGKILL);
        }
    } leftovers{stranger, child};
    ASSERT_TRUE(WaitFor([&] { return ReadFile("/proc/" + std::to_string(stranger) + "/cmdline").rfind("sleep", 0) == 0; }, 5000));
    std::string boot = ReadFile("/proc/sys/kernel/random/boot_id");
    boot.erase(boot.find_last_not_of("\n") + 1);
    const unsigned long long start = StartTicks(stranger);
    ASSERT_GT(start, 5u);
    const std::string record = std::string("G") + '\0' + std::to_string(stranger) + '\0' + boot + '\0' +
                               std::to_string(start - 5) + '\0';
    int fd = open(q(".korvend/attempts").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    close(fd);

    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return !ProcessLives(child); }, 20000)) << "the earlier attempt's child is ended";
    EXPECT_TRUE(WaitFor([&] { return QueueEntries(q()).size() == 3 && ListDir(q(".scheduled")).empty(); }, 30000));
    EXPECT_TRUE(ProcessLives(stranger)) << "a stranger holding a recorded number is not the task's";
    kill(stranger, SIGKILL);
    EXPECT_EQ(Stop(), 0);
    ReapAll();
}


// After a death of the daemon the next start ends what the running shell task left, down to a
// child that ignores SIGTERM (SIGKILL after KILL_GRACE_SEC), and nothing else: a stranger whose
// own process group carries a number the record names, with another start time than the one
// recorded (as when a pid is given out again), lives on. So in a task's control group, and in its
// process group alone (TASK_CGROUPS="0", as wherever no control group can be made).
TEST_F(Fault, ARestartEndsOnlyTheEarlierAttemptsProcesses) {
    for (const char* mode : {"TASK_CGROUPS=\"1\"\n", ""}) {
        SCOPED_TRACE(*mode ? "control group" : "process group alone (the default)");
        WriteConfig(std::string("QUEUE_F=\"q 1 1\"\nKILL_GRACE_SEC=\"1\"\n") + mode);
        const std::string pidFile = dir / "child.pid", ran = dir / "ran";
        unlink(pidFile.c_str());
        unlink(ran.c_str());
        EndsOnlyTheEarlierAttemptsProcesses(pidFile, ran);
    }
}

// Before: a restart ended the recorded process group alone, and a process that had made a session
// of its own ran on. Where korvend may make control groups, the next start after a SIGKILL of the
// daemon ends all the running task started, in a session of its own or double-forked, and its
// control group is gone.
TEST_F(Fault, ARestartEndsAllTheEarlierAttemptStartedInItsControlGroup) {
    if (geteuid() != 0 || !testutil::OwnCgroupWritable()) GTEST_SKIP() << "no cgroup v2 hierarchy korvend may write";
    WriteConfig("QUEUE_F=\"q 1 1\"\nKILL_GRACE_SEC=\"1\"\nTASK_CGROUPS=\"1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    const std::string d = dir.path(), ran = d + "/ran";
    Drop(stage(), q(), "0001.20240101120000.escapes.sh",
         "[ -e '" + ran + "' ] && exit 0\n: > '" + ran + "'\n"
         "(setsid sh -c 'echo $$ > " + d + "/setsid.tmp; mv " + d + "/setsid.tmp " + d +
             "/setsid.pid; exec sleep 1000' >/dev/null 2>&1 &)\n"
         "(sh -c 'echo $$ > " + d + "/forked.tmp; mv " + d + "/forked.tmp " + d +
             "/forked.pid; exec sleep 1000' >/dev/null 2>&1 &)\n"
         "cat /proc/self/cgroup > " + d + "/cgroup.tmp; mv " + d + "/cgroup.tmp " + d + "/cgroup\n"
         "sleep 1000\n");
    ASSERT_TRUE(WaitFor([&] { return Exists(d + "/setsid.pid") && Exists(d + "/forked.pid") && Exists(d + "/cgroup"); },
                        30000));
    struct Left {
        pid_t a, b;
        ~Left() {
            kill(a, SIGKILL);
            kill(b, SIGKILL);
        }
    } left{ReadPid(d + "/setsid.pid"), ReadPid(d + "/forked.pid")};
    const std::string directory = testutil::CgroupDirectory(testutil::Cgroup2PathIn(ReadFile(d + "/cgroup")));
    ASSERT_TRUE(Exists(directory)) << directory;
    EXPECT_EQ(Stop(SIGKILL), SIGKILL);
    ASSERT_TRUE(ProcessLives(left.a) && ProcessLives(left.b)) << "a death of the daemon leaves the task's children";

    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] {
        ReapEnded();
        return !ProcessLives(left.a) && !ProcessLives(left.b);
    }, 20000)) << "what the earlier attempt started is ended";
    EXPECT_TRUE(WaitFor([&] { return !Exists(directory); }, 5000)) << directory;
    EXPECT_TRUE(WaitFor([&] { return QueueEntries(q()).size() == 3 && ListDir(q(".scheduled")).empty(); }, 30000));
    EXPECT_EQ(Stop(), 0);
    ReapAll();
}

}  // namespace
}  // namespace reliability
