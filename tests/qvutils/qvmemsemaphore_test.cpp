// qvmemsemaphore_test.cpp - the System V semaphore lock between real processes.
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <sys/stat.h>

#include "QVMemSemaphore.h"
#include "qvtest_support.h"

namespace {

using qvtest::err;

TEST(QVMemSemaphore, LifecycleOnAFreshKey) {
    qvtest::IpcKey key;
    QVMemSemaphore sem(key.key(), false);
    ASSERT_GE(sem.id(), 0);
    EXPECT_EQ(qvtest::semValue(key.key()), 0) << "a new set starts taken";
    EXPECT_TRUE(sem.init());
    EXPECT_EQ(qvtest::semValue(key.key()), 1);
    EXPECT_TRUE(sem.lock());
    EXPECT_EQ(qvtest::semValue(key.key()), 0);
    EXPECT_TRUE(sem.unlock());
    EXPECT_EQ(qvtest::semValue(key.key()), 1);

    QVMemSemaphore same(key.key(), false);
    EXPECT_EQ(same.id(), sem.id()) << "an existing set is reused";
    EXPECT_TRUE(sem.close());
    EXPECT_LT(semget(key.key(), 0, 0), 0);
}

TEST(QVMemSemaphore, ReleaseOnDestroyAddsOneEvenWithoutLock) {
    qvtest::IpcKey key;
    { QVMemSemaphore sem(key.key(), true); }
    EXPECT_EQ(qvtest::semValue(key.key()), 1);
    { QVMemSemaphore sem(key.key(), false); }
    EXPECT_EQ(qvtest::semValue(key.key()), 1);
}

TEST(QVMemSemaphore, SecondProcessWaitsForTheHolder) {
    qvtest::IpcKey key;
    QVMemSemaphore sem(key.key(), false);
    ASSERT_TRUE(sem.init());
    ASSERT_TRUE(sem.lock());
    qvtest::Pipe got;
    pid_t child = qvtest::spawn([&] {
        QVMemSemaphore mine(key.key(), false);
        if (!mine.lock()) return 1;
        got.send();
        return mine.unlock() ? 0 : 2;
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return qvtest::semWaiters(key.key()) == 1; }));
    EXPECT_TRUE(sem.unlock());
    EXPECT_EQ(got.receive(), 'x');
    EXPECT_EQ(qvtest::reap(child), 0);
    EXPECT_EQ(qvtest::semValue(key.key()), 1);
}

TEST(QVMemSemaphore, LockBeforeInitWaitsForProvisioning) {
    qvtest::IpcKey key;
    pid_t child = qvtest::spawn([&] {
        QVMemSemaphore mine(key.key(), false);
        return mine.lock() && mine.unlock() ? 0 : 1;
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return qvtest::semWaiters(key.key()) == 1; }));
    QVMemSemaphore provisioner(key.key(), false);
    EXPECT_TRUE(provisioner.init());
    EXPECT_EQ(qvtest::reap(child), 0);
}

TEST(QVMemSemaphore, HolderThatExitsFreesTheLock) {
    qvtest::IpcKey key;
    QVMemSemaphore sem(key.key(), false);
    ASSERT_TRUE(sem.init());
    pid_t child = qvtest::spawn([&] {
        QVMemSemaphore mine(key.key(), false);
        return mine.lock() ? 0 : 1;  // exits holding it
    });
    ASSERT_EQ(qvtest::reap(child), 0);
    // Checked before taking the lock ourselves: a lock that stayed taken would block for ever.
    ASSERT_EQ(qvtest::semValue(key.key()), 1) << "SEM_UNDO gives the lock back";
    EXPECT_TRUE(sem.lock());
    EXPECT_TRUE(sem.unlock());
}

TEST(QVMemSemaphore, OperationsAfterCloseFailWithLogLines) {
    qvtest::TempDir dir;
    qvtest::SyslogSpy spy(dir);
    qvtest::IpcKey key;
    QVMemSemaphore sem(key.key(), false);
    QVMemSemaphore other(key.key(), false);
    ASSERT_TRUE(sem.init());
    ASSERT_TRUE(sem.close());
    const std::string id = std::to_string(other.id());
    EXPECT_FALSE(other.lock());
    EXPECT_FALSE(other.unlock());
    EXPECT_FALSE(other.init());
    EXPECT_FALSE(other.close());
    EXPECT_EQ(spy.entries("QVMemSemaphore"),
              (std::vector<std::string>{err("Semaphore lock - semop failed for id:" + id),
                                        err("Semaphore unlock - semop failed for id:" + id),
                                        err("Semaphore init - semctl failed for id:" + id),
                                        err("Semaphore close - semctl failed for id:" + id)}));
}

TEST(QVMemSemaphore, FailedConstructorMakesEveryOperationFail) {
    qvtest::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    qvtest::SyslogSpy spy(dir);
    qvtest::writeFile(spy.file(), "");
    ASSERT_EQ(chmod(spy.file().c_str(), 0666), 0);
    qvtest::IpcKey key;
    // A set nobody may use: the constructor's semget is refused.
    ASSERT_GE(semget(key.key(), 1, IPC_CREAT | IPC_EXCL | 0000), 0);
    pid_t child = qvtest::spawn([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
        QVMemSemaphore sem(key.key(), true);
        if (sem.id() >= 0) return 11;
        return !sem.init() && !sem.lock() && !sem.unlock() && !sem.close() ? 0 : 12;
    });
    ASSERT_EQ(qvtest::reap(child), 0);
    EXPECT_EQ(spy.entries("QVMemSemaphore"),
              (std::vector<std::string>{err("Semaphore constructor - semget failed for key" + key.text()),
                                        err("Semaphore init - semctl failed for id:-1"),
                                        err("Semaphore lock - semop failed for id:-1"),
                                        err("Semaphore unlock - semop failed for id:-1"),
                                        err("Semaphore close - semctl failed for id:-1"),
                                        err("Semaphore unlock - semop failed for id:-1")}));
}

}  // namespace
