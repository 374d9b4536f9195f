// taskcgroup_test.cpp - task cgroups: the hierarchy found wherever cgroup2 is mounted, a task's
// processes kept in its cgroup whatever they do (setsid, a double fork) and ended with it, a
// cgroup whose task left children removed once they end, the attempt record's note of a task's
// cgroup, and the ending of an earlier attempt's cgroup at a start (and of nothing else). Real
// cgroups: the tests that need them skip where this process may not make them.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "attemptrecord.h"
#include "cgroupsupport.h"
#include "procgroup.h"
#include "taskcgroup.h"
#include "taskprocess.h"
#include "testutil.h"

namespace {

using testutil::Alive;
using testutil::Exists;
using testutil::ReadFile;
using testutil::WaitFor;

#define REQUIRE_TASK_CGROUPS()                                                                       \
    do {                                                                                             \
        if (!korven::UseTaskCgroups(true)) GTEST_SKIP() << "no cgroup v2 hierarchy this process may write"; \
    } while (0)

struct SiteCase {
    const char* name;
    const char* mountinfo;
    const char* cgroup;   // /proc/self/cgroup
    const char* why;      // a part of the reason the (made-up) site cannot be used
};

// Each made-up mount point does not exist: the reason names the subtree the site would have.
TEST(TaskCgroupTest, TheHierarchyIsFoundWhereverCgroup2IsMounted) {
    const SiteCase cases[] = {
        {"hybrid layout",
         "33 32 0:30 / /nonexistent/cpu rw,relatime - cgroup cgroup rw,cpu\n"
         "42 32 0:39 / /nonexistent/unified rw,relatime - cgroup2 cgroup2 rw\n",
         "4:memory:/x\n0::/system.slice/k.service\n", "/nonexistent/unified/system.slice/k.service/korvend cannot be made"},
        {"unified, in the root cgroup", "30 23 0:26 / /nonexistent/cg rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
         "0::/\n", "/nonexistent/cg/korvend cannot be made"},
        {"a part of the hierarchy mounted", "30 23 0:26 /a.slice /nonexistent/part rw - cgroup2 cgroup2 rw\n",
         "0::/a.slice/b.service\n", "/nonexistent/part/b.service/korvend cannot be made"},
        {"a blank in the mount point", "30 23 0:26 / /nonexistent/c\\040g rw - cgroup2 none rw\n", "0::/\n",
         "/nonexistent/c g/korvend cannot be made"},
        {"no cgroup2", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "0::/\n",
         "no cgroup v2 file system is mounted"},
        {"in no v2 hierarchy", "42 32 0:39 / /nonexistent/unified rw - cgroup2 cgroup2 rw\n", "1:cpu:/\n",
         "in no cgroup v2 hierarchy"},
    };
    for (const SiteCase& c : cases) {
        SCOPED_TRACE(c.name);
        korven::CgroupSite site;
        std::string why;
        EXPECT_FALSE(korven::FindCgroupSite(c.mountinfo, c.cgroup, site, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// A task that leaves a process in a session of its own and a double-forked one, each running
// `first` and then writing its pid to a file of `dir` before it sleeps, and then runs on.
std::string EscapingTask(const std::string& dir, const std::string& first = "") {
    return "(setsid sh -c '" + first + "echo $$ > " + dir + "/setsid.pid.tmp; mv " + dir + "/setsid.pid.tmp " + dir +
           "/setsid.pid; exec sleep 300' &)\n"
           "(sh -c '" + first + "echo $$ > " + dir + "/forked.pid.tmp; mv " + dir + "/forked.pid.tmp " + dir +
           "/forked.pid; exec sleep 300' &)\n"
           "while [ ! -e " + dir + "/setsid.pid ] || [ ! -e " + dir + "/forked.pid ]; do sleep 0.05; done\n";
}

pid_t PidIn(const std::string& path) { return static_cast<pid_t>(atoi(ReadFile(path).c_str())); }

struct Escapees {
    pid_t setsid = 0, forked = 0;
    ~Escapees() {
        if (setsid > 0) kill(setsid, SIGKILL);
        if (forked > 0) kill(forked, SIGKILL);
    }
};

// Starts the task of `script` in `cgroup` (recorded in `record` when given) and waits for the
// processes it leaves.
pid_t StartEscapingTask(const testutil::TempDir& dir, const std::string& script, const std::string& cgroup,
                        Escapees& escapees, AttemptRecord* record = nullptr) {
    const std::string file = dir / "task.sh";
    testutil::WriteFile(file, script);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str()), nullptr};
    const pid_t pid = record ? record->StartRecordedGroup(
                                   [&](int fd) { return korven::StartTaskProcess(argv, nullptr, fd, -1, cgroup.c_str()); },
                                   cgroup)
                             : korven::StartTaskProcess(argv, nullptr, -1, -1, cgroup.c_str());
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitFor([&] { return Exists(dir / "setsid.pid") && Exists(dir / "forked.pid"); }, 10000));
    escapees.setsid = PidIn(dir / "setsid.pid");
    escapees.forked = PidIn(dir / "forked.pid");
    return pid;
}

// A time limit or a cancel stops the wrapper through its group; what it left in a session of its
// own or double-forked goes with its cgroup, at SIGTERM or, when it ignores that, at SIGKILL.
TEST(TaskCgroupTest, EndingATaskEndsAllItStartedAndRemovesItsCgroup) {
    REQUIRE_TASK_CGROUPS();
    const struct {
        const char* name;
        const char* first;
        int minMs;   // the grace before SIGKILL
    } cases[] = {{"heeds SIGTERM", "", 0}, {"ignores SIGTERM", "trap \"\" TERM; ", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        const std::string cgroup = korven::MakeTaskCgroup();
        ASSERT_FALSE(cgroup.empty());
        const std::string directory = korven::CgroupFile(cgroup);
        ASSERT_TRUE(Exists(directory));
        Escapees escapees;
        const pid_t pid = StartEscapingTask(dir, EscapingTask(dir.path(), c.first) + "sleep 300\n", cgroup, escapees);
        ASSERT_GT(escapees.setsid, 0);
        ASSERT_GT(escapees.forked, 0);
        for (pid_t member : {pid, escapees.setsid, escapees.forked})
            EXPECT_EQ(testutil::Cgroup2PathIn(ReadFile("/proc/" + std::to_string(member) + "/cgroup")), cgroup);
        EXPECT_NE(getsid(escapees.setsid), getsid(pid));
        EXPECT_TRUE(korven::CgroupPopulated(cgroup));

        kill(-pid, SIGKILL);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(Alive(escapees.setsid)) << "a process of another session outlives its task's group";
        const auto begun = std::chrono::steady_clock::now();
        korven::EndTaskProcesses(pid, cgroup, 1);
        EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(c.minMs));
        EXPECT_FALSE(Alive(escapees.setsid));
        EXPECT_FALSE(Alive(escapees.forked));
        EXPECT_FALSE(korven::CgroupPopulated(cgroup));
        EXPECT_FALSE(Exists(directory));
    }
}

// What a task that ended normally left running is left alone; its cgroup goes once it has ended.
TEST(TaskCgroupTest, ACgroupWithChildrenLeftRunningGoesOnceTheyEnd) {
    REQUIRE_TASK_CGROUPS();
    testutil::TempDir dir;
    const std::string cgroup = korven::MakeTaskCgroup();
    ASSERT_FALSE(cgroup.empty());
    const std::string directory = korven::CgroupFile(cgroup);
    Escapees escapees;
    const pid_t pid = StartEscapingTask(dir, EscapingTask(dir.path()) + "exit 0\n", cgroup, escapees);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    korven::ReleaseTaskCgroup(cgroup);
    korven::RemoveEmptiedCgroups();
    EXPECT_TRUE(Alive(escapees.setsid));
    EXPECT_TRUE(Alive(escapees.forked));
    EXPECT_TRUE(Exists(directory));
    kill(escapees.setsid, SIGKILL);
    kill(escapees.forked, SIGKILL);
    EXPECT_TRUE(WaitFor([&] {
        korven::RemoveEmptiedCgroups();
        return !Exists(directory);
    }, 10000));
}

// A task is born in its cgroup (its first command already runs there); a cgroup handed back
// empty passes to the next task, one that the task's children still fill does not, and the
// daemon's stop removes the kept ones.
TEST(TaskCgroupTest, AnEmptiedCgroupPassesToTheNextTaskAndAFilledOneDoesNot) {
    REQUIRE_TASK_CGROUPS();
    testutil::TempDir dir;
    const std::string first = korven::MakeTaskCgroup();
    ASSERT_FALSE(first.empty());
    const std::string script = dir / "quick.sh";
    testutil::WriteFile(script, "cat /proc/self/cgroup > " + (dir / "cgroup") + "\n");
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(script.c_str()), nullptr};
    const pid_t quick = korven::StartTaskProcess(argv, nullptr, -1, -1, first.c_str());
    ASSERT_GT(quick, 0);
    ASSERT_EQ(korven::WaitTaskProcess(quick), 0);
    EXPECT_NE(ReadFile(dir / "cgroup").find("0::" + first + "\n"), std::string::npos) << ReadFile(dir / "cgroup");
    korven::ReturnTaskCgroup(first);
    EXPECT_EQ(korven::MakeTaskCgroup(), first);

    Escapees escapees;
    const pid_t pid = StartEscapingTask(dir, EscapingTask(dir.path()) + "exit 0\n", first, escapees);
    ASSERT_EQ(korven::WaitTaskProcess(pid), 0);
    korven::ReturnTaskCgroup(first);
    const std::string next = korven::MakeTaskCgroup();
    EXPECT_NE(next, first);
    EXPECT_TRUE(Alive(escapees.setsid));
    korven::ReturnTaskCgroup(next);
    korven::RemoveIdleCgroups();
    EXPECT_FALSE(Exists(korven::CgroupFile(next)));
    kill(escapees.setsid, SIGKILL);
    kill(escapees.forked, SIGKILL);
    EXPECT_TRUE(WaitFor([&] {
        korven::RemoveEmptiedCgroups();
        return !Exists(korven::CgroupFile(first));
    }, 10000));
}

// The record names the cgroup the task's process joined, also after a rewrite; the next start
// ends all of it, the processes that left the group included, and removes it. The group leader's
// start time comes from /proc/self/stat: "KernelExec" labels the suite.
TEST(TaskCgroupKernelExec, ARestartEndsTheRecordedCgroupOfAnEarlierAttempt) {
    REQUIRE_TASK_CGROUPS();
    testutil::TempDir dir;
    AttemptRecord record;
    ASSERT_TRUE(record.Load(dir.path()));
    const std::string cgroup = korven::MakeTaskCgroup();
    ASSERT_FALSE(cgroup.empty());
    Escapees escapees;
    const pid_t pid = StartEscapingTask(dir, EscapingTask(dir.path()) + "sleep 300\n", cgroup, escapees,
                                        &record);
    ASSERT_GT(pid, 0);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "as the task's process wrote it" : "after a rewrite");
        AttemptRecord next;
        ASSERT_TRUE(next.Load(dir.path()));
        ASSERT_EQ(next.LeftGroups().size(), 1u);
        EXPECT_EQ(next.LeftGroups()[0].pgid, pid);
        EXPECT_EQ(next.LeftGroups()[0].cgroup, cgroup);
        std::lock_guard<std::mutex> lock(record.Mutex());
        ASSERT_TRUE(record.Rewrite({}));
    }
    // The daemon's death kills the wrapper (its death signal); the rest is left to the next start.
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    AttemptRecord next;
    ASSERT_TRUE(next.Load(dir.path()));
    korven::EndLeftTasks(next.LeftGroups(), 1);
    EXPECT_FALSE(Alive(escapees.setsid));
    EXPECT_FALSE(Alive(escapees.forked));
    EXPECT_FALSE(Exists(korven::CgroupFile(cgroup)));
}

