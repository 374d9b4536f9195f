// owners_test.cpp - producers under accounts of their own, with a root daemon: a shell task whose
// file belongs to another user runs as that user (groups, HOME, LOGNAME) with nothing of the
// daemon's process, the outcome journal says so; the queue directory's owner's tasks run with
// the daemon's rights; a umask-002 file of a private group runs; a plug-in task file of that
// user stays in the queue directory; a file whose owner is no user is never run; a member who
// swaps .scheduled in a group-writable queue directory never gets a task run as root.
#include "reliability.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <set>
#include <sstream>

#include "testuser.h"

namespace reliability {
namespace {

// Runs the task file with the wrapper's rights; the task's output is the daemon's.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    ". \"$last\"\n";

const char kWhoAmIText[] = "echo \"ran uid=$(id -u) gid=$(id -g) groups=$(id -G) home=$HOME logname=$LOGNAME\"";

class Owners : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
        chmod(dir.path().c_str(), 0755);   // the task's user reaches the wrapper and its file
        mkdir(q().c_str(), 0755);
        for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir(q(sub).c_str(), 0755);
        mkdir(journals().c_str(), 0755);
        // A task of another user has no output of the daemon's: each task reports into a file here.
        mkdir(reports().c_str(), 0755);
        chmod(reports().c_str(), 01777);
        WriteConfig("QUEUE_Q=\"q 2 2\"\nJOURNAL_DIR=\"" + journals() + "\"\n");
    }
    std::string q(const std::string& sub = "") const { return dir / "q" + (sub.empty() ? "" : "/" + sub); }
    std::string journals() const { return dir / "journals"; }
    std::string reports() const { return dir / "reports"; }
    // A task that says who ran it, into the report `tag`.
    std::string WhoAmI(const std::string& tag) const {
        return std::string(kWhoAmIText) + " > " + reports() + "/" + tag + "\n";
    }
    bool ReportHas(const std::string& tag, const std::string& text) const {
        return ReadFile(reports() + "/" + tag).find(text) != std::string::npos;
    }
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
    Plant(q(), "0001.20240101120000.mine.sh", WhoAmI("mine"), user.uid(), user.gid());
    Drop(stage(), q(), "0001.20240101120001.roots.sh", WhoAmI("roots"));
    const std::string asUser = "ran uid=" + std::to_string(user.uid()) + " gid=" + std::to_string(user.gid()) +
                               " groups=" + std::to_string(user.gid()) + " home=" + getpwuid(user.uid())->pw_dir +
                               " logname=" + user.name();
    EXPECT_TRUE(WaitFor([&] { return ReportHas("mine", asUser) && ReportHas("roots", "ran uid=0 gid=0"); }, 30000))
        << ReadFile(reports() + "/mine") << ReadFile(err()) << ReadFile(syslogFile());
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
    Plant(q(".scheduled"), "0001.20240101120000_0.pending.sh", WhoAmI("pending"), user.uid(), user.gid());
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return ReportHas("pending", "ran uid=" + std::to_string(user.uid()) + " "); }, 30000))
        << ReadFile(out()) << ReadFile(err()) << ReadFile(syslogFile());
    ASSERT_TRUE(WaitFor([&] { return Journal().find("pending.sh result=0 exit=0 user=" + user.name()) != std::string::npos; },
                        30000))
        << Journal();
    EXPECT_FALSE(Exists(q(".scheduled/0001.20240101120000_0.pending.sh")));
    EXPECT_EQ(Stop(), 0);
}

// A plug-in task runs inside the daemon, with its rights: a plug-in task file of that user stays
// in the queue directory, told once.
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
    Plant(q(), "0001.20240101120000.root.sh", WhoAmI("root"), nobodysUid, nobodysUid);
    Plant(q(".scheduled"), "0001.20240101120000_0.scheduled.sh", WhoAmI("scheduled"), nobodysUid, nobodysUid);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return Exists(q(".failed/0001.20240101120000_0.scheduled.sh")); }, 30000))
        << ReadFile(syslogFile());
    EXPECT_TRUE(OperatorLogHas("0001.20240101120000_0.scheduled.sh belongs to user " + std::to_string(nobodysUid) +
                               ", who is not a user (any more); it is failed for good unrun"))
        << ReadFile(syslogFile());
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("root.sh belongs to user " + std::to_string(nobodysUid)); }, 30000));
    EXPECT_TRUE(Exists(q("0001.20240101120000.root.sh")));
    EXPECT_TRUE(ListDir(reports()).empty());
    EXPECT_EQ(Stop(), 0);
}

