// qvsemaphore_test.cpp - the lock-file semaphore between real processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "QVException.h"
#include "QVSemaphore.h"
#include "qvtest_support.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct DirCase {
    const char* label;
    bool threeArgs;
    const char* directory;
    const char* lockVar;  // null: unset
    const char* expected;
};

TEST(QVSemaphore, ChoosesItsDirectory) {
    const DirCase cases[] = {
        {"name only, LOCK_VAR unset", false, nullptr, nullptr, "./semaphore_n"},
        {"name only, LOCK_VAR set", false, nullptr, "/locks", "/locks/semaphore_n"},
        {"given directory wins over LOCK_VAR", true, "/given", "/locks", "/given/semaphore_n"},
        {"empty directory falls back to LOCK_VAR", true, "", "/locks", "/locks/semaphore_n"},
        {"empty directory, LOCK_VAR unset", true, "", nullptr, "./semaphore_n"},
        {"LOCK_VAR set but empty is taken as it is", false, nullptr, "", "/semaphore_n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::EnvVar lockVar("LOCK_VAR", c.lockVar);
        if (c.threeArgs) {
            EXPECT_EQ(QVSemaphore("n", c.directory, false).path(), c.expected);
        } else {
            EXPECT_EQ(QVSemaphore("n", false).path(), c.expected);
        }
    }
}

TEST(QVSemaphore, LockFileInWorkingDirectoryWhenNothingConfigured) {
    qvtest::TempDir dir;
    qvtest::EnvVar lockVar("LOCK_VAR", nullptr);
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        QVSemaphore sem("cwd", true);
        EXPECT_TRUE(sem.lockResource());
        EXPECT_TRUE(qvtest::exists(dir / "semaphore_cwd"));
    }
    EXPECT_FALSE(qvtest::exists(dir / "semaphore_cwd"));
    ASSERT_EQ(chdir(old), 0);
}

TEST(QVSemaphore, TakesAndReleasesTheLockFile) {
    qvtest::TempDir dir;
    mode_t oldMask = umask(0);
    QVSemaphore sem("job", dir.path(), false);
    EXPECT_FALSE(sem.isLocked());
    EXPECT_TRUE(sem.lockResource());
    umask(oldMask);
    EXPECT_TRUE(sem.isLocked());
    struct stat st;
    ASSERT_EQ(stat((dir / "semaphore_job").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_size, 0);

    EXPECT_FALSE(sem.lockResource()) << "not re-entrant";
    sem.unlock();
    EXPECT_FALSE(sem.isLocked());
    EXPECT_FALSE(qvtest::exists(dir / "semaphore_job"));
}

// A producer takes this lock for every job identifier, so a descriptor kept per lock, or per
// attempt that finds the lock taken, would run a long-lived producer out of descriptors.
TEST(QVSemaphore, LockingKeepsNoDescriptorOpen) {
    qvtest::TempDir dir;
    auto openDescriptors = [] { return testutil::ListDir("/proc/self/fd").size(); };
    const size_t before = openDescriptors();
    QVSemaphore sem("fd", dir.path(), false);
    QVSemaphore other("fd", dir.path(), false);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(sem.lock(5));
        ASSERT_FALSE(other.lockResource());
        sem.unlock();
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(QVSemaphore, UnlockTouchesOnlyItsOwnHold) {
    qvtest::TempDir dir;
    QVSemaphore holder("x", dir.path(), false);
    ASSERT_TRUE(holder.lockResource());
    QVSemaphore other("x", dir.path(), true);
    other.unlock();  // never took it: removes nothing
    EXPECT_TRUE(qvtest::exists(dir / "semaphore_x"));

    ASSERT_EQ(unlink((dir / "semaphore_x").c_str()), 0);
    holder.unlock();  // someone else removed the file: quiet
    EXPECT_FALSE(holder.isLocked());
}

TEST(QVSemaphore, ReleaseOnDestroyOnlyWhenAsked) {
    qvtest::TempDir dir;
    { QVSemaphore keep("k", dir.path(), false); ASSERT_TRUE(keep.lockResource()); }
    EXPECT_TRUE(qvtest::exists(dir / "semaphore_k"));
    { QVSemaphore release("r", dir.path(), true); ASSERT_TRUE(release.lockResource()); }
    EXPECT_FALSE(qvtest::exists(dir / "semaphore_r"));
}

TEST(QVSemaphore, PauseStaysBetween10And989Milliseconds) {
    EXPECT_EQ(QVSemaphore::pauseMillis(0), 10);
    EXPECT_EQ(QVSemaphore::pauseMillis(1 << 30), 500);
    EXPECT_EQ(QVSemaphore::pauseMillis(INT_MAX), 989);
    for (int i = 0; i < 10000; ++i) {
        int p = QVSemaphore::pauseMillis(rand());
        ASSERT_GE(p, 10);
        ASSERT_LE(p, 989);
    }
}

TEST(QVSemaphore, HeldLockMakesWaitsTimeOut) {
    qvtest::TempDir dir;
    QVSemaphore holder("held", dir.path(), true);
    ASSERT_TRUE(holder.lockResource());

    QVSemaphore waiter("held", dir.path(), true);
    auto start = Clock::now();
    try {
        waiter.lock(-1);
        FAIL() << "lock(-1) succeeded on a held lock";
    } catch (const QVTimeoutException& e) {
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.message, "Semaphore timed out");
    }
    EXPECT_LT(secondsSince(start), 0.5) << "lock(-1) must not wait";

    start = Clock::now();
    EXPECT_THROW(waiter.lock(1), QVTimeoutException);
    EXPECT_GE(secondsSince(start), 0.9) << "a timed wait sleeps its budget before giving up";
    EXPECT_FALSE(waiter.isLocked());

    // The holder itself does not get in again either: a second lock waits and times out.
    EXPECT_THROW(holder.lock(1), QVTimeoutException);
    EXPECT_TRUE(holder.isLocked());
}

TEST(QVSemaphore, LockFileLeftByDeadHolderBlocksUntilTimeout) {
    qvtest::TempDir dir;
    pid_t child = qvtest::spawn([&] {
        QVSemaphore sem("stale", dir.path(), true);
        _exit(sem.lock(5) ? 0 : 1);  // dies holding the lock: no destructor runs
        return 1;
    });
    ASSERT_EQ(qvtest::reap(child), 0);
    ASSERT_TRUE(qvtest::exists(dir / "semaphore_stale"));

    QVSemaphore sem("stale", dir.path(), true);
    try {
        sem.lock(1);
        FAIL() << "a lock file left behind must block";
    } catch (const QVTimeoutException& e) {
        EXPECT_EQ(e.message, "Semaphore timed out");
    }
    EXPECT_TRUE(qvtest::exists(dir / "semaphore_stale"));
}

TEST(QVSemaphore, WaiterGetsTheLockSoonAfterRelease) {
    for (int timeout : {0, 10}) {
        SCOPED_TRACE(timeout);
        qvtest::TempDir dir;
        qvtest::Pipe taken;
        pid_t child = qvtest::spawn([&] {
            QVSemaphore sem("hand", dir.path(), true);
            if (!sem.lock(5)) return 1;
            taken.send();
            usleep(300 * 1000);  // the hold the waiter must sit out
            sem.unlock();
            return 0;
        });
        ASSERT_EQ(taken.receive(), 'x');
        auto start = Clock::now();
        QVSemaphore sem("hand", dir.path(), true);
        EXPECT_TRUE(sem.lock(timeout));
        double waited = secondsSince(start);
        EXPECT_GE(waited, 0.25);
        EXPECT_LT(waited, 0.3 + 0.989 + 3.0);  // within one pause of the release, with slack for load
        EXPECT_EQ(qvtest::reap(child), 0);
    }
}

TEST(QVSemaphore, ExcludesConcurrentProcesses) {
    qvtest::TempDir dir;
    const std::string counter = dir / "counter";
    qvtest::writeFile(counter, "0");
    const int kProcs = 3, kRounds = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        children.push_back(qvtest::spawn([&] {
            for (int i = 0; i < kRounds; ++i) {
                QVSemaphore sem("count", dir.path(), true);
                sem.lock(0);
                // An unguarded read-modify-write: only the lock keeps increments from being lost.
                int value = atoi(qvtest::readFile(counter).c_str());
                sched_yield();
                qvtest::writeFile(counter, std::to_string(value + 1));
            }
            return 0;
        }));
    }
    for (pid_t c : children) EXPECT_EQ(qvtest::reap(c), 0);
    EXPECT_EQ(qvtest::readFile(counter), std::to_string(kProcs * kRounds));
    EXPECT_FALSE(qvtest::exists(dir / "semaphore_count"));
}

