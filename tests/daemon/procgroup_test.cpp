// procgroup_test.cpp - ending a process group (SIGTERM, grace, SIGKILL), and at a start only what
// is provably left of an earlier attempt's group.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "procgroup.h"
#include "testutil.h"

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

}  // namespace
