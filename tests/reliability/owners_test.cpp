// owners_test.cpp - producers under accounts of their own, with a root daemon: a shell task whose
// file belongs to another user runs as that user (groups, HOME, LOGNAME), the outcome journal
// says so; a plug-in task file of that user stays in the queue directory; a file whose owner is
// no user is never run.
#include "reliability.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include "testuser.h"

namespace reliability {
namespace {

// Runs the task file with the wrapper's rights; the task's output is the daemon's.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    ". \"$last\"\n";

const char kWhoAmI[] = "echo \"ran uid=$(id -u) gid=$(id -g) groups=$(id -G) home=$HOME logname=$LOGNAME\"\n";

class Owners : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
        chmod(dir.path().c_str(), 0755);   // the task's user reaches the wrapper and its file
        mkdir(q().c_str(), 0755);
        for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir(q(sub).c_str(), 0755);
        mkdir(journals().c_str(), 0755);
        WriteConfig("QUEUE_Q=\"q 2 2\"\nJOURNAL_DIR=\"" + journals() + "\"\n");
    }
    std::string q(const std::string& sub = "") const { return dir / "q" + (sub.empty() ? "" : "/" + sub); }
    std::string journals() const { return dir / "journals"; }
    // Puts a task file owned by `uid` into `where` (the queue directory or .scheduled).
    void Plant(const std::string& where, const std::string& name, const std::string& content, uid_t uid, gid_t gid) {
        const std::string staged = stage() + "/" + name;
        WriteFile(staged, content, 0644);
        ASSERT_EQ(chown(staged.c_str(), uid, gid), 0);
        ASSERT_EQ(rename(staged.c_str(), (where + "/" + name).c_str()), 0);
    }
    std::string Journal() const {
        std::string all;
        for (const std::string& name : ListDir(journals())) all += ReadFile(journals() + "/" + name);
        return all;
    }
};

// Before: a task file of any user but root, the daemon's user and the queue directory's owner
// stayed in the queue directory for ever. Now a shell task of such a user runs as that user.
TEST_F(Owners, AShellTaskOfAnotherUserRunsAsThatUser) {
    testutil::TestUser user;
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    Plant(q(), "0001.20240101120000.mine.sh", kWhoAmI, user.uid(), user.gid());
    Drop(stage(), q(), "0001.20240101120001.roots.sh", kWhoAmI);
    const std::string asUser = "ran uid=" + std::to_string(user.uid()) + " gid=" + std::to_string(user.gid()) +
                               " groups=" + std::to_string(user.gid()) + " home=" + getpwuid(user.uid())->pw_dir +
                               " logname=" + user.name();
    EXPECT_TRUE(WaitFor([&] { return OutHas(asUser) && OutHas("ran uid=0 gid=0"); }, 30000))
        << ReadFile(out()) << ReadFile(err()) << ReadFile(syslogFile());
    EXPECT_TRUE(WaitFor([&] { return ListDir(q(".scheduled")).size() <= 2 && !Journal().empty(); }, 30000));
    // The end line of the user's task names the user; root's task has no user field.
    ASSERT_TRUE(WaitFor([&] { return Journal().find("mine.sh result=0 exit=0 user=" + user.name()) != std::string::npos; },
                        30000))
        << Journal();
    EXPECT_EQ(Journal().find("roots.sh result=0 exit=0 user="), std::string::npos) << Journal();
    EXPECT_EQ(Stop(), 0);
}

// A shell task of that user taken before a restart (in .scheduled at start) is loaded, checked
// and run as that user too, not stranded.
TEST_F(Owners, AShellTaskOfAnotherUserLoadedAtStartRunsAsThatUser) {
    testutil::TestUser user;
    Plant(q(".scheduled"), "0001.20240101120000_0.pending.sh", kWhoAmI, user.uid(), user.gid());
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return OutHas("ran uid=" + std::to_string(user.uid()) + " "); }, 30000))
        << ReadFile(out()) << ReadFile(err()) << ReadFile(syslogFile());
    ASSERT_TRUE(WaitFor([&] { return Journal().find("pending.sh result=0 exit=0 user=" + user.name()) != std::string::npos; },
                        30000))
        << Journal();
    EXPECT_FALSE(Exists(q(".scheduled/0001.20240101120000_0.pending.sh")));
    EXPECT_EQ(Stop(), 0);
}

// A plug-in task runs inside the daemon, with its rights: a plug-in task file of that user stays
// in the queue directory, as before, told once.
TEST_F(Owners, APlugInTaskFileOfAnotherUserStays) {
    testutil::TestUser user;
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    Plant(q(), "0001.20240101120000.theirs.so", "/nonexistent/plugin.so run\n", user.uid(), user.gid());
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("theirs.so belongs to user " + std::to_string(user.uid())); },
                        30000))
        << ReadFile(syslogFile());
    EXPECT_TRUE(Exists(q("0001.20240101120000.theirs.so")));
    EXPECT_EQ(Stop(), 0);
}

// Before: a refused file whose name held a line feed and ESC forged a line "korvend[1]: ..." in
// the operator log. Now the name is escaped there, as everywhere.
TEST_F(Owners, ARefusedNameForgesNoLogLine) {
    testutil::TestUser user;
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    const std::string name = "0001.20240101120000.x\nkorvend[1]: \x1b[31mforged.so";
    Plant(q(), name, "/nonexistent/plugin.so run\n", user.uid(), user.gid());
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("x\\x0akorvend[1]: \\x1b[31mforged.so belongs to user"); }, 30000))
        << ReadFile(syslogFile());
    for (const std::string& message : OperatorLog()) {
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
    }
    EXPECT_TRUE(Exists(q(name)));
    EXPECT_EQ(Stop(), 0);
}

// A shell task file whose owner is no user: in the queue directory it stays there; one already
// in .scheduled (from before its user was removed) is failed for good unrun, with one line.
TEST_F(Owners, AShellTaskOfNoUserIsNeverRun) {
    const uid_t nobodysUid = 2999999;
    ASSERT_EQ(getpwuid(nobodysUid), nullptr);
    Plant(q(), "0001.20240101120000.root.sh", kWhoAmI, nobodysUid, nobodysUid);
    Plant(q(".scheduled"), "0001.20240101120000_0.scheduled.sh", kWhoAmI, nobodysUid, nobodysUid);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return Exists(q(".failed/0001.20240101120000_0.scheduled.sh")); }, 30000))
        << ReadFile(syslogFile());
    EXPECT_TRUE(OperatorLogHas("0001.20240101120000_0.scheduled.sh belongs to user " + std::to_string(nobodysUid) +
                               ", who is not a user (any more); it is failed for good unrun"))
        << ReadFile(syslogFile());
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("root.sh belongs to user " + std::to_string(nobodysUid)); }, 30000));
    EXPECT_TRUE(Exists(q("0001.20240101120000.root.sh")));
    EXPECT_FALSE(OutHas("ran uid="));
    EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace reliability
