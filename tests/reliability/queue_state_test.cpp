// queue_state_test.cpp - the daemon's own state in a queue that a producers' group may write:
// its subdirectories, its attempt record and its temporary files, and the task files it runs.
//
// A real second user (made for the test, removed after it) is a member of the queue directory's
// group, as producer accounts are; the queue directory is writable by that group and not sticky,
// the worst a site may set. What that user does to the daemon's state never makes a file of theirs
// run, never deletes or fails another task, and never blocks the daemon; the operator is told
// once. Needs root (the tests make accounts and run as root in CI); skipped otherwise.
#include "reliability.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "testuser.h"

namespace reliability {
namespace {

// Logs each run as "run <path>", then ends as a first line "exit N" says. A task of a queue whose
// members may swap its subdirectories is handed over through the held .scheduled: the path logged
// is where that directory really is.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "echo \"run $(readlink -f \"$last\")\" >> \"$KORVEND_HOME/runs.log\"\n"
    "line=$(head -n 1 \"$last\")\n"
    "case $line in exit*) eval \"$line\" ;; esac\n"
    "exit 0\n";

class QueueState : public DaemonWorld {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
        user = std::make_unique<testutil::TestUser>();
        chmod(dir.path().c_str(), 0755);   // the user reaches the queue and the staged files
        MakeQueue("good", false);
    }
    void TearDown() override {
        if (geteuid() == 0) DaemonWorld::TearDown();
        user.reset();
    }
    std::string q(const std::string& queue, const std::string& sub = "") const {
        return dir / queue + (sub.empty() ? "" : "/" + sub);
    }
    // A queue directory; shared: root's, writable by the user's group, not sticky.
    void MakeQueue(const std::string& queue, bool shared = true) const {
        mkdir(q(queue).c_str(), 0755);
        for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir(q(queue, sub).c_str(), 0755);
        if (!shared) return;
        ASSERT_EQ(chown(q(queue).c_str(), 0, user->gid()), 0);
        ASSERT_EQ(chmod(q(queue).c_str(), 0775), 0);
    }
    // Runs a shell line as the second user; true when it exits 0.
    bool AsUser(const std::string& line) const { return testutil::RunQuietly(user->Run({"/bin/sh", "-c", line})) == 0; }
    bool RunLogHas(const std::string& text) const { return ReadFile(runLog()).find(text) != std::string::npos; }
    void Serve(const std::string& queues) {
        WriteConfig(queues + "QUEUE_GOOD=\"good 1 1\"\n");
        Start();
        ASSERT_TRUE(Started(30000)) << ReadFile(err()) << ReadFile(out());
    }
    // A task of the control queue runs: the scans went on. Twice after a condition was told, it
    // shows that later scans did not tell it again.
    void ExpectAScanServes() {
        const std::string name = "0001.20240101120000.control" + std::to_string(++m_controls) + ".sh";
        Drop(stage(), q("good"), name, "exit 0\n");
        EXPECT_TRUE(WaitFor([&] { return RunLogHas("control" + std::to_string(m_controls) + ".sh"); }))
            << "the control queue stopped serving";
    }
    ino_t InodeOf(const std::string& path) const {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    std::unique_ptr<testutil::TestUser> user;
    int m_controls = 0;
};

// ---------------------------------------------------------------------------------------------
// Item: a subdirectory replaced while the daemon runs (`mv .scheduled .old && mkdir .scheduled`).
// Before: a file dropped afterwards moved into the new .scheduled, whose owner could replace it
// before it ran, and a file planted there ran at the next start. Now the queue stops taking
// files (they stay in the root), told once; the control queue goes on.

TEST_F(QueueState, ReplacedScheduledStopsTheQueue) {
    struct Case {
        const char* queue;
        bool byUser;   // the member replaces it; otherwise root does
        const char* told;
    };
    const Case kCases[] = {
        {"byuser", true, "belongs to user"},
        {"byroot", false, "is no longer the directory korvend opened"},
    };
    std::string config;
    for (const Case& c : kCases) {
        MakeQueue(c.queue);
        config += std::string("QUEUE_") + c.queue + "=\"" + q(c.queue) + " 1 1\"\n";
    }
    Serve(config);
    ExpectAScanServes();
    const std::string planted = "0001.20240101120000_0.planted.sh";
    for (const Case& c : kCases) {
        const std::string swap = "cd '" + q(c.queue) + "' && mv .scheduled .old && mkdir .scheduled && chmod 755 .scheduled";
        if (c.byUser) {
            ASSERT_TRUE(AsUser(swap + " && echo 'exit 0' > .scheduled/" + planted));
        } else {
            ASSERT_EQ(testutil::RunQuietly({"/bin/sh", "-c", swap}), 0);
        }
        Drop(stage(), q(c.queue), std::string("0002.20240101120000.") + c.queue + ".sh", "exit 0\n");
    }
    for (const Case& c : kCases) {
        const std::string told = "Queue subdirectory " + q(c.queue, ".scheduled") + " " + c.told;
        EXPECT_TRUE(WaitFor([&] { return OperatorLogHas(told); })) << ReadFile(syslogFile());
    }
    ExpectAScanServes();
    ExpectAScanServes();
    EXPECT_EQ(Stop(), 0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.queue);
        const std::string name = std::string("0002.20240101120000.") + c.queue + ".sh";
        EXPECT_EQ(ReadFile(q(c.queue, name)), "exit 0\n") << "the file stays in the root";
        EXPECT_FALSE(RunLogHas(std::string(".") + c.queue + ".sh"));
        EXPECT_EQ(OperatorLogCount("Queue subdirectory " + q(c.queue, ".scheduled") + " "), 1) << "told once";
    }
    EXPECT_FALSE(RunLogHas("planted"));

