// qvsemaphore_test.cpp - the lock-file semaphore between real processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>

#include "QVException.h"
#include "QVSemaphore.h"
#include "qvtest_support.h"
#include "testuser.h"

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
    // The one line that names this process as the holder, so that a successor can tell it gone.
    const std::string record = QVSemaphore::holderRecordOf(getpid());
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(qvtest::readFile(dir / "semaphore_job"), record);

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

// A holder killed while holding leaves its lock file behind, naming a process that is gone: the
// next attempt takes it over at once, instead of every later wait ending in the time-out. The
// holder's start time comes from /proc/self/stat: "KernelExec" labels the suite.
TEST(QVSemaphoreKernelExec, LockFileOfAKilledHolderIsTakenOverAtOnce) {
    qvtest::TempDir dir;
    qvtest::Pipe taken;
    pid_t child = qvtest::spawn([&] {
        QVSemaphore sem("stale", dir.path(), true);
        if (!sem.lock(5)) return 1;
        taken.send();
        for (;;) pause();
    });
    ASSERT_EQ(taken.receive(), 'x');
    const std::string file = dir / "semaphore_stale";
    EXPECT_EQ(qvtest::readFile(file), QVSemaphore::holderRecordOf(child)) << "the holder names itself";
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(qvtest::reap(child), -1);
    ASSERT_TRUE(qvtest::exists(file));

    QVSemaphore sem("stale", dir.path(), true);
    EXPECT_TRUE(sem.lock(-1)) << "taken over by the first attempt";
    EXPECT_EQ(qvtest::readFile(file), QVSemaphore::holderRecordOf(getpid())) << "the lock file is this holder's own";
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

// A real process that runs until it is told to end (or, with `exitAtOnce`, ends right away and is
// left unreaped: a zombie until reap()).
class Bystander {
public:
    explicit Bystander(bool exitAtOnce = false) {
        m_pid = qvtest::spawn([this, exitAtOnce] {
            m_started.send();
            if (exitAtOnce) return 0;
            return m_end.receive(120000) == 'x' ? 0 : 1;
        });
        m_started.receive();
        m_record = QVSemaphore::holderRecordOf(m_pid);
        if (exitAtOnce) {
            const std::string stat = "/proc/" + std::to_string(m_pid) + "/stat";
            EXPECT_TRUE(testutil::WaitFor([&] {
                std::string text = qvtest::readFile(stat);
                return text.find(") Z ") != std::string::npos;
            })) << "the process became a zombie";
        }
    }
    ~Bystander() { reap(); }
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;
    void reap() {
        if (m_pid <= 0) return;
        m_end.send();
        qvtest::reap(m_pid);
        m_pid = -1;
    }
    // The record naming this process, read while it ran.
    const std::string& record() const { return m_record; }

private:
    qvtest::Pipe m_started, m_end;
    pid_t m_pid;
    std::string m_record;
};

std::string bootId() {
    std::string id = qvtest::readFile("/proc/sys/kernel/random/boot_id");
    return id.substr(0, id.find('\n'));
}

// The record of a process that has ended and been reaped.
std::string recordOfExitedProcess() {
    Bystander gone;
    std::string record = gone.record();
    gone.reap();
    return record;
}

// Replaces the start time in `record` by a time at which no process of that pid started.
std::string withOtherStartTime(const std::string& record) {
    size_t last = record.rfind(' ');
    unsigned long long start = std::stoull(record.substr(last + 1));
    return record.substr(0, last + 1) + std::to_string(start + 7) + "\n";
}

struct LeftCase {
    const char* label;
    enum Holder {
        kLive,              // this process holds it through QVSemaphore
        kRecord,            // a file with `content`, no flock on it
        kRecordFlockHeld,   // the same, with a live process holding its flock
        kDirectory,
    } holder;
    std::function<std::string()> content;
    bool takenOver;
};

TEST(QVSemaphore, TakesOverOnlyALockFileWhoseNamedHolderIsGone) {
    Bystander live;
    Bystander zombie(true);
    ASSERT_FALSE(live.record().empty());
    const auto other = [&] { return QVSemaphore::holderRecord(getpid(), "00000000-0000-4000-8000-000000000000", 1); };
    const LeftCase cases[] = {
        {"held by a live holder of this process", LeftCase::kLive, nullptr, false},
        {"names a process that has exited", LeftCase::kRecord, recordOfExitedProcess, true},
        {"names a process of another boot", LeftCase::kRecord, other, true},
        {"names a live process with its true start time", LeftCase::kRecord, [&] { return live.record(); }, false},
        {"names a pid now used by a process started later", LeftCase::kRecord,
         [&] { return withOtherStartTime(live.record()); }, true},
        {"names a zombie", LeftCase::kRecord, [&] { return zombie.record(); }, true},
        {"names a gone holder, flock held by a live process", LeftCase::kRecordFlockHeld, recordOfExitedProcess, false},
        {"empty file of a plain exclusive creator", LeftCase::kRecord, [] { return std::string(); }, false},
        {"record cut short", LeftCase::kRecord,
         [] { std::string r = recordOfExitedProcess(); return r.substr(0, r.size() - 1); }, false},
        {"record cut before the start time", LeftCase::kRecord,
         [] { std::string r = recordOfExitedProcess(); return r.substr(0, r.rfind(' ')); }, false},
        {"text of unknown form", LeftCase::kRecord, [] { return std::string("locked by the operator\n"); }, false},
        {"record with more after it", LeftCase::kRecord, [] { return recordOfExitedProcess() + "x\n"; }, false},
        {"directory at the lock path", LeftCase::kDirectory, nullptr, false},
    };
    ASSERT_EQ(bootId().size(), 36u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::TempDir dir;
        const std::string file = dir / "semaphore_left";
        QVSemaphore live("left", dir.path(), true);
        pid_t flockHolder = -1;
        qvtest::Pipe flocked;
        if (c.holder == LeftCase::kLive) {
            ASSERT_TRUE(live.lockResource());
        }
        if (c.holder == LeftCase::kRecord || c.holder == LeftCase::kRecordFlockHeld) qvtest::writeFile(file, c.content());
        if (c.holder == LeftCase::kRecordFlockHeld) {
            flockHolder = qvtest::spawn([&] {
                int fd = open(file.c_str(), O_RDONLY);
                if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
                flocked.send();
                for (;;) pause();
            });
            ASSERT_EQ(flocked.receive(), 'x');
        }
        if (c.holder == LeftCase::kDirectory) {
            ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
        }
        age(file, 3600);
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
        if (flockHolder > 0) {
            kill(flockHolder, SIGKILL);
            qvtest::reap(flockHolder);
        }
        if (c.holder == LeftCase::kDirectory) rmdir(file.c_str());
    }
}

// Another process holds the lock: its file, however old it looks, is never taken from it, and
// the lock is free as soon as it lets go.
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

// The mode that the installed layout gives the lock directory (its tmpfiles.d line).
mode_t installedLockDirectoryMode() {
    std::istringstream lines(qvtest::readFile(KORVEN_TMPFILES));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, path, mode;
        if (fields >> type >> path >> mode && type == "d" && path == "@KORVEN_LOCKDIR@")
            return static_cast<mode_t>(std::stoul(mode, nullptr, 8));
    }
    return 0;
}

