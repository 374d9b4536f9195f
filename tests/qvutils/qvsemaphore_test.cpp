// qvsemaphore_test.cpp - the lock-file semaphore between real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>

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

// A holder killed while holding leaves its lock file behind. For the first seconds that file is
// respected (its creator may be about to lock it); then the next attempt takes it over, instead
// of every later wait ending in the time-out.
TEST(QVSemaphore, LockFileOfAKilledHolderIsTakenOverAfterAFewSeconds) {
    qvtest::TempDir dir;
    qvtest::Pipe taken;
    pid_t child = qvtest::spawn([&] {
        QVSemaphore sem("stale", dir.path(), true);
        if (!sem.lock(5)) return 1;
        taken.send();
        for (;;) pause();
    });
    ASSERT_EQ(taken.receive(), 'x');
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(qvtest::reap(child), -1);
    const std::string file = dir / "semaphore_stale";
    struct stat left;
    ASSERT_EQ(stat(file.c_str(), &left), 0);

    QVSemaphore sem("stale", dir.path(), true);
    EXPECT_THROW(sem.lock(-1), QVTimeoutException) << "a lock file just made is never taken over";
    auto start = Clock::now();
    EXPECT_TRUE(sem.lock(30));
    EXPECT_LT(secondsSince(start), 15.0) << "taken over after a few seconds, not after the whole wait";
    struct stat now;
    ASSERT_EQ(stat(file.c_str(), &now), 0);
    EXPECT_GT(now.st_mtime, left.st_mtime) << "the lock file is this holder's own, made anew";
    sem.unlock();
    EXPECT_FALSE(qvtest::exists(file));
}

// Sets the modification time of `path` `seconds` into the past.
void age(const std::string& path, int seconds) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - seconds;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct LeftCase {
    const char* label;
    enum Holder { kLive, kGone, kByHand, kDirectory } holder;
    int ageSeconds;
    bool takenOver;
};

TEST(QVSemaphore, TakesOverOnlyAnOldLockFileWhoseHolderIsGone) {
    const LeftCase cases[] = {
        {"live holder, fresh file", LeftCase::kLive, 0, false},
        {"live holder, file an hour old", LeftCase::kLive, 3600, false},
        {"holder gone, fresh file", LeftCase::kGone, 0, false},
        {"holder gone, file a second old", LeftCase::kGone, 1, false},
        {"holder gone, file a minute old", LeftCase::kGone, 60, true},
        {"file made by hand, an hour old", LeftCase::kByHand, 3600, true},
        {"directory at the lock path, an hour old", LeftCase::kDirectory, 3600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::TempDir dir;
        const std::string file = dir / "semaphore_left";
        QVSemaphore live("left", dir.path(), true);
        if (c.holder == LeftCase::kLive) {
            ASSERT_TRUE(live.lockResource());
        }
        if (c.holder == LeftCase::kGone) {
            QVSemaphore gone("left", dir.path(), false);   // ends holding: the file stays
            ASSERT_TRUE(gone.lockResource());
        }
        if (c.holder == LeftCase::kByHand) qvtest::writeFile(file, "");
        if (c.holder == LeftCase::kDirectory) {
            ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
        }
        age(file, c.ageSeconds);
        struct stat before;
        ASSERT_EQ(lstat(file.c_str(), &before), 0);

        QVSemaphore contender("left", dir.path(), true);
        EXPECT_EQ(contender.lockResource(), c.takenOver);
        EXPECT_EQ(contender.isLocked(), c.takenOver);
        struct stat after;
        ASSERT_EQ(lstat(file.c_str(), &after), 0);
        // The file system may give a new file the inode just freed: the age tells them apart.
        EXPECT_EQ(after.st_mtime != before.st_mtime, c.takenOver) << "only a taken-over file is made anew";
        if (c.holder == LeftCase::kLive) {
            live.unlock();
            EXPECT_TRUE(contender.lockResource()) << "released by its live holder, the lock is free";
        }
        contender.unlock();
        if (c.holder == LeftCase::kDirectory) rmdir(file.c_str());
    }
}

// Another process holds the lock for longer than any age that counts: its file, even when it
// looks old, is never taken from it, and the lock is free as soon as it lets go.
TEST(QVSemaphore, ALiveHolderIsNeverOvertaken) {
    qvtest::TempDir dir;
    qvtest::Pipe taken, release;
    pid_t child = qvtest::spawn([&] {
        QVSemaphore sem("busy", dir.path(), true);
        if (!sem.lock(5)) return 1;
        taken.send();
        if (release.receive(60000) != 'x') return 2;
        sem.unlock();
        return 0;
    });
    ASSERT_EQ(taken.receive(), 'x');
    const std::string file = dir / "semaphore_busy";
    age(file, 3600);
    struct stat held;
    ASSERT_EQ(stat(file.c_str(), &held), 0);

    QVSemaphore sem("busy", dir.path(), true);
    EXPECT_THROW(sem.lock(-1), QVTimeoutException);
    EXPECT_THROW(sem.lock(1), QVTimeoutException);
    struct stat still;
    ASSERT_EQ(stat(file.c_str(), &still), 0);
    EXPECT_EQ(still.st_mtime, held.st_mtime) << "the holder's file stays";

    release.send();
    EXPECT_TRUE(sem.lock(10));
    EXPECT_EQ(qvtest::reap(child), 0) << "the holder released its own file";
    sem.unlock();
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