    // At the next start the member's .scheduled is not trusted: nothing planted in it runs.
    Serve("QUEUE_BYUSER=\"" + q("byuser") + " 1 1\"\n");
    ExpectAScanServes();
    EXPECT_TRUE(WaitFor([&] { return OperatorLogCount("Queue subdirectory " + q("byuser", ".scheduled") + " belongs to user") >= 2; }));
    EXPECT_EQ(Stop(), 0);
    EXPECT_FALSE(RunLogHas("planted"));
    EXPECT_EQ(ReadFile(q("byuser", ".scheduled/" + planted)), "exit 0\n");
}

// Subdirectories that are not the daemon's at start: foreign, or writable by others. Nothing is
// loaded from them, nothing moves through them, told once.
TEST_F(QueueState, SubdirectoriesNotTheDaemonsAtStart) {
    struct Case {
        const char* queue;
        const char* sub;
        bool userOwns;
        mode_t mode;
        const char* told;
    };
    const Case kCases[] = {
        {"usersched", ".scheduled", true, 0755, "belongs to user"},
        {"userretry", ".retry", true, 0755, "belongs to user"},
        {"opensched", ".scheduled", false, 0777, "may be written by its group or other users (mode 0777)"},
        {"groupretry", ".retry", false, 0775, "may be written by its group or other users (mode 0775)"},
    };
    std::string config;
    for (const Case& c : kCases) {
        MakeQueue(c.queue);
        const std::string sub = q(c.queue, c.sub);
        // A planted file, due long ago under either name form.
        WriteFile(sub + "/0001.20200101120000_0.planted.sh", "exit 0\n");
        if (c.userOwns) {
            ASSERT_EQ(chown(sub.c_str(), user->uid(), user->gid()), 0);
            ASSERT_EQ(chown((sub + "/0001.20200101120000_0.planted.sh").c_str(), user->uid(), user->gid()), 0);
        }
        ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
        config += std::string("QUEUE_") + c.queue + "=\"" + q(c.queue) + " 1 1\"\n";
    }
    Serve(config);
    for (const Case& c : kCases) {
        const std::string told = "Queue subdirectory " + q(c.queue, c.sub) + " " + c.told;
        EXPECT_TRUE(WaitFor([&] { return OperatorLogHas(told); })) << ReadFile(syslogFile());
    }
    ExpectAScanServes();
    ExpectAScanServes();
    EXPECT_EQ(Stop(), 0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.queue);
        EXPECT_EQ(OperatorLogCount("Queue subdirectory " + q(c.queue, c.sub) + " "), 1) << "told once";
        EXPECT_EQ(ReadFile(q(c.queue, std::string(c.sub) + "/0001.20200101120000_0.planted.sh")), "exit 0\n");
    }
    EXPECT_FALSE(RunLogHas("planted"));
}