TEST(QVSemaphore, MissingDirectoryIsAnIOError) {
    qvtest::TempDir dir;
    QVSemaphore sem("jobs", dir / "absent", true);
    for (int timeout : {-1, 0, 5}) {
        SCOPED_TRACE(timeout);
        try {
            sem.lock(timeout);
            FAIL() << "lock in a missing directory succeeded";
        } catch (const QVIOException& e) {
            EXPECT_EQ(e.code, ENOENT);
            EXPECT_EQ(e.message, "Creating semaphore failed: jobs [No such file or directory]");
        }
        EXPECT_FALSE(sem.isLocked());
    }
}

TEST(QVSemaphore, UnwritableDirectoryIsAnIOError) {
    qvtest::TempDir dir;
    const std::string locks = dir / "ro";
    ASSERT_EQ(mkdir(locks.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // Root ignores permission bits, so the attempt runs as an unprivileged user then.
    pid_t child = qvtest::spawn([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
        try {
            QVSemaphore("jobs", locks, true).lockResource();
            return 11;
        } catch (const QVIOException& e) {
            if (e.code != EACCES) return 12;
            if (e.message != "Creating semaphore failed: jobs [Permission denied]") return 13;
            return 0;
        }
    });
    EXPECT_EQ(qvtest::reap(child), 0);
}

TEST(QVSemaphore, FailedReleaseKeepsHoldingAndNeverEndsTheProcess) {
    qvtest::TempDir dir;
    const std::string file = dir / "semaphore_busy";
    {
        QVSemaphore sem("busy", dir.path(), true);
        ASSERT_TRUE(sem.lockResource());
        // Replace the lock file by a directory: its removal now fails with EISDIR.
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
        try {
            sem.unlock();
            FAIL() << "unlock of a directory succeeded";
        } catch (const QVIOException& e) {
            EXPECT_EQ(e.code, EISDIR);
            EXPECT_EQ(e.message, "Releasing semaphore failed: busy [Is a directory]");
        }
        EXPECT_TRUE(sem.isLocked());
        // Leaving the scope runs the releasing destructor, which fails the same way quietly.
    }
    EXPECT_TRUE(qvtest::exists(file));
    ASSERT_EQ(rmdir(file.c_str()), 0);
}

}  // namespace