// Before: a shell task of the queue directory's owner ran as that user, unlike the daemon's
// earlier releases. Now it runs with the daemon's rights, as every file of that owner did.
TEST_F(Owners, TheQueueOwnersShellTaskRunsWithTheDaemonsRights) {
    testutil::TestUser owner;
    ASSERT_EQ(chown(q().c_str(), owner.uid(), owner.gid()), 0);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    Plant(q(), "0001.20240101120000.owners.sh", WhoAmI("owners"), owner.uid(), owner.gid());
    EXPECT_TRUE(WaitFor([&] { return ReportHas("owners", "ran uid=0 gid=0"); }, 30000))
        << ReadFile(reports() + "/owners") << ReadFile(syslogFile());
    ASSERT_TRUE(WaitFor([&] { return Journal().find("owners.sh result=0 exit=0") != std::string::npos; }, 30000))
        << Journal();
    EXPECT_EQ(Journal().find("owners.sh result=0 exit=0 user="), std::string::npos) << Journal();
    EXPECT_EQ(Stop(), 0);
}

// Before: a producer with Debian's default umask 002 makes 0664 files, and every one of them
// stayed in the queue directory. Now a file whose group is its owner's private group (no other
// member) runs as its owner; one whose group has another member stays, told once.
TEST_F(Owners, AUmask002FileRunsOnlyWhenItsGroupIsPrivate) {
    testutil::TestUser producer, sharing;
    testutil::TestUser member({"", "", {sharing.name()}});
    const std::string drop = dir / "drop";
    ASSERT_EQ(mkdir(drop.c_str(), 0755), 0);
    ASSERT_EQ(chmod(drop.c_str(), 01777), 0);
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    struct Case {
        const testutil::TestUser& user;
        const char* name;
        bool runs;
    };
    const Case kCases[] = {
        {producer, "0001.20240101120000.private.sh", true},
        {sharing, "0001.20240101120000.shared.sh", false},
    };
    for (const Case& c : kCases) {
        const std::string made = drop + "/" + c.name;
        ASSERT_EQ(testutil::RunQuietly(c.user.Run({"/bin/sh", "-c", "umask 002 && printf '%s' \"$1\" > \"$2\"", "sh",
                                                   WhoAmI(c.name), made})),
                  0);
        struct stat st;
        ASSERT_EQ(stat(made.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0664u);
        ASSERT_EQ(st.st_gid, c.user.gid());
        ASSERT_EQ(rename(made.c_str(), q(c.name).c_str()), 0);
    }
    EXPECT_TRUE(WaitFor([&] { return ReportHas(kCases[0].name, "ran uid=" + std::to_string(producer.uid()) + " "); },
                        30000))
        << ReadFile(syslogFile());
    const std::string told = "Task file " + q(kCases[1].name) +
                             " may be written by the members of its group (mode 0664), which is not its owner's "
                             "private group; it stays in the queue directory";
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas(told); }, 30000)) << ReadFile(syslogFile());
    EXPECT_TRUE(Exists(q(kCases[1].name)));
    EXPECT_FALSE(Exists(reports() + "/" + kCases[1].name));
    EXPECT_EQ(Stop(), 0);
}

// What a task tells of its process, each fact into a file of `where`; "done" comes last. Its
// descriptors are listed by a child that redirects its own output, since the shell keeps copies
// of the descriptors it redirects for a command while that command runs.
std::string ProcessFacts(const std::string& where) {
    return "id -G > '" + where + "/groups'\n"
           "cut -d' ' -f6,7 /proc/$$/stat > '" + where + "/stat'\n"
           "tty > '" + where + "/tty'\n"
           "/bin/sh -c 'find /proc/$PPID/fd -mindepth 1 -printf \"%f %l\\n\" > \"$1\"' sh '" + where + "/fds'\n"
           "env > '" + where + "/env'\n"
           "pwd > '" + where + "/pwd'\n"
           "umask > '" + where + "/umask'\n"
           ": > '" + where + "/done'\n";
}

