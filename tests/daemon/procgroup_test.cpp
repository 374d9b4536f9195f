// procgroup_test.cpp - ending a process group (SIGTERM, grace, SIGKILL) and the attempt record's
// notes of shell tasks' groups and of the culprit of a death.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "attemptrecord.h"
#include "procgroup.h"
#include "runas.h"
#include "taskprocess.h"
#include "testutil.h"
#include "testuser.h"

namespace {

// A process group led by /bin/sh running `script`; the caller reaps it.
pid_t StartGroup(const char* script) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

struct GroupCase {
    const char* name;
    const char* script;
    int graceSec;
    int minSeconds;   // the ending takes at least this long (the grace of a group that ignores TERM)
};

TEST(ProcGroupTest, GroupsEndByTermOrAfterTheGraceByKill) {
    const GroupCase cases[] = {
        {"heeds", "sleep 30 & wait", 5, 0},
        {"ignores", "trap '' TERM; sleep 30 & wait", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t leader = StartGroup(c.script);
        ASSERT_TRUE(testutil::WaitFor([&] { return korven::ProcessGroupAlive(leader); }, 5000));
        usleep(200000);   // the trap is set before the signal comes
        const auto begun = std::chrono::steady_clock::now();
        korven::EndProcessGroup(leader, c.graceSec);
        const auto took = std::chrono::steady_clock::now() - begun;
        int status;
        ASSERT_EQ(waitpid(leader, &status, 0), leader);
        EXPECT_TRUE(testutil::WaitFor([&] { return !korven::ProcessGroupAlive(leader); }, 5000));
        EXPECT_GE(took, std::chrono::seconds(c.minSeconds));
        EXPECT_LT(took, std::chrono::seconds(c.graceSec + 3));
    }
    EXPECT_FALSE(korven::ProcessGroupAlive(0));
}

// A shell task's process records its group itself before it runs anything, by vfork and by fork
// (another user's task): when the start returns, the record names the group although the daemon
// wrote nothing, so a death of the daemon at that moment leaves no group unknown to the next start.
TEST(ProcGroupTest, AStartedTaskProcessHasRecordedItsOwnGroup) {
    testutil::TestUser owner;
    RunAsUser other;
    ASSERT_TRUE(LookUpUser(owner.uid(), other));
    other.asOwner = true;
    const RunAsUser* const starts[] = {nullptr, &other};
    for (const RunAsUser* as : starts) {
        SCOPED_TRACE(as ? "fork" : "vfork");
        testutil::TempDir dir;
        AttemptRecord record;
        ASSERT_TRUE(record.Load(dir.path()));
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
        const pid_t pid = record.StartRecordedGroup([&](int fd) { return korven::StartTaskProcess(argv, as, fd); });
        ASSERT_GT(pid, 0);
        AttemptRecord next;
        ASSERT_TRUE(next.Load(dir.path()));
        EXPECT_EQ(next.LeftGroups(), std::vector<pid_t>{pid});
        korven::EndProcessGroup(pid, 5);
        int status;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
    }
}

// Groups begun and not ended are left for the next start, also across a rewrite; the culprit
// record names one task, and a death with a culprit is one of known cause.
TEST(ProcGroupTest, AttemptRecordKeepsLeftGroupsAndTheCulprit) {
    testutil::TempDir dir;
    {
        AttemptRecord record;
        ASSERT_TRUE(record.Load(dir.path()));
        EXPECT_FALSE(record.CauseKnown());
        std::lock_guard<std::mutex> lock(record.Mutex());
        ASSERT_TRUE(record.RecordAttempt("a.so", 11, 1));
        ASSERT_TRUE(record.RecordAttempt("b.sh", 12, 2));
    }
    {
        AttemptRecord record;
        ASSERT_TRUE(record.Load(dir.path()));
        ASSERT_TRUE(record.RecordGroup(500));
        ASSERT_TRUE(record.RecordGroup(501));
        ASSERT_TRUE(record.RecordGroupEnded(500));
        std::string culprit = AttemptRecord::CulpritRecord("a.so", 11);
        int fd = open(record.Path().c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, culprit.data(), culprit.size()), static_cast<ssize_t>(culprit.size()));
        close(fd);
    }
    AttemptRecord record;
    ASSERT_TRUE(record.Load(dir.path()));
    EXPECT_EQ(record.LeftGroups(), std::vector<pid_t>{501});
    EXPECT_TRUE(record.CauseKnown());
    AttemptRecord::Record a, b;
    ASSERT_TRUE(record.Find("a.so", 11, a));
    ASSERT_TRUE(record.Find("b.sh", 12, b));
    EXPECT_TRUE(a.culprit && a.running);
    EXPECT_FALSE(b.culprit);
    EXPECT_EQ(b.attempts, 2);

    // A rewrite keeps the groups still running and the counts of tasks that are not.
    std::map<std::string, AttemptRecord::Record> live;
    b.running = false;
    live["b.sh"] = b;
    ASSERT_TRUE(record.RecordGroup(777));
    {
        std::lock_guard<std::mutex> lock(record.Mutex());
        ASSERT_TRUE(record.Rewrite(live));
    }
    AttemptRecord again;
    ASSERT_TRUE(again.Load(dir.path()));
    EXPECT_EQ(again.LeftGroups(), std::vector<pid_t>{777});
    EXPECT_FALSE(again.CauseKnown());
    AttemptRecord::Record kept;
    ASSERT_TRUE(again.Find("b.sh", 12, kept));
    EXPECT_FALSE(kept.running);
    EXPECT_EQ(kept.attempts, 2);
}

}  // namespace
