// parvex_slow_test.cpp - the product's own 30-second waits for the job-counter lock and the
// task-counter semaphore, once each.
#include "parvex_fixture.h"

#include <chrono>
#include <csignal>

#include "QVSemaphore.h"

namespace {

class SlowJobIds : public ParvexWorld {};

TEST_F(SlowJobIds, LockHeldThroughoutGivesNullAfterThirtySeconds) {
    // Another producer holds the lock for longer than the whole wait.
    QVSemaphore holder("korvend_jobid", root / "locks", false);
    ASSERT_TRUE(holder.lockResource());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(jobId(), "(null)");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 29.0);
    EXPECT_LT(waited, 60.0);
    EXPECT_EQ(spy.entries("CreateTaskFile"),
              (std::vector<std::string>{
                  qvtest::dbg("generateJobID Runs"),
                  qvtest::err("CreateTaskFile::generateJobID exception: Semaphore timed out"),
                  qvtest::err("CreateTaskFile::generateJobID the jobid file: " + counterFile() + " couldn't be locked\n")}));
    EXPECT_TRUE(qvtest::exists(root / "locks/semaphore_korvend_jobid"));
}

// Another process takes the lock as a plain lock file: created exclusively, empty, no flock,
// deleted to release. Nothing tells that such a holder is gone, so its file is waited on for the
// whole 30 seconds, even once the holder has been killed, and left in place.
TEST_F(SlowJobIds, PlainLockFileOfAnotherProcessGivesNullAfterThirtySeconds) {
    const std::string lockFile = root / "locks/semaphore_korvend_jobid";
    qvtest::Pipe created;
    pid_t holder = qvtest::spawn([&] {
        int fd = open(lockFile.c_str(), O_CREAT | O_EXCL | O_RDONLY, 0660);
        if (fd < 0) return 1;
        close(fd);
        created.send();
        sleep(40);
        unlink(lockFile.c_str());
        return 0;
    });
    ASSERT_EQ(created.receive(), 'x');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(jobId(), "(null)");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(holder, SIGKILL);
    qvtest::reap(holder);
    EXPECT_GE(waited, 29.0);
    EXPECT_LT(waited, 40.0) << "given up before the holder let go";
    EXPECT_EQ(spy.entries("CreateTaskFile"),
              (std::vector<std::string>{
                  qvtest::dbg("generateJobID Runs"),
                  qvtest::err("CreateTaskFile::generateJobID exception: Semaphore timed out"),
                  qvtest::err("CreateTaskFile::generateJobID the jobid file: " + counterFile() + " couldn't be locked\n")}));
    EXPECT_EQ(qvtest::readFile(lockFile), "") << "the holder's file is left as it made it";
    EXPECT_FALSE(qvtest::exists(counterFile()));
}

// A task-counter semaphore that stays taken (its holder hangs) fails the call after 30 seconds
// instead of holding the producer for ever; nothing is counted or queued.
TEST_F(SlowJobIds, SemaphoreLeftTakenFailsTheCallAfterThirtySeconds) {
    provisionSemaphore(semKey.key(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(submit("normal", "c"), -1);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 29.0);
    EXPECT_LT(waited, 60.0);
    int id = semget(semKey.key(), 0, 0);
    EXPECT_EQ(spy.entries("QVMemSemaphore"),
              (std::vector<std::string>{
                  qvtest::err("Semaphore lock - not released within 30 seconds for id:" + std::to_string(id))}));
    EXPECT_EQ(spy.entries("CreateTaskFile").back(), qvtest::err("Couldn't lock the semaphore"));
    EXPECT_LT(shmget(shmKey.key(), 0, 0), 0) << "nothing counted";
    EXPECT_EQ(queued(), std::vector<std::string>{});
}

}  // namespace