std::set<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::set<std::string> words;
    for (std::string w; in >> w;) words.insert(w);
    return words;
}

// Before: a task run as another user kept the daemon's session, terminal, descriptors, output,
// environment (all of root's variables), working directory and umask. Now it gets what cron
// and at give a user: its own groups only, a session of its own without a terminal, /dev/null
// for its standard descriptors, no descriptor of the daemon's, a clean environment, its home
// (or / when it cannot enter it) and umask 077.
TEST_F(Owners, AnotherUsersTaskGetsNothingOfTheDaemonsProcess) {
    testutil::TestGroup extra;
    const std::string userHome = dir / "userhome";
    testutil::TestUser user({userHome, "", {extra.name()}});
    testutil::TestUser homeless;   // its home does not exist
    ASSERT_EQ(mkdir(userHome.c_str(), 0700), 0);
    ASSERT_EQ(chown(userHome.c_str(), user.uid(), user.gid()), 0);
    const std::string homelessFacts = reports() + "/homeless";
    ASSERT_EQ(mkdir(homelessFacts.c_str(), 0700), 0);
    ASSERT_EQ(chown(homelessFacts.c_str(), homeless.uid(), homeless.gid()), 0);
    // A descriptor the daemon inherits and never closes: no task of another user may see it.
    const int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    Start({"KORVEND_TASK_OUTPUT=" + (dir / "output"), "KORVEND_TASK_OUTPUT_DAYS=3", "ROOTS_OWN=secret"});
    close(inherited);
    ASSERT_TRUE(Started()) << ReadFile(err());
    const std::string name = "0001.20240101120000.facts.sh";
    Plant(q(), name, ProcessFacts(userHome), user.uid(), user.gid());
    Plant(q(), "0001.20240101120001.homeless.sh", ProcessFacts(homelessFacts), homeless.uid(), homeless.gid());
    ASSERT_TRUE(WaitFor([&] { return Exists(userHome + "/done") && Exists(homelessFacts + "/done"); }, 30000))
        << ReadFile(syslogFile()) << Journal();
    auto fact = [&](const std::string& file) { return ReadFile(userHome + "/" + file); };

    EXPECT_EQ(Words(fact("groups")), (std::set<std::string>{std::to_string(user.gid()), std::to_string(extra.gid())}))
        << "only the user's own groups";
    std::istringstream stat(fact("stat"));
    pid_t sid = 0;
    int ttyNr = -1;
    stat >> sid >> ttyNr;
    EXPECT_GT(sid, 0);
    EXPECT_NE(sid, getsid(daemon.pid())) << "a session of its own";
    EXPECT_EQ(ttyNr, 0) << "no controlling terminal";
    EXPECT_EQ(fact("tty"), "not a tty\n");
    std::istringstream fds(fact("fds"));
    for (std::string line; std::getline(fds, line);) {
        const int fd = std::stoi(line);
        const std::string target = line.substr(line.find(' ') + 1);
        if (fd <= 2) {
            EXPECT_EQ(target, "/dev/null") << line;
        } else {
            // Only what the wrapper itself opens: its script and the task file it reads.
            EXPECT_TRUE(target == home() + "/runshellcmd.sh" || target.find(".facts.sh") != std::string::npos) << line;
        }
    }
    std::set<std::string> names;
    std::istringstream env(fact("env"));
    for (std::string line; std::getline(env, line);) names.insert(line.substr(0, line.find('=')));
    names.erase("PWD");   // the shell's own
    EXPECT_EQ(names, (std::set<std::string>{"HOME", "LOGNAME", "USER", "SHELL", "PATH", "KORVEND_HOME",
                                            "KORVEND_TASK_OUTPUT", "KORVEND_TASK_OUTPUT_DAYS"}))
        << fact("env");
    EXPECT_NE(fact("env").find("PATH=/usr/local/bin:/usr/bin:/bin\n"), std::string::npos) << fact("env");
    EXPECT_NE(fact("env").find("SHELL=/usr/sbin/nologin\n"), std::string::npos) << fact("env");
    EXPECT_NE(fact("env").find("HOME=" + userHome + "\n"), std::string::npos) << fact("env");
    EXPECT_EQ(fact("pwd"), userHome + "\n");
    EXPECT_EQ(fact("umask"), "0077\n");
    EXPECT_EQ(ReadFile(homelessFacts + "/pwd"), "/\n") << "a home it cannot enter gives /";
    EXPECT_EQ(Stop(), 0);
}