// Files in the daemon's own .scheduled and .retry that fail the trust check at start: another
// user's plug-in task, writable by the group or others, with a second link. Not run, left where they are, one
// line each; a trusted file beside them runs.
TEST_F(QueueState, FilesLoadedAtStartAreChecked) {
    struct Case {
        const char* sub;
        const char* name;
        mode_t mode;
        bool userOwns;
        bool linked;
        const char* told;   // null: runs
    };
    const Case kCases[] = {
        {".scheduled", "0001.20240101120000_0.fine.sh", 0644, false, false, nullptr},
        // A plug-in task: a shell task of another user runs as that user (owners_test).
        {".scheduled", "0001.20240101120000_0.users.so", 0644, true, false, "belongs to user"},
        {".scheduled", "0001.20240101120000_0.groupw.sh", 0664, false, false,
         "may be written by the members of its group (mode 0664)"},
        {".scheduled", "0001.20240101120000_0.linked.sh", 0644, false, true, "has 2 links, so it may be changed under another name"},
        {".retry", "0001.20200101120000_1.openretry.sh", 0666, false, false, "may be written by other users (mode 0666)"},
        {".retry", "0001.20200101120000_1.fineretry.sh", 0644, false, false, nullptr},
    };
    MakeQueue("q");
    for (const Case& c : kCases) {
        const std::string path = q("q", std::string(c.sub) + "/" + c.name);
        WriteFile(path, "exit 0\n", c.mode);
        if (c.userOwns) {
            ASSERT_EQ(chown(path.c_str(), user->uid(), user->gid()), 0);
        }
        if (c.linked) {
            ASSERT_EQ(link(path.c_str(), (dir / "second-link").c_str()), 0);
        }
    }
    Serve("QUEUE_Q=\"" + q("q") + " 1 1\"\n");
    EXPECT_TRUE(WaitFor([&] { return RunLogHas("fine.sh") && RunLogHas("fineretry.sh"); })) << ReadFile(runLog());
    ExpectAScanServes();
    EXPECT_EQ(Stop(), 0);
    for (const Case& c : kCases) {
        if (!c.told) continue;
        SCOPED_TRACE(c.name);
        const std::string path = q("q", std::string(c.sub) + "/" + c.name);
        EXPECT_EQ(ReadFile(path), "exit 0\n") << "it stays where it is";
        EXPECT_FALSE(RunLogHas(c.name));
        EXPECT_EQ(OperatorLogCount("Task file " + path + " "), 1) << ReadFile(syslogFile());
        EXPECT_TRUE(OperatorLogHas("Task file " + path + " " + c.told)) << ReadFile(syslogFile());
        EXPECT_TRUE(OperatorLogHas("; it is not run and stays where it is"));
    }
}

// ---------------------------------------------------------------------------------------------
// Item: a forged attempt record. Before: the member's file renamed over Q/.attempts deleted one
// task unrun ("has left .scheduled at last") and failed another for good. Now the record lives in
// the daemon's own directory, which the member cannot write: their file at the old name is
// ignored with a line, and a record there that others may write is moved aside unread, told
// once. Both tasks run.

// Record fields, each ended by a NUL byte.
std::string Fields(const std::vector<std::string>& fields) {
    std::string text;
    for (const auto& f : fields) text += f + '\0';
    return text;
}

