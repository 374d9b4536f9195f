// qvmemsemaphore_test.cpp - the System V semaphore lock between real processes.
#include <gtest/gtest.h>

#include <chrono>

#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include "QVMemSemaphore.h"
#include "qvtest_support.h"

namespace {

using qvtest::err;

// A new set starts at 0. init raises it to 1, lock takes it to 0 and unlock brings it back to 1. A
// second object on the same key gets the same id. close removes the set, so semget with no flags
// then fails.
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

// The first object creates the set at 0, and its releasing destructor adds 1 without any lock
// having been taken. The second, non-releasing object reuses the set and leaves the value at 1.
TEST(QVMemSemaphore, ReleaseOnDestroyAddsOneEvenWithoutLock) {
    qvtest::IpcKey key;
    { QVMemSemaphore sem(key.key(), true); }
    EXPECT_EQ(qvtest::semValue(key.key()), 1);
    { QVMemSemaphore sem(key.key(), false); }
    EXPECT_EQ(qvtest::semValue(key.key()), 1);
}

// The parent holds the lock, so the child blocks in lock(). Its 'x' arrives only after it has
// taken the lock, and its exit code tells whether lock or unlock failed.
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
    // Waiting until one process sleeps on the set proves the child is blocked before the release,
    // rather than racing it.
    ASSERT_TRUE(testutil::WaitFor([&] { return qvtest::semWaiters(key.key()) == 1; }));
    EXPECT_TRUE(sem.unlock());
    EXPECT_EQ(got.receive(), 'x');
    EXPECT_EQ(qvtest::reap(child), 0);
    EXPECT_EQ(qvtest::semValue(key.key()), 1);
}

// The set stays at 0 until someone calls init, so the child's lock waits. A later object on the
// same key provisions the set by raising it to 1, which wakes the child.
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
    // The child's exit code 0 means it took the lock and ended without unlocking.
    ASSERT_EQ(qvtest::reap(child), 0);
    // Checked before taking the lock ourselves: a lock that stayed taken would block for ever.
    ASSERT_EQ(qvtest::semValue(key.key()), 1) << "SEM_UNDO gives the lock back";
    EXPECT_TRUE(sem.lock());
    EXPECT_TRUE(sem.unlock());
}

// After sem.close() the set is gone, but `other` still holds its id. Each call fails and logs one
// line naming that id, in the order the calls were made.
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

// The child may run as another user, so the directory and spy file are opened up for it to write
// its log lines. Return codes 10 to 12 name the step that went wrong.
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
    // The set was never opened, so id stays -1 in every line. The last unlock comes from the
    // destructor, because the object was built with release-on-destroy true.
    EXPECT_EQ(spy.entries("QVMemSemaphore"),
              (std::vector<std::string>{err("Semaphore constructor - semget failed for key" + key.text()),
                                        err("Semaphore init - semctl failed for id:-1"),
                                        err("Semaphore lock - semop failed for id:-1"),
                                        err("Semaphore unlock - semop failed for id:-1"),
                                        err("Semaphore close - semctl failed for id:-1"),
                                        err("Semaphore unlock - semop failed for id:-1")}));
}

// Mode 0660: a local user outside the owner's group can neither take the lock nor raise it, so
// nobody outside can hold every producer up or let two in at once.
TEST(QVMemSemaphore, NewSetIsClosedToUsersOutsideItsGroup) {
    qvtest::IpcKey key;
    QVMemSemaphore sem(key.key(), false);
    ASSERT_GE(sem.id(), 0);
    struct semid_ds ds;
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    // semctl takes its fourth argument as a union that callers declare themselves, so the union
    // above carries the semid_ds pointer for IPC_STAT.
    ASSERT_EQ(semctl(sem.id(), 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0660);
    // The mode check runs for any user; only the cross-user part needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_TRUE(sem.init());
    pid_t child = qvtest::spawn([&] {
        // The child drops to uid and gid 65534, and opening the set as that user must fail.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        QVMemSemaphore outsider(key.key(), false);
        return outsider.id() < 0 ? 0 : 11;
    });
    EXPECT_EQ(qvtest::reap(child), 0);
    EXPECT_EQ(qvtest::semValue(key.key()), 1) << "untouched";
}

// A bounded wait gives up with a log line when the lock stays taken, and takes it when released
// in time; a signal ends it as it ends an unbounded wait.
TEST(QVMemSemaphore, BoundedLockGivesUpOrTakesTheLock) {
    // logLine is both the expected outcome and the expected log text; a null logLine means the
    // wait ends holding the lock.
    struct WaitCase {
        const char* name;
        bool releasedDuringWait;
        bool signalled;
        const char* logLine;   // null: taken, nothing logged
    };
    const WaitCase kWaits[] = {
        {"stays taken", false, false, "Semaphore lock - not released within 2 seconds for id:"},
        {"released during the wait", true, false, nullptr},
        {"a signal arrives", false, true, "Semaphore lock - semop failed for id:"},
    };
    for (const auto& c : kWaits) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        qvtest::SyslogSpy spy(dir);
        qvtest::IpcKey key;
        // A set that was never initialised already reads 0, so the holder needs no lock() call to
        // block the child.
        QVMemSemaphore holder(key.key(), false);   // a new set starts taken
        ASSERT_GE(holder.id(), 0);
        // The 2-second case ends by timeout. The others get 60 seconds, so only the release or the
        // signal can end their wait.
        const int seconds = c.releasedDuringWait || c.signalled ? 60 : 2;
        pid_t child = qvtest::spawn([&] {
            // An empty SIGUSR1 handler keeps the signal from ending the child, so its only effect
            // is to interrupt the wait.
            struct sigaction sa = {};
            sa.sa_handler = [](int) {};
            sigaction(SIGUSR1, &sa, nullptr);
            QVMemSemaphore mine(key.key(), false);
            auto start = std::chrono::steady_clock::now();
            bool got = mine.lock(seconds);
            double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (got != (c.logLine == nullptr)) return 1;
            // A timed-out wait must last almost the whole budget; for 2 seconds, that is at least
            // 1.9.
            if (!got && !c.signalled && waited < seconds - 0.1) return 2;
            // An interrupted 60-second wait must end long before its budget runs out.
            if (c.signalled && waited > 30) return 3;
            return got && !mine.unlock() ? 4 : 0;
        });
        // The signal or release must reach a child that is already sleeping on the set.
        ASSERT_TRUE(testutil::WaitFor([&] { return qvtest::semWaiters(key.key()) == 1; }));
        if (c.signalled) kill(child, SIGUSR1);
        if (c.releasedDuringWait) { EXPECT_TRUE(holder.unlock()); }
        EXPECT_EQ(qvtest::reap(child), 0);
        // The child logs the id of the same set, so the holder's id completes the expected line.
        const std::vector<std::string> expected =
            c.logLine ? std::vector<std::string>{err(c.logLine + std::to_string(holder.id()))}
                      : std::vector<std::string>{};
        EXPECT_EQ(spy.entries("QVMemSemaphore"), expected);
    }
}

}  // namespace
