// crash_restart_test.cpp - no accepted task is lost when korvend dies or is stopped under load.
//
// A few thousand shell tasks are dropped into one queue, a share during each daemon run, while the
// daemon is killed with SIGKILL at random moments, always among running tasks, and started again
// each time. The wrapper
// records every run in a log of its own. At the end every task has finished at least once, no
// task file is left anywhere but where its result puts it (deleted, or .failed for the tasks
// made to fail), and the counts are printed. The stop variant stops the daemon with SIGTERM and
// SIGUSR1 instead: then no task may run twice.
//
// KORVEN_CRASH_TASKS, KORVEN_CRASH_KILLS and KORVEN_CRASH_SEED override the load, the number of
// interruptions and the random seed (the seed is printed so a failing run can be repeated).
#include "reliability.h"

#include <random>
#include <sstream>
#include <thread>

namespace reliability {
namespace {

// The task file sets ID and CODE; the wrapper logs the start and the end of every run and exits
// with the task's code. Some tasks take a little longer, so that kills find tasks mid-run.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    ". \"$last\"\n"
    "echo \"start $ID\" >> \"$KORVEND_HOME/runs.log\"\n"
    "if [ -n \"$NAP\" ]; then sleep \"$NAP\"; fi\n"
    "echo \"end $ID\" >> \"$KORVEND_HOME/runs.log\"\n"
    "exit $CODE\n";

// What a task is made to do, and so where its file must end up.
enum class Outcome { Done, FailedForGood, RetriedOutOfTries };

struct Task {
    int id;
    Outcome outcome;
};

struct Counts {
    int submitted = 0;
    int completed = 0;   // tasks with at least one finished run (poisoned ones aside)
    int runs = 0;        // runs started
    int twice = 0;       // tasks started more than once
    int poisoned = 0;    // tasks failed for good after three kills in a row fell on their runs
    int lost = 0;        // tasks that never finished, or whose file is not where it belongs
};

class CrashRestart : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
        // 6 run slots, all open to ordinary priorities.
        WriteConfig("QUEUE_CRASH=\"q 6 6\"\n");
        mkdir(queue().c_str(), 0755);
        seed = static_cast<unsigned>(EnvInt("KORVEN_CRASH_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
        random.seed(seed);
        std::cout << "seed " << seed << " (KORVEN_CRASH_SEED repeats this run)" << std::endl;
    }
    void TearDown() override {
        FinishDropping();
        DaemonWorld::TearDown();
    }

    std::string queue(const std::string& sub = "") const { return dir / "q" + (sub.empty() ? "" : "/" + sub); }

    // Names vary in priority (10 to 29, all admissible together), stamp and free name.
    std::string NameOf(const Task& t) {
        char name[96];
        snprintf(name, sizeof name, "%04d.2024%02d%02d%02d%02d%02d.t%05d.sh", 10 + t.id % 20, 1 + t.id % 12,
                 1 + t.id % 28, t.id % 24, t.id % 60, (t.id * 7) % 60, t.id);
        return name;
    }
    std::string ContentOf(const Task& t) {
        int code = t.outcome == Outcome::Done ? 0 : t.outcome == Outcome::FailedForGood ? 125 : 1;
        std::string content = "ID=" + std::to_string(t.id) + "\nCODE=" + std::to_string(code) + "\n";
        if (t.id % 10 == 3) content += "NAP=0.05\n";
        return content;
    }

    // Makes the task list: most succeed, some fail for good, some ask for a retry that the
    // one-try limit turns into a failure.
    void Plan(int count) {
        for (int id = 0; id < count; ++id) {
            int roll = static_cast<int>(random() % 10);
            tasks.push_back({id, roll == 0 ? Outcome::FailedForGood : roll == 1 ? Outcome::RetriedOutOfTries
                                                                                : Outcome::Done});
        }
    }

    // Drops tasks [from, to) in bursts while a daemon starts and runs, as producers would.
    void StartDropping(size_t from, size_t to) {
        dropper = std::thread([this, from, to] {
            std::mt19937 local(seed + static_cast<unsigned>(from));
            for (size_t next = from; next < to;) {
                size_t burst = 10 + local() % 40;
                for (size_t i = 0; i < burst && next < to; ++i, ++next)
                    Drop(stage(), queue(), NameOf(tasks[next]), ContentOf(tasks[next]));
                std::this_thread::sleep_for(std::chrono::milliseconds(5 + local() % 40));
            }
        });
    }
    void FinishDropping() {
        if (dropper.joinable()) dropper.join();
    }

    // Runs the daemon through `interruptions` stops with `signalNumber`. Each run gets its share
    // of the tasks, dropped while it starts, and is stopped once a random number of further runs
    // has been logged, so the stop always falls among running tasks.
    void Interrupt(int interruptions, int signalNumber, const std::vector<std::string>& env,
                   const std::vector<std::string>& args = {}) {
        size_t next = 0;
        for (int i = 0; i < interruptions; ++i) {
            size_t share = (tasks.size() - next) / static_cast<size_t>(interruptions - i + 1);
            int before = CountLines(runLog());
            StartDropping(next, next + share);
            next += share;
            Start(env, args);
            ASSERT_TRUE(Started()) << ReadFile(err());
            int target = before + 1 + static_cast<int>(random() % (share > 1 ? share : 1));
            bool amongRuns = WaitFor([&] { return CountLines(runLog()) >= target; }, 120000);
            int status = Stop(signalNumber);
            FinishDropping();
            ASSERT_TRUE(amongRuns) << "the daemon ran too few tasks before the stop";
            ASSERT_NE(status, -1) << "the daemon did not end after signal " << signalNumber;
            if (signalNumber == SIGKILL) {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            } else {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(out());
                EXPECT_TRUE(OutHas(" Korvend stopped\n"));
            }
            ++interrupted;
        }
        // The rest arrives while no daemon runs.
        for (; next < tasks.size(); ++next) Drop(stage(), queue(), NameOf(tasks[next]), ContentOf(tasks[next]));
    }

    bool Drained() {
        return QueueEntries(queue()) == std::vector<std::string>{".failed", ".retry", ".scheduled"} &&
               ListDir(queue(".scheduled")).empty() && ListDir(queue(".retry")).empty();
    }

    // A task whose runs three kills in a row interrupted is failed for good by design, even one
    // that would have succeeded: the daemon cannot tell a crash it caused from one it did not.
    // The kills here fall right after a logged line, often between a wrapper's end and the
    // daemon filing its task, so now and then one task meets three of them.
    bool FailedAfterKills(const Task& t, int starts) const {
        char mark[64];
        snprintf(mark, sizeof mark, ".t%05d.sh was running at 3 deaths of korvend in a row", t.id);
        return starts >= 3 && OperatorLogHas(mark);
    }

    // Reads the run log and the queue tree and counts what became of every task. Only SIGKILL
    // runs (`killed`) may fail a task through interrupted runs.
    Counts Tally(std::vector<std::string>& problems, bool killed) {
        Counts c;
        c.submitted = static_cast<int>(tasks.size());
        std::map<int, int> starts, ends;
        for (const auto& line : Lines(runLog())) {
            std::istringstream in(line);
            std::string what;
            int id;
            if (!(in >> what >> id)) {
                problems.push_back("unreadable log line: " + line);
                continue;
            }
            (what == "start" ? starts : ends)[id]++;
            if (what == "start") ++c.runs;
        }
        // .failed holds each failing task once, by the ID in its content.
        std::map<int, int> failed;
        std::map<int, std::string> failedName;
        for (const auto& name : ListDir(queue(".failed"))) {
            std::string content = ReadFile(queue(".failed/" + name));
            int id = -1;
            if (sscanf(content.c_str(), "ID=%d", &id) != 1) problems.push_back("strange file in .failed: " + name);
            failed[id]++;
            failedName[id] = name;
        }
        for (const auto& t : tasks) {
            if (t.outcome == Outcome::Done && failed[t.id] == 1 && killed && FailedAfterKills(t, starts[t.id])) {
                ++c.poisoned;
                continue;
            }
            bool finished = ends[t.id] > 0;
            if (finished) ++c.completed;
            if (starts[t.id] > 1) ++c.twice;
            bool shouldFail = t.outcome != Outcome::Done;
            bool placed = shouldFail ? failed[t.id] == 1 : failed[t.id] == 0;
            if (!finished || !placed) {
                ++c.lost;
                if (problems.size() < 20)
                    problems.push_back("task " + std::to_string(t.id) + ": runs " + std::to_string(starts[t.id]) +
                                       ", finished " + std::to_string(ends[t.id]) + ", in .failed " +
                                       std::to_string(failed[t.id]) + (shouldFail ? " (should fail)" : ""));
            }
            if (shouldFail && failed[t.id] == 1) {
                // A task given up after its one try carries retry number 1, one failed for good 0.
                char tail[32];
                snprintf(tail, sizeof tail, "_%d.t%05d.sh", t.outcome == Outcome::RetriedOutOfTries ? 1 : 0, t.id);
                if (failedName[t.id].find(tail) == std::string::npos)
                    problems.push_back("task " + std::to_string(t.id) + " failed under the wrong name " +
                                       failedName[t.id]);
            }
        }
        for (const auto& [id, n] : failed)
            if (id < 0 || id >= c.submitted) problems.push_back("unknown task in .failed: " + std::to_string(id));
        return c;
    }

    void Report(const char* label, const Counts& c) {
        std::cout << label << ": submitted " << c.submitted << ", completed " << c.completed << ", runs " << c.runs
                  << ", ran twice " << c.twice << ", interruptions " << interrupted
                  << ", failed after three kills " << c.poisoned << ", lost " << c.lost << std::endl;
        RecordProperty("submitted", c.submitted);
        RecordProperty("completed", c.completed);
        RecordProperty("runs", c.runs);
        RecordProperty("interruptions", interrupted);
        RecordProperty("lost", c.lost);
    }

    // The whole scenario; returns the counts once the last daemon has drained the queue.
    Counts Run(int taskCount, int interruptions, int signalNumber, const std::vector<std::string>& env,
               std::vector<std::string>& problems) {
        Counts none;
        Plan(taskCount);
        Interrupt(interruptions, signalNumber, env, signalNumber == SIGUSR1 ? std::vector<std::string>{"-s", "60"}
                                                                            : std::vector<std::string>{});
        if (HasFatalFailure()) return none;
        Start(env);
        EXPECT_TRUE(Started());
        bool drained = WaitFor([&] { return Drained(); }, 240000);
        int status = Stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err());
        EXPECT_TRUE(ReapAll()) << "wrapper scripts still running";
        EXPECT_TRUE(drained) << "left in the queue: " << ListDir(queue()).size() << " in the root, "
                             << ListDir(queue(".scheduled")).size() << " in .scheduled, "
                             << ListDir(queue(".retry")).size() << " in .retry";
        return Tally(problems, signalNumber == SIGKILL);
    }