TEST_F(QueueState, ForgedAttemptRecordIsNotBelieved) {
    struct Case {
        const char* queue;
        bool byUser;   // the member's own file at the old name; otherwise root's in .korvend, writable by others
    };
    const Case kCases[] = {{"forged", true}, {"openrecord", false}};
    std::string config;
    for (const Case& c : kCases) {
        MakeQueue(c.queue);
        const std::string deleted = "0001.20240101120000_0.victim1.sh", failed = "0001.20240101120000_0.victim2.sh";
        WriteFile(q(c.queue, ".scheduled/" + deleted), "exit 0\n");
        WriteFile(q(c.queue, ".scheduled/" + failed), "exit 0\n");
        const std::string record =
            Fields({"M", "1", std::to_string(InodeOf(q(c.queue, ".scheduled/" + deleted))), deleted, ""}) +
            Fields({"A", "3", std::to_string(InodeOf(q(c.queue, ".scheduled/" + failed))), failed});
        const std::string staged = dir / (std::string(c.queue) + ".record");
        WriteFile(staged, record, c.byUser ? 0644 : 0666);
        ASSERT_EQ(mkdir(q(c.queue, ".korvend").c_str(), 0755), 0);
        if (c.byUser) {
            EXPECT_FALSE(AsUser("cp '" + staged + "' '" + q(c.queue, ".korvend/attempts") + "'"))
                << "the member could write the daemon's own directory";
            ASSERT_TRUE(AsUser("cp '" + staged + "' '" + q(c.queue, ".forge") + "' && mv '" + q(c.queue, ".forge") +
                               "' '" + q(c.queue, ".attempts") + "'"));
        } else {
            ASSERT_EQ(rename(staged.c_str(), q(c.queue, ".korvend/attempts").c_str()), 0);
            ASSERT_EQ(chmod(q(c.queue, ".korvend/attempts").c_str(), 0666), 0);
        }
        config += std::string("QUEUE_") + c.queue + "=\"" + q(c.queue) + " 1 1\"\n";
    }
    Serve(config);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.queue);
        EXPECT_TRUE(WaitFor([&] {
            return RunLogHas(std::string(c.queue) + "/.scheduled/0001.20240101120000_0.victim1.sh") &&
                   RunLogHas(std::string(c.queue) + "/.scheduled/0001.20240101120000_0.victim2.sh");
        })) << ReadFile(runLog());
    }
    ExpectAScanServes();
    EXPECT_EQ(Stop(), 0);
    EXPECT_FALSE(OperatorLogHas("has left .scheduled at last"));
    EXPECT_FALSE(OperatorLogHas("failed for good"));
    // The member's file at the old name: not taken over, not read, left to the operator.
    EXPECT_TRUE(OperatorLogHas(q("forged", ".attempts") + " belongs to user " + std::to_string(user->uid()) +
                               "; it is ignored"))
        << ReadFile(syslogFile());
    EXPECT_TRUE(Exists(q("forged", ".attempts")));
    // Root's record that others may write, in the daemon's directory: moved aside unread.
    const std::string record = q("openrecord", ".korvend/attempts");
    EXPECT_EQ(OperatorLogCount("Attempt record " + record + " is not trusted"), 1);
    EXPECT_TRUE(OperatorLogHas("Attempt record " + record + " is not trusted: others may write it (mode 0666"))
        << ReadFile(syslogFile());
    EXPECT_TRUE(Exists(q("openrecord", ".korvend/attempts.untrusted"))) << "kept for the operator";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.queue);
        EXPECT_TRUE(ListDir(q(c.queue, ".scheduled")).empty());
        EXPECT_TRUE(ListDir(q(c.queue, ".failed")).empty());
        struct stat st;
        if (lstat(q(c.queue, ".korvend/attempts").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_uid, 0u) << "a fresh record of the daemon's own";
            EXPECT_EQ(st.st_mode & 077, 0u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Item: a FIFO or a link at the record's rewrite name (left by whoever could write the daemon's
// directory). Before: the start hung before "Korvend started" (the compaction opened the FIFO
// for writing), or wrote through the link. Now it is removed with one line, the start completes
// and the record is rewritten.

TEST_F(QueueState, PlantedFilesAtTheRecordsRewriteName) {
    struct Case {
        const char* queue;
        const char* plant;   // shell line, run in the daemon's directory of the queue
    };
    const std::string precious = dir / "precious";
    WriteFile(precious, "keep\n");
    const Case kCases[] = {
        {"fifo", "mkfifo attempts.new"},
        {"link", ""},
    };
    const std::string linkLine = "ln -s '" + precious + "' attempts.new";
    std::string config;
    for (const Case& c : kCases) {
        MakeQueue(c.queue);
        // A death that counts against a file: the record has a live entry, so the start rewrites it.
        const std::string name = "0001.20240101120000_0.crashed.sh";
        WriteFile(q(c.queue, ".scheduled/" + name), "exit 0\n");
        ASSERT_EQ(mkdir(q(c.queue, ".korvend").c_str(), 0755), 0);
        WriteFile(q(c.queue, ".korvend/attempts"),
                  Fields({"N", "1", std::to_string(InodeOf(q(c.queue, ".scheduled/" + name))), name}), 0600);
        const std::string plant = *c.plant ? c.plant : linkLine;
        ASSERT_EQ(testutil::RunQuietly({"/bin/sh", "-c", "cd '" + q(c.queue, ".korvend") + "' && " + plant}), 0);
        config += std::string("QUEUE_") + c.queue + "=\"" + q(c.queue) + " 1 1\"\n";
    }
    Serve(config);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.queue);
        EXPECT_TRUE(WaitFor([&] { return RunLogHas(std::string(c.queue) + "/.scheduled/0001.20240101120000_0.crashed.sh"); }));
        EXPECT_TRUE(OperatorLogHas(q(c.queue, ".korvend/attempts.new") + " is no regular file")) << ReadFile(syslogFile());
        struct stat st;
        EXPECT_TRUE(lstat(q(c.queue, ".korvend/attempts.new").c_str(), &st) != 0 || S_ISREG(st.st_mode));
    }
    ExpectAScanServes();
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(ReadFile(precious), "keep\n") << "nothing written through the link";
}

