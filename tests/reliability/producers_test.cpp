// producers_test.cpp - several producer processes submit through the real parvex.so while
// korvend drains the queue: every submitted task runs exactly once, and job and task
// identifiers are all distinct.
#include "reliability.h"

#include <sys/sem.h>

#include <regex>

#include "qvtest_support.h"

namespace reliability {
namespace {

// Logs the task's command line (the file's first line) and its path.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "echo \"run $(head -n 1 \"$last\") $last\" >> \"$KORVEND_HOME/runs.log\"\n"
    "exit 0\n";

class ProducersUnderLoad : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
        for (const char* d : {"data", "data/korvend", "var", "var/taskqueue", "tmp", "conf", "locks", "home/lib"})
            mkdir((dir / d).c_str(), 0755);
        ASSERT_EQ(symlink(PARVEX_SO, (home() + "/lib/parvex.so").c_str()), 0);
        WriteFile(home() + "/priorities.cfg", "normal=100\n");
        int sem = semget(semKey.key(), 1, IPC_CREAT | 0666);
        ASSERT_GE(sem, 0);
        ASSERT_EQ(semctl(sem, 0, SETVAL, 1), 0);
    }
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
    EXPECT_EQ(drawn, producers * ((perProducer + 1) / 2));

    ASSERT_TRUE(WaitFor([&] { return CountLines(runLog()) >= total; }, 240000))
        << CountLines(runLog()) << " of " << total << " ran";
    EXPECT_TRUE(WaitFor([&] { return ListDir(queue(".scheduled")).empty(); }));
    EXPECT_EQ(Stop(), 0);

    // Every task ran exactly once; task numbers and the job identifiers parvex drew are distinct.
    std::map<std::string, int> runs;
    std::set<std::string> taskNumbers, namedJobs;
    const std::regex name(R"(\.scheduled/0100\.\d{14}_0\.(.+)\.S0\.T\d{14}-(\d+)\.R\d{4}\.sh$)");
    for (const auto& line : Lines(runLog())) {
        std::istringstream in(line);
        std::string word, command, path;
        in >> word >> command >> path;
        runs[command]++;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(path, m, name)) << path;
        EXPECT_TRUE(taskNumbers.insert(m[2]).second) << "task number used twice: " << path;
        EXPECT_TRUE(namedJobs.insert(m[1]).second) << "job identifier used twice: " << path;
    }
    int once = 0;
    for (const auto& command : submitted) {
        if (runs[command] == 1) ++once;
        EXPECT_EQ(runs[command], 1) << command;
    }
    std::cout << "producers " << producers << ", submitted " << total << ", ran once " << once << ", runs "
              << CountLines(runLog()) << std::endl;
    EXPECT_EQ(static_cast<int>(runs.size()), total);
    EXPECT_TRUE(ListDir(queue(".failed")).empty());
    EXPECT_TRUE(ListDir(dir / "tmp").empty()) << "task files left behind in TMP";
}

}  // namespace
}  // namespace reliability