    std::vector<Task> tasks;
    std::thread dropper;
    std::mt19937 random;
    unsigned seed = 0;
    int interrupted = 0;
};

// Any positive result sends a task to .failed at once, so nothing waits in .retry for minutes.
const std::vector<std::string> kOneTry = {"KORVEND_DEFAULT_ALERT_TRY_NUM=1"};

TEST_F(CrashRestart, KilledAtRandomMomentsLosesNoTask) {
    int taskCount = EnvInt("KORVEN_CRASH_TASKS", kSanitized ? 1500 : 3000);
    int kills = EnvInt("KORVEN_CRASH_KILLS", 10);
    std::vector<std::string> problems;
    Counts c = Run(taskCount, kills, SIGKILL, kOneTry, problems);
    if (HasFatalFailure()) return;
    Report("SIGKILL", c);
    EXPECT_EQ(interrupted, kills);
    EXPECT_EQ(c.completed + c.poisoned, c.submitted);
    EXPECT_EQ(c.lost, 0);
    EXPECT_GE(c.runs, c.submitted);
    for (const auto& p : problems) ADD_FAILURE() << p;
}

TEST_F(CrashRestart, StoppedAtRandomMomentsRunsEveryTaskOnce) {
    int taskCount = EnvInt("KORVEN_CRASH_TASKS", kSanitized ? 1000 : 2000);
    int stops = EnvInt("KORVEN_CRASH_KILLS", 6);
    std::vector<std::string> problems;
    Counts c = Run(taskCount, stops, SIGTERM, kOneTry, problems);
    if (HasFatalFailure()) return;
    Report("SIGTERM", c);
    EXPECT_EQ(c.completed, c.submitted);
    EXPECT_EQ(c.lost, 0);
    EXPECT_EQ(c.twice, 0) << "a stop with SIGTERM must not make a task run again";
    EXPECT_EQ(c.runs, c.submitted);
    for (const auto& p : problems) ADD_FAILURE() << p;
}

TEST_F(CrashRestart, SoftStoppedAtRandomMomentsRunsEveryTaskOnce) {
    int taskCount = EnvInt("KORVEN_CRASH_TASKS", kSanitized ? 500 : 1000);
    int stops = EnvInt("KORVEN_CRASH_KILLS", 4);
    std::vector<std::string> problems;
    // Soft stops with a budget long enough to succeed every time.
    Counts c = Run(taskCount, stops, SIGUSR1, kOneTry, problems);
    if (HasFatalFailure()) return;
    Report("SIGUSR1", c);
    EXPECT_EQ(c.completed, c.submitted);
    EXPECT_EQ(c.lost, 0);
    EXPECT_EQ(c.twice, 0) << "a soft stop must not make a task run again";
    EXPECT_EQ(c.runs, c.submitted);
    for (const auto& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace reliability