// ---------------------------------------------------------------------------------------------
// Item: the names an earlier release kept in the queue directory. Before: a FIFO at Q/.attempts
// blocked the fault handler (SIGTERM never finished), a FIFO at Q/.held hung root's korvctl, a
// member's directory at Q/.cancel swallowed root's cancels, a member's file at Q/.korvend.lock
// made the next start exit 2. Now whatever a member plants there hangs nothing and is ignored
// with one line each; the daemon's own files left there by an earlier release are taken over.

TEST_F(QueueState, TheOldNamesAreTakenOverOrIgnored) {
    MakeQueue("planted");
    MakeQueue("earlier");
    ASSERT_TRUE(AsUser("cd '" + q("planted") + "' && mkfifo .attempts .held .korvend.lock && mkdir .cancel && "
                       ": > .cancel/0001.20240101120000.mine.sh"));
    Drop(stage(), q("planted"), "0001.20240101120000.mine.sh", "exit 0\n");
    // What an earlier release left: its record, with a death against a file, and a hold.
    const std::string crashed = "0001.20240101120000_0.crashed.sh";
    WriteFile(q("earlier", ".scheduled/" + crashed), "exit 0\n");
    WriteFile(q("earlier", ".attempts"),
              Fields({"N", "1", std::to_string(InodeOf(q("earlier", ".scheduled/" + crashed))), crashed}), 0600);
    WriteFile(q("earlier", ".held"), "", 0644);
    Serve("QUEUE_PLANTED=\"" + q("planted") + " 1 1\"\nQUEUE_EARLIER=\"" + q("earlier") + " 1 1\"\n");
    EXPECT_TRUE(WaitFor([&] { return RunLogHas("planted/.scheduled/0001.20240101120000_0.mine.sh"); }))
        << "the member's directory at the old .cancel cancelled a task";
    for (const char* name : {".attempts", ".held", ".cancel", ".korvend.lock"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OperatorLogCount(q("planted", name) + " "), 1) << ReadFile(syslogFile());
        EXPECT_TRUE(OperatorLogHas(q("planted", name) + " ") &&
                    (OperatorLogHas(q("planted", name) + " is no regular file; it is ignored") ||
                     OperatorLogHas(q("planted", name) + " belongs to user") ||
                     OperatorLogHas(q("planted", name) + " is no longer korvend's lock file")))
            << ReadFile(syslogFile());
    }
    EXPECT_TRUE(OperatorLogHas("Queue " + q("earlier") + " is held")) << ReadFile(syslogFile());
    EXPECT_TRUE(Exists(q("earlier", ".korvend/held")));
    EXPECT_FALSE(Exists(q("earlier", ".held")));
    EXPECT_FALSE(Exists(q("earlier", ".attempts")));
    ExpectAScanServes();
    // A stop completes: nothing waits on the FIFOs.
    EXPECT_EQ(Stop(SIGTERM, 20000), 0);
    EXPECT_FALSE(RunLogHas(crashed)) << "the held queue ran a task";
    EXPECT_NE(ReadFile(q("earlier", ".korvend/attempts")).find(crashed), std::string::npos) << "the record was taken over";
}

// ---------------------------------------------------------------------------------------------
// Item: the one-daemon lock. Before: a member removed Q/.korvend.lock (or replaced it) and a
// second daemon served the same queue: tasks ran twice. Now the lock file is in the daemon's own
// directory, which the member cannot write; moving that directory away as a whole (possible in a
// queue directory without the sticky bit) stops the queue in the first daemon, told once, and a
// second daemon still finds the queue served (the queue directory's own flock).

