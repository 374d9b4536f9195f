// producers_test.cpp - several producer processes submit through the real parvex.so while
// korvend drains the queue: every submitted task runs exactly once, and job and task
// identifiers are all distinct.
#include "reliability.h"

#include <sys/sem.h>

#include "qvtest_support.h"

namespace reliability {
namespace {

// Logs the task's command line (the file's first line) and its path.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "echo \"run $(head -n 1 \"$last\") $last\" >> \"$KORVEND_HOME/runs.log\"\n"
    "exit 0\n";

// True only for a non-empty string made of ASCII digits alone, so an empty field in a name never
// counts as a number.
bool Digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// ".scheduled/0100.<stamp>_0.<job>.S0.T<stamp>-<number>.R<nnnn>.sh": the canonical name of a
// task that parvex wrote with priority 100; yields the job identifier and the task number.
bool SplitName(const std::string& path, std::string& job, std::string& number) {
    // The name is taken after the last "/.scheduled/", whose 12 characters the substr skips; a
    // path outside .scheduled is rejected.
    size_t at = path.rfind("/.scheduled/");
    if (at == std::string::npos) return false;
    std::string name = path.substr(at + 12);
    // Fixed layout: "0100." at 0..4, a 14-digit stamp at 5..18, "_0." at 19..21, and the job from
    // 22, so 24 characters is the shortest name that can hold a one-character job.
    if (name.size() < 24 || name.compare(0, 5, "0100.") != 0 || !Digits(name.substr(5, 14)) ||
        name.compare(19, 3, "_0.") != 0)
        return false;
    // The job ends at the first ".S0.T" after it, while the number lies between the last '-' and
    // the last ".R". The order checks keep these three marks in sequence.
    size_t s = name.find(".S0.T", 22), dash = name.rfind('-'), r = name.rfind(".R");
    if (s == std::string::npos || dash == std::string::npos || r == std::string::npos || dash < s || r < dash)
        return false;
    job = name.substr(22, s - 22);
    number = name.substr(dash + 1, r - dash - 1);
    // Example: "0100.12345678901234_0.J9.S0.T555-7.R0001.sh" gives job "J9" and number "7". "555"
    // must be digits, and exactly four digits must follow ".R" before the closing ".sh".
    return !job.empty() && Digits(number) && Digits(name.substr(s + 5, dash - s - 5)) &&
           name.substr(r) == ".R" + name.substr(r + 2, 4) + ".sh" && Digits(name.substr(r + 2, 4));
}

class ProducersUnderLoad : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
        for (const char* d : {"data", "data/korvend", "var", "var/taskqueue", "tmp", "conf", "locks", "home/lib"})
            mkdir((dir / d).c_str(), 0755);
        // Producers load parvex.so from the home's lib directory, so a link there makes them use
        // the built library.
        ASSERT_EQ(symlink(PARVEX_SO, (home() + "/lib/parvex.so").c_str()), 0);
        WriteFile(home() + "/priorities.cfg", "normal=100\n");
        int sem = semget(semKey.key(), 1, IPC_CREAT | 0666);
        ASSERT_GE(sem, 0);
        // The one semaphore starts at 1 before any producer runs.
        ASSERT_EQ(semctl(sem, 0, SETVAL, 1), 0);
    }
    // Producers get the test's directories, both IPC keys and their own syslog spy file.
    std::vector<std::string> ProducerEnv() const {
        return testutil::EnvWith({"DATA=" + (dir / "data"), "VAR=" + (dir / "var"), "TMP=" + (dir / "tmp"),
                                  "CONF=" + (dir / "conf"), "KORVEND_HOME=" + home(), "LOCK_VAR=" + (dir / "locks"),
                                  "SHARED_KORVEND_TASKID=" + shmKey.text(),
                                  "SEMAPHORE_KORVEND_TASKID=" + semKey.text(),
                                  "SYSLOG_SPY_FILE=" + (dir / "producers.syslog")});
    }
    std::string queue(const std::string& sub = "") const {
        return dir / "var/taskqueue" + (sub.empty() ? "" : "/" + sub);
    }

    qvtest::IpcKey shmKey, semKey;
};

