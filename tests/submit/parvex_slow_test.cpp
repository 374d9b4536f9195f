// parvex_slow_test.cpp - the product's own 30-second waits for the job-counter lock and the
// task-counter semaphore, once each.
#include "parvex_fixture.h"

#include <chrono>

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
