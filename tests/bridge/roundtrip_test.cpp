// roundtrip_test.cpp - a Java producer submits through submitbridge and the real parvex.so into a
// queue served by the real korvend binary, and the task runs.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <chrono>

#include "producer_testkit.h"

namespace {

using testkit::exists;
using testkit::readFile;
using testkit::writeFile;

// Runs the task file given as the last argument with sh, after noting it in runs.log.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "echo \"$last\" >> \"$KORVEND_HOME/runs.log\"\n"
    ". \"$last\"\n";

// Polls a condition until it holds or the deadline passes.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"home", "home/lib", "data", "data/korvend", "var", "var/taskqueue", "tmp", "conf", "locks"}) {
            ASSERT_EQ(0, mkdir((dir / d).c_str(), 0755)) << d;
        }
        testkit::copyFile(PARVEX_SO, dir / "home/lib/parvex.so");
        writeFile(dir / "home/runshellcmd.sh", kWrapper);
        ASSERT_EQ(0, chmod((dir / "home/runshellcmd.sh").c_str(), 0755));
        writeFile(dir / "home/priorities.cfg", "normal=100\n");
        writeFile(dir / "korvend.rc", "QUEUE_MAIN=\"" + dir / "var/taskqueue" + " 2 2\"\n");

        // Keys of this process's own, and the semaphore provisioned at 1 as operators do.
        shmKey = 0x4b000000 | ((getpid() & 0xffff) << 4) | 1;
        semKey = shmKey + 1;
        semId = semget(semKey, 1, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(semId, 0) << strerror(errno);
        ASSERT_EQ(0, semctl(semId, 0, SETVAL, 1));
    }
    void TearDown() override {
        if (daemon > 0) {
            kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
        }
        if (semId >= 0) semctl(semId, 0, IPC_RMID);
        int shmId = shmget(shmKey, 0, 0);
        if (shmId >= 0) shmctl(shmId, IPC_RMID, nullptr);
    }
    std::vector<std::string> environment() const {
        return {"KORVEND_HOME=" + dir / "home", "HOME=" + dir.path(), "DATA=" + dir / "data", "VAR=" + dir / "var",
                "TMP=" + dir / "tmp", "CONF=" + dir / "conf", "LOCK_VAR=" + dir / "locks",
                "SHARED_KORVEND_TASKID=" + std::to_string(shmKey), "SEMAPHORE_KORVEND_TASKID=" + std::to_string(semKey),
                "TZ=UTC", "LD_PRELOAD=" SYSLOG_SPY, "SYSLOG_SPY_FILE=" + dir / "syslog", "JAVA_TOOL_OPTIONS"};
    }
    void startDaemon() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        for (const std::string& e : environment()) env.push_back(e);
        const std::string out = dir / "korvend.out";
        daemon = fork();
        if (daemon == 0) {
            std::vector<char*> envp;
            for (std::string& e : env) envp.push_back(&e[0]);
            envp.push_back(nullptr);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            execle(KORVEND_BIN, KORVEND_BIN, "-c", "korvend.rc", static_cast<char*>(nullptr), envp.data());
            _exit(127);
        }
        ASSERT_GT(daemon, 0);
    }
    int stopDaemon() {
        kill(daemon, SIGTERM);
        int status = -1;
        bool ended = waitFor([&] { return waitpid(daemon, &status, WNOHANG) == daemon; }, std::chrono::seconds(30));
        if (ended) daemon = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    testkit::TempDir dir;
    int shmKey = 0;
    int semKey = 0;
    int semId = -1;
    pid_t daemon = -1;
};

TEST_F(RoundTrip, JavaProducerTaskRunsInKorvend) {
    startDaemon();
    const std::string ran = dir / "ran.txt";
    testkit::ProcessResult java = testkit::runProcess(
        {JAVA_EXECUTABLE, "-Dsubmitbridge.path=" SUBMITBRIDGE, "-cp", JAVA_CLASSES, "quelvar.util.CreateTaskFile",
         "gen", "create", "normal", "echo from-java >> " + ran, "sh", "(null)", "(null)", "(null)", "(null)", "0",
         "close"},
        environment());
    EXPECT_EQ(0, java.status);
    EXPECT_EQ("gen J0\ncreate 0\nclose 0\n", java.out);

    EXPECT_TRUE(waitFor([&] { return exists(ran); }, std::chrono::seconds(30)))
        << "the task did not run; korvend said:\n" << readFile(dir / "korvend.out");
    EXPECT_EQ("from-java\n", readFile(ran));
    // The file parvex named (job identifier drawn by createFile, step 0, task 1) ran, and as
    // the task succeeded korvend deleted it.
    const std::string runs = readFile(dir / "home/runs.log");
    const std::string taskFile = runs.substr(0, runs.find('\n'));
    EXPECT_NE(std::string::npos, taskFile.find(".J1.S0.T")) << taskFile;
    EXPECT_NE(std::string::npos, taskFile.find("-1.R0000.sh")) << taskFile;
    EXPECT_TRUE(waitFor([&] { return !exists(taskFile); }, std::chrono::seconds(10))) << taskFile;
    EXPECT_EQ(0, stopDaemon());
}

}  // namespace