// Before: while the user database could not answer (a failing name service), a shell task file of
// another user stayed in the queue directory as a stranger's, and one already taken was failed
// for good as if its owner were no user. Now it is taken, not run, and waits for a later
// attempt: in .retry, a positive result, the journal and one operator-log line say why.
TEST_F(Owners, AUserDatabaseThatCannotAnswerLeavesTheTaskForLater) {
    testutil::TestUser user;
    Start({"LD_PRELOAD=" SYSLOG_SPY_LIB " " GETPWUID_FAILS_LIB, "KVT_PASSWD_FAILS_UID=" + std::to_string(user.uid())});
    ASSERT_TRUE(Started()) << ReadFile(err());
    Plant(q(), "0001.20240101120000.lookup.sh", WhoAmI("lookup"), user.uid(), user.gid());
    ASSERT_TRUE(WaitFor([&] { return !ListDir(q(".retry")).empty(); }, 30000))
        << ReadFile(syslogFile()) << Journal();
    EXPECT_NE(ListDir(q(".retry"))[0].find("_1.lookup.sh"), std::string::npos) << ListDir(q(".retry"))[0];
    EXPECT_TRUE(ListDir(q(".failed")).empty());
    EXPECT_FALSE(Exists(reports() + "/lookup")) << "not run";
    ASSERT_TRUE(WaitFor([&] { return Journal().find("lookup.sh result=300 error=user-lookup") != std::string::npos; },
                        30000))
        << Journal();
    EXPECT_TRUE(OperatorLogHas("belongs to user " + std::to_string(user.uid()) +
                               ", whose user entry cannot be read now (Input/output error); it is tried again in 300 "
                               "seconds"))
        << ReadFile(syslogFile());
    EXPECT_EQ(Stop(), 0);
}

