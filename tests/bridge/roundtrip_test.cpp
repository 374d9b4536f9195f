// roundtrip_test.cpp - a Java producer submits through submitbridge and the real parvex.so into a
// queue served by the real korvend binary, and the task runs.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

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
        daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, testutil::EnvWith(environment()), dir / "korvend.out",
                     dir / "korvend.err", dir.path());
    }
    int stopDaemon() {
        daemon.Signal(SIGTERM);
        const int status = daemon.Wait(30000);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string daemonOutput() const { return readFile(dir / "korvend.out") + readFile(dir / "korvend.err"); }

    testkit::TempDir dir;
    int shmKey = 0;
    int semKey = 0;
    int semId = -1;
    testutil::Process daemon;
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

    EXPECT_TRUE(testutil::WaitFor([&] { return exists(ran); }))
        << "the task did not run; korvend said:\n" << daemonOutput();
    EXPECT_EQ("from-java\n", readFile(ran));
    // The file parvex named (job identifier drawn by createFile, step 0, task 1) ran, and as
    // the task succeeded korvend deleted it.
    const std::string runs = readFile(dir / "home/runs.log");
    const std::string taskFile = runs.substr(0, runs.find('\n'));
    EXPECT_NE(std::string::npos, taskFile.find(".J1.S0.T")) << taskFile;
    EXPECT_NE(std::string::npos, taskFile.find("-1.R0000.sh")) << taskFile;
    EXPECT_TRUE(testutil::WaitFor([&] { return !exists(taskFile); })) << taskFile;
    EXPECT_EQ(0, stopDaemon());
}

}  // namespace