// Only a task cgroup recorded in this boot is ended: not one of another boot (its name may have
// been made again since), nor a cgroup that is no task's.
TEST(TaskCgroupTest, ARestartEndsNoCgroupItCannotProve) {
    REQUIRE_TASK_CGROUPS();
    const struct {
        const char* name;
        bool taskCgroup;
        bool thisBoot;
        bool ends;
    } cases[] = {
        {"a task cgroup of this boot", true, true, true},
        {"a task cgroup of another boot", true, false, false},
        {"no task cgroup", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cgroup = korven::MakeTaskCgroup();
        ASSERT_FALSE(cgroup.empty());
        if (!c.taskCgroup) {
            korven::ReleaseTaskCgroup(cgroup);
            cgroup.replace(cgroup.rfind('/') + 1, std::string::npos, "other." + std::to_string(getpid()));
            ASSERT_EQ(mkdir(korven::CgroupFile(cgroup).c_str(), 0755), 0) << strerror(errno);
        }
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("300"), nullptr};
        const pid_t pid = korven::StartTaskProcess(argv, nullptr, -1, -1, cgroup.c_str());
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(WaitFor([&] { return korven::CgroupPopulated(cgroup); }, 5000));
        korven::GroupMark mark;
        mark.pgid = 1;   // no group to prove: the cgroup alone decides
        mark.bootId = c.thisBoot ? korven::BootId() : "00000000-0000-0000-0000-000000000000";
        mark.cgroup = cgroup;
        korven::EndLeftTasks({mark}, 1);
        EXPECT_EQ(korven::CgroupPopulated(cgroup), !c.ends);
        kill(pid, SIGKILL);
        int status;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        rmdir(korven::CgroupFile(cgroup).c_str());
    }
}

