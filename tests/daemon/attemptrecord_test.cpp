// attemptrecord_test.cpp - the attempt record's notes of shell tasks' process groups and of the
// culprit of a death, kept over a load and a rewrite.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "attemptrecord.h"
#include "procgroup.h"
#include "runas.h"
#include "taskprocess.h"
#include "testutil.h"
#include "testuser.h"

namespace {

std::vector<pid_t> Pgids(const std::vector<korven::GroupMark>& marks) {
    std::vector<pid_t> pgids;
    for (const auto& mark : marks) pgids.push_back(mark.pgid);
    return pgids;
}

// A shell task's process records its group itself before it runs anything, by vfork and by fork
// (another user's task): when the start returns, the record names the group although the daemon
// wrote nothing, so a death of the daemon at that moment leaves no group unknown to the next start.
// It reads the process's own start time in /proc/self/stat: "KernelExec" labels the suite.
TEST(AttemptRecordKernelExec, AStartedTaskProcessHasRecordedItsOwnGroup) {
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
TEST(AttemptRecordTest, KeepsLeftGroupsAndTheCulprit) {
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