TEST_F(QueueState, NoMemberLetsASecondDaemonServeTheQueue) {
    MakeQueue("shared");
    Serve("QUEUE_SHARED=\"" + q("shared") + " 1 1\"\n");
    const std::string lock = q("shared", ".korvend/lock");
    ASSERT_TRUE(Exists(lock));
    EXPECT_FALSE(AsUser("rm -f '" + lock + "'"));
    EXPECT_FALSE(AsUser("echo mine > '" + lock + ".x' && mv -f '" + lock + ".x' '" + lock + "'"));
    EXPECT_TRUE(Exists(lock));
    auto second = [&](const std::string& name) {
        Process other;
        other.Start({KORVEND_BIN, "-c", config()},
                    testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + home(), "TZ=UTC"}), dir / (name + ".out"),
                    dir / (name + ".err"), dir.path());
        const int status = other.Wait(30000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << ReadFile(dir / (name + ".err"));
        return ReadFile(dir / (name + ".err"));
    };
    const std::string served = "Queue directory " + q("shared") + " is served by another korvend (process " +
                               std::to_string(daemon.pid()) + ")";
    EXPECT_NE(second("second").find(served), std::string::npos);
    // The member moves the daemon's directory away as a whole.
    ASSERT_TRUE(AsUser("mv '" + q("shared", ".korvend") + "' '" + q("shared", ".gone") + "'"));
    EXPECT_TRUE(WaitFor([&] {
        return OperatorLogHas("korvend's own directory " + q("shared", ".korvend") +
                              " is no longer the directory korvend opened; the queue is not served");
    })) << ReadFile(syslogFile());
    EXPECT_NE(second("third").find(served), std::string::npos);
    Drop(stage(), q("shared"), "0001.20240101120000.waits.sh", "exit 0\n");
    ExpectAScanServes();
    EXPECT_FALSE(RunLogHas("waits.sh"));
    EXPECT_EQ(Stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// Item: task files that the group may write or that have a second link. Before: a root file of
// mode 0664 in the group's queue ran as root, although every member could rewrite it until it
// started; a hard link was not refused. Now they stay in the root, told once, like a file others
// may write.

TEST_F(QueueState, GroupWritableAndLinkedTaskFilesStay) {
    struct Case {
        const char* name;
        mode_t mode;
        bool linked;
        const char* told;   // null: runs
    };
    const Case kCases[] = {
        {"0001.20240101120000.groupw.sh", 0664, false,
         "may be written by the members of its group (mode 0664), which is not its owner's private group"},
        {"0001.20240101120000.groupw2.sh", 0620, false,
         "may be written by the members of its group (mode 0620), which is not its owner's private group"},
        {"0001.20240101120000.linked.sh", 0644, true, "has 2 links, so it may be changed under another name"},
        {"0001.20240101120000.fine.sh", 0644, false, nullptr},
    };
    MakeQueue("q");
    for (const Case& c : kCases) {
        const std::string path = q("q", c.name);
        WriteFile(path, "exit 0\n", c.mode);
        ASSERT_EQ(chown(path.c_str(), 0, user->gid()), 0);
        if (c.linked) {
            ASSERT_EQ(link(path.c_str(), (dir / "second-link").c_str()), 0);
        }
    }
    Serve("QUEUE_Q=\"" + q("q") + " 1 1\"\n");
    EXPECT_TRUE(WaitFor([&] { return RunLogHas("fine.sh"); }));
    ExpectAScanServes();
    ExpectAScanServes();
    EXPECT_EQ(Stop(), 0);
    for (const Case& c : kCases) {
        if (!c.told) continue;
        SCOPED_TRACE(c.name);
        const std::string path = q("q", c.name);
        EXPECT_EQ(ReadFile(path), "exit 0\n");
        EXPECT_FALSE(RunLogHas(c.name));
        EXPECT_EQ(OperatorLogCount("Task file " + path + " "), 1) << "told once";
        EXPECT_TRUE(OperatorLogHas("Task file " + path + " " + c.told + "; it stays in the queue directory"))
            << ReadFile(syslogFile());
    }
}

}  // namespace
}  // namespace reliability
