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

std::vector<pid_t> Pgids(const std::vector<korven::GroupMark>& marks) {
    std::vector<pid_t> pgids;
    for (const auto& mark : marks) pgids.push_back(mark.pgid);
    return pgids;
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
        EXPECT_FALSE(korven::ProcessGroupAlive(leader)) << "ended when the ending returns";
        int status;
        ASSERT_EQ(waitpid(leader, &status, 0), leader);
        EXPECT_TRUE(testutil::WaitFor([&] { return !korven::ProcessGroupAlive(leader); }, 5000));
        EXPECT_GE(took, std::chrono::seconds(c.minSeconds));
        EXPECT_LT(took, std::chrono::seconds(c.graceSec + 3));
    }
    EXPECT_FALSE(korven::ProcessGroupAlive(0));
}

// At a start, only what is provably left of an earlier attempt's group ends: the recorded leader's
// group in the same boot, down to a member that ignores SIGTERM. A group whose number now leads a
// process of another start time (a stranger given the number again), a record of another boot and
// one of the older form without boot and start end nothing.
TEST(ProcGroupTest, LeftGroupsEndOnlyWhatIsProvablyTheirs) {
    struct Row {
        const char* name;
        const char* script;
        int bootKind;            // 0 this boot, 1 another boot, 2 none (older record)
        long long startShift;    // added to the leader's real start time
        bool ends;
    } rows[] = {
        {"the attempt's own group", "trap '' TERM; sleep 30 & wait", 0, 0, true},
        {"a stranger with the number", "sleep 30 & wait", 0, -3, false},
        {"another boot", "sleep 30 & wait", 1, 0, false},
        {"an older record", "sleep 30 & wait", 2, 0, false},
    };
    ASSERT_FALSE(korven::BootId().empty());
    std::vector<korven::GroupMark> marks;
    std::vector<pid_t> leaders;
    for (const Row& row : rows) {
        pid_t leader = StartGroup(row.script);
        leaders.push_back(leader);
        ASSERT_TRUE(testutil::WaitFor([&] { return korven::ProcessGroupAlive(leader); }, 5000));
        korven::GroupMark mark;
        mark.pgid = leader;
        ASSERT_TRUE(korven::ProcessStartTime(leader, mark.leaderStart));
        mark.leaderStart += row.startShift;
        mark.bootId = row.bootKind == 0 ? korven::BootId() : row.bootKind == 1 ? "00000000-0000-0000-0000-000000000000" : "";
        marks.push_back(mark);
    }
    usleep(200000);   // the trap is set before the signal comes
    korven::EndLeftGroups(marks, 1);
    for (size_t i = 0; i < leaders.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(korven::ProcessGroupAlive(leaders[i]), !rows[i].ends);
        kill(-leaders[i], SIGKILL);
        int status;
        EXPECT_EQ(waitpid(leaders[i], &status, 0), leaders[i]);
    }
}

// A shell task's process records its group itself before it runs anything, by vfork and by fork
// (another user's task): when the start returns, the record names the group although the daemon
// wrote nothing, so a death of the daemon at that moment leaves no group unknown to the next start.
// It reads the process's own start time in /proc/self/stat: "KernelExec" labels the suite.
TEST(ProcGroupKernelExec, AStartedTaskProcessHasRecordedItsOwnGroup) {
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
        EXPECT_EQ(Pgids(next.LeftGroups()), std::vector<pid_t>{pid});
        // With the boot and the leader's start time, which tell it from a later holder of its number.
        unsigned long long start = 0;
        ASSERT_TRUE(korven::ProcessStartTime(pid, start));
        ASSERT_EQ(next.LeftGroups().size(), 1u);
        EXPECT_EQ(next.LeftGroups()[0].bootId, korven::BootId());
        EXPECT_EQ(next.LeftGroups()[0].leaderStart, start);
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
    EXPECT_EQ(Pgids(record.LeftGroups()), std::vector<pid_t>{501});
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
    EXPECT_EQ(Pgids(again.LeftGroups()), std::vector<pid_t>{777});
    EXPECT_FALSE(again.CauseKnown());
    AttemptRecord::Record kept;
    ASSERT_TRUE(again.Find("b.sh", 12, kept));
    EXPECT_FALSE(kept.running);
    EXPECT_EQ(kept.attempts, 2);
}

}  // namespace
