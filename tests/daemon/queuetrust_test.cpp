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

}  // namespace