// Records of every form read alike, the cgroup only where one is written; no record after one
// with a cgroup is lost to it.
TEST(TaskCgroupTest, GroupRecordsWithAndWithoutACgroupReadAlike) {
    testutil::TempDir dir;
    const std::string boot = "0123abcd-0000-4000-8000-0123456789ab";
    auto field = [](const std::string& text) { return text + '\0'; };
    const std::string content = field("G") + field("501") + field(boot) + field("77") +                  // no cgroup
                                field("G") + field("502") + field(boot) + field("78") + field("/s/korvend/task.9.8.7") +
                                field("A") + field("1") + field("11") + field("a.sh") +                   // a task's attempt
                                field("G") + field("503") +                                                 // the oldest form
                                field("G") + field("504") + field(boot) + field("79") + field("/s/korvend/task.9.8.8") +
                                field("g") + field("504");
    testutil::WriteFile(dir / "attempts", content, 0600);
    AttemptRecord record;
    ASSERT_TRUE(record.Load(dir.path()));
    const auto& left = record.LeftGroups();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].pgid, 501);
    EXPECT_EQ(left[0].cgroup, "");
    EXPECT_EQ(left[0].leaderStart, 77u);
    EXPECT_EQ(left[1].pgid, 502);
    EXPECT_EQ(left[1].cgroup, "/s/korvend/task.9.8.7");
    EXPECT_EQ(left[1].bootId, boot);
    EXPECT_EQ(left[2].pgid, 503);
    EXPECT_EQ(left[2].bootId, "");
    EXPECT_EQ(left[2].cgroup, "");
    AttemptRecord::Record attempt;
    ASSERT_TRUE(record.Find("a.sh", 11, attempt));
    EXPECT_EQ(attempt.attempts, 1);
}

// Without cgroups (TASK_CGROUPS="0", or none to be had) a task gets none and runs in
// its own process group; the ending of its processes still ends that group.
TEST(TaskCgroupTest, WithoutCgroupsATaskRunsInItsProcessGroupAlone) {
    EXPECT_FALSE(korven::UseTaskCgroups(false));
    EXPECT_FALSE(korven::TaskCgroupsOn());
    EXPECT_EQ(korven::MakeTaskCgroup(), "");
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("sleep 300 & wait"), nullptr};
    const pid_t pid = korven::StartTaskProcess(argv, nullptr, -1, -1, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return korven::ProcessGroupAlive(pid); }, 5000));
    korven::EndTaskProcesses(pid, "", 1);
    EXPECT_FALSE(korven::ProcessGroupAlive(pid));
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

}  // namespace