// Producers of two users share the lock directory through its group. One dies holding the lock;
// the other must be able to take it over in the directory as installed, which a sticky directory
// would forbid (only a file's owner may remove it there).
TEST(QVSemaphore, AGroupMemberTakesOverADeadMembersLockInTheInstalledLockDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    const mode_t installed = installedLockDirectoryMode();
    ASSERT_NE(installed, 0u) << "no lock directory line in " << KORVEN_TMPFILES;
    testutil::TestUser first, second;
    const gid_t group = first.gid();   // both act with the first one's group as their group
    struct ModeCase {
        const char* label;
        mode_t mode;
        bool takenOver;
    };
    const ModeCase cases[] = {
        {"as installed", installed, true},
        {"sticky", 03770, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string locks = dir / "lock";
        ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
        ASSERT_EQ(chown(locks.c_str(), 0, group), 0);
        ASSERT_EQ(chmod(locks.c_str(), c.mode), 0);
        auto actAs = [group](const testutil::TestUser& user) {
            return setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
                   setresuid(user.uid(), user.uid(), user.uid()) == 0;
        };
        qvtest::Pipe taken;
        pid_t holder = qvtest::spawn([&] {
            if (!actAs(first)) return 10;
            QVSemaphore sem("korvend_jobid", locks, true);
            if (!sem.lock(5)) return 1;
            taken.send();
            for (;;) pause();
        });
        ASSERT_EQ(taken.receive(), 'x');
        ASSERT_EQ(kill(holder, SIGKILL), 0);
        qvtest::reap(holder);
        struct stat left;
        ASSERT_EQ(stat((locks + "/semaphore_korvend_jobid").c_str(), &left), 0);
        EXPECT_EQ(left.st_uid, first.uid());

        pid_t successor = qvtest::spawn([&] {
            if (!actAs(second)) return 10;
            QVSemaphore sem("korvend_jobid", locks, true);
            return sem.lockResource() ? 0 : 1;
        });
        EXPECT_EQ(qvtest::reap(successor), c.takenOver ? 0 : 1);
        EXPECT_EQ(qvtest::exists(locks + "/semaphore_korvend_jobid"), !c.takenOver);
    }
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
