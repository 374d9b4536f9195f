// parvex_slow_test.cpp - the product's own 30-second wait for the job-counter lock, once.
#include "parvex_fixture.h"

#include <chrono>

#include "QVSemaphore.h"

namespace {

class SlowJobIds : public ParvexWorld {};

TEST_F(SlowJobIds, LockLeftBehindGivesNullAfterThirtySeconds) {
    QVSemaphore stale("korvend_jobid", root / "locks", false);  // as a producer that died holding it
    ASSERT_TRUE(stale.lockResource());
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

}  // namespace
