// parvex_core_test.cpp - the submission unit linked directly, for what needs its internals: the
// job-counter lock wait with a short limit instead of the product's 30 seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "QVMemSemaphore.h"
#include "QVSemaphore.h"
#include "parvex.h"
#include "qvtest_support.h"

namespace {

using qvtest::dbg;
using qvtest::err;

TEST(ParvexCore, JobIdLockHeldElsewhereGivesNull) {
    qvtest::TempDir root;
    qvtest::SyslogSpy spy(root);
    ASSERT_EQ(mkdir((root / "korvend").c_str(), 0755), 0);
    qvtest::EnvVar data("DATA", root.path());
    qvtest::EnvVar locks("LOCK_VAR", root.path());
    qvtest::EnvVar conf("CONF", root.path());
    // The product's wait stays 30 seconds; this test instead passes 1 to generateJobID and expects
    // roughly one second of waiting.
    EXPECT_EQ(CreateTaskFile::kJobIdLockWait, 30);

    // A second holder of the same named lock under the same directory; while it holds the lock,
    // generateJobID cannot take it.
    QVSemaphore holder("korvend_jobid", root.path(), true);
    ASSERT_TRUE(holder.lockResource());
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<char[]> id(CreateTaskFile().generateJobID(1));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(id, nullptr);
    EXPECT_GE(waited, 0.9);
    const std::string path = root / "korvend/jobid";
    // One failed draw logs exactly three entries: the debug start, the timeout and the lock
    // failure naming the counter file.
    EXPECT_EQ(spy.entries("CreateTaskFile"),
              (std::vector<std::string>{dbg("generateJobID Runs"),
                                        err("CreateTaskFile::generateJobID exception: Semaphore timed out"),
                                        err("CreateTaskFile::generateJobID the jobid file: " + path + " couldn't be locked\n")}));
    // Giving up leaves the holder's lock file in place and never creates the counter file.
    EXPECT_TRUE(qvtest::exists(root / "semaphore_korvend_jobid")) << "the other holder's lock is left alone";
    EXPECT_FALSE(qvtest::exists(path));

    holder.unlock();
    // Once the lock is released, the first draw from a missing counter file gives "J0".
    id.reset(CreateTaskFile().generateJobID(1));
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(id.get(), "J0");
}

TEST(ParvexCore, UnwritableLockDirectoryGivesNull) {
    qvtest::TempDir root;
    qvtest::SyslogSpy spy(root);
    ASSERT_EQ(mkdir((root / "korvend").c_str(), 0755), 0);
    qvtest::EnvVar data("DATA", root.path());
    // LOCK_VAR names a directory that does not exist, so creating the lock fails with ENOENT; the
    // whole call still logs three entries.
    qvtest::EnvVar locks("LOCK_VAR", root / "absent");
    std::unique_ptr<char[]> id(CreateTaskFile().generateJobID(1));
    EXPECT_EQ(id, nullptr);
    auto entries = spy.entries("CreateTaskFile");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], err("CreateTaskFile::generateJobID exception: Creating semaphore failed: korvend_jobid "
                              "[No such file or directory]"));
}

// The system log keeps one identity per process: two producer threads, one logging as
// "CreateTaskFile" and one as "QVMemSemaphore", must each write every entry under its own.
TEST(ParvexCore, ThreadsLoggingAtOnceKeepTheirIdentities) {
    qvtest::TempDir root;
    qvtest::SyslogSpy spy(root);
    qvtest::IpcKey key;
    QVMemSemaphore taken(key.key(), false);   // a new set starts taken: every lock(0) fails and logs
    ASSERT_GE(taken.id(), 0);
    constexpr int kRounds = 300;
    // createFile with a null priority fails at once, logging one debug and one error entry per
    // call, that is 600 entries over 300 rounds.
    std::thread creator([] {
        for (int i = 0; i < kRounds; ++i) CreateTaskFile().createFile(nullptr, "c", "sh", nullptr, nullptr, nullptr, nullptr, 0);
    });
    std::thread locker([&] {
        for (int i = 0; i < kRounds; ++i) EXPECT_FALSE(taken.lock(0));
    });
    creator.join();
    locker.join();
    EXPECT_TRUE(taken.close());

    const std::vector<std::string> created = spy.entries("CreateTaskFile");
    const std::vector<std::string> locked = spy.entries("QVMemSemaphore");
    ASSERT_EQ(created.size(), 2u * kRounds);
    ASSERT_EQ(locked.size(), static_cast<size_t>(kRounds));
    // Within one identity the entries alternate, debug at even positions and error at odd ones;
    // any entry logged under the other thread's identity breaks the pattern or the counts.
    for (size_t i = 0; i < created.size(); ++i)
        ASSERT_EQ(created[i], i % 2 == 0 ? dbg("createTaskFile runs") : err("Priority type must be given!\n")) << i;
    // Checked as a prefix because the lock error goes on after this text.
    for (const std::string& entry : locked) ASSERT_EQ(entry.rfind(err("Semaphore lock - not released"), 0), 0u) << entry;
}

}  // namespace