// A member of the queue directory's group swaps .scheduled for a directory of their own; in it,
// files under the names of their tasks in .scheduled that say "decoy".
class SwappingMember {
public:
    SwappingMember(const testutil::TestUser& member, const std::string& scheduled, const std::string& mine,
                   int seconds)
        : m_pid(fork()) {
        if (m_pid != 0) return;
        // Only system calls between fork and _exit; the paths were made before.
        if (setgroups(0, nullptr) != 0 || setgid(member.gid()) != 0 || setuid(member.uid()) != 0) _exit(2);
        const time_t end = time(nullptr) + seconds;
        while (time(nullptr) < end)
            syscall(SYS_renameat2, AT_FDCWD, scheduled.c_str(), AT_FDCWD, mine.c_str(), RENAME_EXCHANGE);
        _exit(0);
    }
    ~SwappingMember() { Stop(); }
    // Ends the loop; true when it ran as the member until then.
    bool Stop() {
        if (m_pid <= 0) return false;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

private:
    pid_t m_pid;
};

// Before: in a queue directory its group may write without the sticky bit, a member swapping
// .scheduled for a directory of their own in a loop made some of their own shell tasks run as
// root (the run-as decision looked the path up again, and a failed look-up meant the daemon's
// rights), and the wrapper, given that path, could read the member's decoy. Now the task's
// rights come from the file opened in the .scheduled the daemon holds, the wrapper reaches that
// very file through the held directory, and start-up names the layout. Every task runs as the
// member, reads its own file, or waits in the queue; none is lost and the daemon lives.
TEST_F(Owners, SwappingScheduledNeverRunsAMembersTaskAsRoot) {
    testutil::TestUser member;
    const std::string ids = dir / "ids", output = dir / "output", mine = q("mine");
    for (const std::string& made : {ids, output, mine}) {
        ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
        ASSERT_EQ(chown(made.c_str(), member.uid(), member.gid()), 0);
    }
    ASSERT_EQ(chown(q().c_str(), 0, member.gid()), 0);
    ASSERT_EQ(chmod(q().c_str(), 0770), 0);
    // The package's wrapper: its output file is named after the file it is given.
    WriteWrapper(ReadFile(std::string(DIST_DIR) + "/runshellcmd.sh"));
    struct stat real;
    ASSERT_EQ(stat(q(".scheduled").c_str(), &real), 0);

    constexpr int kTasks = 24;
    std::vector<std::string> tags;
    for (int i = 0; i < kTasks; ++i) {
        char tag[8];
        snprintf(tag, sizeof tag, "t%02d", i);
        tags.push_back(tag);
        for (const char* retry : {"", "_0"}) {
            const std::string decoy = mine + "/0001.20240101120000" + retry + "." + tag + ".sh";
            WriteFile(decoy, "echo decoy $(id -u) > " + ids + "/" + tag + "\n", 0644);
            ASSERT_EQ(chown(decoy.c_str(), member.uid(), member.gid()), 0);
        }
    }
    auto reported = [&] {
        size_t count = 0;
        for (const std::string& tag : tags) count += Exists(ids + "/" + tag);
        return count == tags.size();
    };
    Start({"KORVEND_TASK_OUTPUT=" + output});
    ASSERT_TRUE(Started()) << ReadFile(err());
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("Queue directory " + q()); }, 10000)) << ReadFile(syslogFile());
    EXPECT_TRUE(OperatorLogHas("may be written by its group or other users without the sticky bit (mode 0770): they "
                               "can swap the queue's subdirectories; mode 3770 is the model"))
        << ReadFile(syslogFile());
    {
        const std::string scheduled = q(".scheduled");
        SwappingMember swapper(member, scheduled, mine, 20);
        for (const std::string& tag : tags)
            Plant(q(), "0001.20240101120000." + tag + ".sh",
                  "id -u > " + ids + "/" + tag + ".part && mv " + ids + "/" + tag + ".part " + ids + "/" + tag + "\n",
                  member.uid(), member.gid());
        WaitFor(reported, 20000);
        EXPECT_TRUE(swapper.Stop());
    }
    // The loop may have ended with the member's directory in place: the real one back.
    struct stat now;
    if (stat(q(".scheduled").c_str(), &now) == 0 && now.st_ino != real.st_ino) {
        ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, q(".scheduled").c_str(), AT_FDCWD, mine.c_str(), RENAME_EXCHANGE), 0);
    }
    ASSERT_TRUE(daemon.Running()) << ReadFile(err());

    // Left alone, the queue runs what is left.
    auto waiting = [&](const std::string& tag) {
        for (const char* where : {"", ".scheduled", ".retry", ".failed"})
            for (const std::string& name : ListDir(q(where)))
                if (name.find("." + tag + ".sh") != std::string::npos) return true;
        return false;
    };
    WaitFor(reported, 20000);
    const std::string memberId = std::to_string(member.uid()) + "\n";
    int ran = 0, left = 0;
    for (const std::string& tag : tags) {
        SCOPED_TRACE(tag);
        if (Exists(ids + "/" + tag)) {
            ++ran;
            EXPECT_EQ(ReadFile(ids + "/" + tag), memberId);
            bool kept = false;
            for (const std::string& name : ListDir(output)) kept |= name.find("." + tag + ".sh.out") != std::string::npos;
            EXPECT_TRUE(kept) << "no output file";
        } else {
            EXPECT_TRUE(waiting(tag)) << "lost";
            ++left;
        }
    }
    EXPECT_EQ(ran + left, kTasks);
    EXPECT_GT(ran, 0);
    ASSERT_TRUE(WaitFor([&] { return Journal().find("result=") != std::string::npos; }, 10000));
    std::istringstream journal(Journal());
    for (std::string line; std::getline(journal, line);) {
        if (line.find(" result=") != std::string::npos) {
            EXPECT_NE(line.find(" user=" + member.name()), std::string::npos) << line;
        }
    }
    EXPECT_EQ(Stop(), 0);
}

}  // namespace
}  // namespace reliability