TEST_F(ProducersUnderLoad, EveryTaskRunsOnceWithDistinctIdentifiers) {
    const int producers = 4;
    // 250 tasks per producer, or 100 under sanitizers, unless KORVEN_LOAD_TASKS sets another
    // count.
    const int perProducer = EnvInt("KORVEN_LOAD_TASKS", kSanitized ? 100 : 250);
    WriteConfig("QUEUE_LOAD=\"" + queue() + " 4 4\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());

    std::vector<std::unique_ptr<Process>> running;
    for (int p = 0; p < producers; ++p) {
        running.emplace_back(new Process);
        running.back()->Start({LOAD_PRODUCER, std::to_string(perProducer), "P" + std::to_string(p)}, ProducerEnv(),
                              dir / ("producer" + std::to_string(p) + ".out"),
                              dir / ("producer" + std::to_string(p) + ".err"));
    }
    for (int p = 0; p < producers; ++p) {
        // Each producer has up to 240 seconds and must exit with status 0.
        int status = running[p]->Wait(240000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "producer " << p << ": " << ReadFile(dir / ("producer" + std::to_string(p) + ".err"));
    }

    // What the producers say they submitted.
    std::set<std::string> submitted, jobIds;
    int drawn = 0;
    for (int p = 0; p < producers; ++p) {
        for (const auto& line : Lines(dir / ("producer" + std::to_string(p) + ".out"))) {
            char command[64], job[128];
            int rc;
            // Each output line reads "task <command> <job> <rc>", where a job of "-" means no job
            // identifier was drawn for that task.
            ASSERT_EQ(sscanf(line.c_str(), "task %63s %127s %d", command, job, &rc), 3) << line;
            EXPECT_EQ(rc, 0) << line << "\n" << ReadFile(dir / "producers.syslog");
            submitted.insert(command);
            if (std::string(job) != "-") {
                ++drawn;
                EXPECT_TRUE(jobIds.insert(job).second) << "job identifier handed out twice: " << job;
            }
        }
    }
    const int total = producers * perProducer;
    ASSERT_EQ(static_cast<int>(submitted.size()), total);
    // Half of each producer's tasks, rounded up, draw a job identifier: 250 per producer gives 125
    // each, or 500 for four producers.
    EXPECT_EQ(drawn, producers * ((perProducer + 1) / 2));

    // Each run appends one line to the run log, so the wait ends once at least every submitted
    // task has run.
    ASSERT_TRUE(WaitFor([&] { return CountLines(runLog()) >= total; }, 240000))
        << CountLines(runLog()) << " of " << total << " ran";
    EXPECT_TRUE(WaitFor([&] { return ListDir(queue(".scheduled")).empty(); }));
    EXPECT_EQ(Stop(), 0);

    // Every task ran exactly once; task numbers and the job identifiers parvex drew are distinct.
    std::map<std::string, int> runs;
    std::set<std::string> taskNumbers, namedJobs;
    // The wrapper writes "run <first line of task file> <path>", and the first word after "run" is
    // the command counted.
    for (const auto& line : Lines(runLog())) {
        std::istringstream in(line);
        std::string word, command, path;
        in >> word >> command >> path;
        runs[command]++;
        std::string job, number;
        ASSERT_TRUE(SplitName(path, job, number)) << path;
        EXPECT_TRUE(taskNumbers.insert(number).second) << "task number used twice: " << path;
        // Each task's file name must carry a job identifier no other run used.
        EXPECT_TRUE(namedJobs.insert(job).second) << "job identifier used twice: " << path;
    }
    int once = 0;
    for (const auto& command : submitted) {
        if (runs[command] == 1) ++once;
        EXPECT_EQ(runs[command], 1) << command;
    }
    std::cout << "producers " << producers << ", submitted " << total << ", ran once " << once << ", runs "
              << CountLines(runLog()) << std::endl;
    // runs[] in the loop above adds an entry for every submitted command, so a size equal to total
    // means no run had a command outside the submitted set.
    EXPECT_EQ(static_cast<int>(runs.size()), total);
    EXPECT_TRUE(ListDir(queue(".failed")).empty());
    // TMP is expected empty once the producers finish.
    EXPECT_TRUE(ListDir(dir / "tmp").empty()) << "task files left behind in TMP";
}

}  // namespace
}  // namespace reliability
