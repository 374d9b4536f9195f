// queuetrust_test.cpp - whose task files the daemon takes, as root and as a service account.
//
// Real accounts: a group with one member (by a supplementary group), one user outside it, made
// with groupadd/useradd for this test and removed after. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "queuetrust.h"
#include "runas.h"
#include "testuser.h"
#include "testutil.h"

namespace {

// Runs an administration command; true when it exits 0.
bool Admin(const std::vector<std::string>& args) {
    testutil::Process command;
    command.Start(args, testutil::EnvWith({"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}), "/dev/null", "/dev/null");
    int status = command.Wait(60000);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A group with one member and a user outside it, removed with the object.
class Accounts {
public:
    Accounts() : m_suffix(std::to_string(getpid())) {
        m_ok = Admin({"/usr/sbin/groupadd", group()}) &&
               Admin({"/usr/sbin/useradd", "-M", "-N", "-G", group(), "-s", "/usr/sbin/nologin", member()}) &&
               Admin({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", outsider()});
    }
    ~Accounts() {
        Admin({"/usr/sbin/userdel", member()});
        Admin({"/usr/sbin/userdel", outsider()});
        Admin({"/usr/sbin/groupdel", group()});
    }
    bool ok() const { return m_ok; }
    std::string group() const { return "kvtg" + m_suffix; }
    std::string member() const { return "kvtm" + m_suffix; }
    std::string outsider() const { return "kvto" + m_suffix; }
    static uid_t Uid(const std::string& name) {
        struct passwd* entry = getpwnam(name.c_str());
        return entry ? entry->pw_uid : static_cast<uid_t>(-1);
    }
    gid_t Gid() const {
        struct group* entry = getgrnam(group().c_str());
        return entry ? entry->gr_gid : static_cast<gid_t>(-1);
    }

private:
    std::string m_suffix;
    bool m_ok = false;
};

TEST(QueueTrust, OwnersTheDaemonTakesFilesFrom) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
    Accounts accounts;
    ASSERT_TRUE(accounts.ok());
    const uid_t member = Accounts::Uid(accounts.member()), outsider = Accounts::Uid(accounts.outsider());
    const gid_t group = accounts.Gid();
    const uid_t service = 4242, queueOwner = 4343;
    ASSERT_TRUE(IsMemberOfGroup(member, group));
    ASSERT_FALSE(IsMemberOfGroup(outsider, group));

    struct Case {
        const char* what;
        uid_t daemon;
        uid_t owner;
        mode_t mode;
        FileTrust expected;
    } const kCases[] = {
        {"root daemon, root's file", 0, 0, 0644, FileTrust::Trusted},
        {"root daemon, queue owner's file", 0, queueOwner, 0644, FileTrust::Trusted},
        {"root daemon, group member's file", 0, member, 0644, FileTrust::ForeignOwner},
        {"root daemon, outsider's file", 0, outsider, 0644, FileTrust::ForeignOwner},
        {"service daemon, its own file", service, service, 0640, FileTrust::Trusted},
        {"service daemon, root's file", service, 0, 0644, FileTrust::Trusted},
        {"service daemon, group member's file", service, member, 0644, FileTrust::Trusted},
        {"service daemon, group member's file others may write", service, member, 0666, FileTrust::OthersMayWrite},
        {"service daemon, outsider's file", service, outsider, 0644, FileTrust::ForeignOwner},
        {"service daemon, outsider's file others may write", service, outsider, 0666, FileTrust::ForeignOwner},
    };
    struct stat queue {};
    queue.st_uid = queueOwner;
    queue.st_gid = group;
    queue.st_mode = S_IFDIR | 03770;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        struct stat file {};
        file.st_uid = c.owner;
        file.st_gid = group;
        file.st_mode = S_IFREG | c.mode;
        EXPECT_EQ(c.expected, TrustOfTaskFile(file, queue, c.daemon));
    }
}

TEST(QueueTrust, UnknownUserIsNoMember) {
    EXPECT_FALSE(IsMemberOfGroup(static_cast<uid_t>(4000000000u), 0));
}

// Whose rights a shell task runs with under each daemon, for each owner and each answer of the
// user database. Before: the queue directory's owner's tasks ran as that user, and a database
// that could not answer failed the task for good as if its owner were no user.
TEST(RunAs, RuleForEveryOwnerAndLookup) {
    const uid_t queueOwner = 1500, other = 1600, service = 1700;
    struct Case {
        const char* label;
        uid_t owner, daemon;
        UserLookup lookup;
        uid_t found;
        RunAsDecision expected;
    };
    const Case kCases[] = {
        {"root daemon, root's file", 0, 0, UserLookup::Found, 0, RunAsDecision::Daemon},
        {"root daemon, queue owner's file", queueOwner, 0, UserLookup::Found, queueOwner, RunAsDecision::Daemon},
        {"root daemon, queue owner's file, database down", queueOwner, 0, UserLookup::Failed, 0, RunAsDecision::Daemon},
        {"root daemon, another user's file", other, 0, UserLookup::Found, other, RunAsDecision::Owner},
        {"root daemon, no such user", other, 0, UserLookup::NoSuchUser, 0, RunAsDecision::Refused},
        {"root daemon, another name of root", other, 0, UserLookup::Found, 0, RunAsDecision::Refused},
        {"root daemon, database down", other, 0, UserLookup::Failed, 0, RunAsDecision::TryLater},
        {"service daemon, its own file", service, service, UserLookup::Found, service, RunAsDecision::Daemon},
        {"service daemon, another user's file", other, service, UserLookup::Found, other, RunAsDecision::Daemon},
        {"service daemon, database down", other, service, UserLookup::Failed, 0, RunAsDecision::Daemon},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.expected, RunAsRule(c.owner, c.daemon, queueOwner, c.lookup, c.found));
    }
}

TEST(RunAs, LookupTellsNoSuchUserFromFound) {
    RunAsUser who;
    EXPECT_EQ(UserLookup::NoSuchUser, FindUser(static_cast<uid_t>(4000000000u), who));
    ASSERT_EQ(UserLookup::Found, FindUser(0, who));
    EXPECT_EQ(who.name, "root");
    EXPECT_FALSE(who.shell.empty());
}

// A umask of 002 makes task files 0664: harmless only when the file's group is its owner's
// private group with no other member. Real accounts: a clean private group, one with a listed
// member, one that another user has as primary group, root's group, and a shared group.
TEST(QueueTrust, GroupWritableFilesOfAPrivateGroupOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make accounts";
    testutil::TestUser clean, listed, shared;
    testutil::TestUser member({"", "", {listed.name()}});
    testutil::TestUser secondPrimary({"", shared.name(), {}});
    testutil::TestGroup common;
    EXPECT_TRUE(IsPrivateGroupOf(clean.gid(), clean.uid()));
    EXPECT_FALSE(IsPrivateGroupOf(listed.gid(), listed.uid())) << "a listed member may write";
    EXPECT_FALSE(IsPrivateGroupOf(shared.gid(), shared.uid())) << "another user has it as primary group";
    EXPECT_FALSE(IsPrivateGroupOf(0, 0)) << "root's group";
    EXPECT_FALSE(IsPrivateGroupOf(common.gid(), clean.uid())) << "not its primary group";
    EXPECT_FALSE(IsPrivateGroupOf(clean.gid(), static_cast<uid_t>(4000000000u))) << "no such user";

    struct Case {
        const char* label;
        uid_t owner;
        gid_t group;
        mode_t mode;
        FileTrust expected;
    };
    const Case kCases[] = {
        {"umask 002, clean private group", clean.uid(), clean.gid(), 0664, FileTrust::Trusted},
        {"0620, clean private group", clean.uid(), clean.gid(), 0620, FileTrust::Trusted},
        {"umask 002, others may write", clean.uid(), clean.gid(), 0666, FileTrust::OthersMayWrite},
        {"umask 002, group with a listed member", listed.uid(), listed.gid(), 0664, FileTrust::GroupMayWrite},
        {"umask 002, group another user has", shared.uid(), shared.gid(), 0664, FileTrust::GroupMayWrite},
        {"umask 002, a shared group", clean.uid(), common.gid(), 0664, FileTrust::GroupMayWrite},
        {"root's file, root's group", 0, 0, 0664, FileTrust::GroupMayWrite},
        {"root's file, the clean user's group", 0, clean.gid(), 0664, FileTrust::GroupMayWrite},
    };
    struct stat queue = {};
    queue.st_uid = 0;
    queue.st_gid = 0;
    queue.st_mode = S_IFDIR | 0755;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        struct stat file = {};
        file.st_uid = c.owner;
        file.st_gid = c.group;
        file.st_mode = S_IFREG | c.mode;
        file.st_nlink = 1;
        EXPECT_EQ(c.expected, TrustOfTaskFile(file, queue, 0, true));
    }
}

}  // namespace
