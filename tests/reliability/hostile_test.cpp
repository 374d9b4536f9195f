// hostile_test.cpp - korvend and its producers against other local users and hostile input.
//
// Task files that other users could change, queue subdirectories replaced by links or files, a
// Java task server that keeps sending without ending its line, ports out of range and a
// configuration that is no regular file. In every case nothing runs that should not, no task file
// is lost or filed outside the queue tree, and the operator is told (operator log or standard
// error). The daemon runs as the test's user, root in CI; the rows that need another owner skip
// elsewhere.
#include "reliability.h"

#include <pwd.h>
#include <sys/sem.h>

#include <functional>
#include <iterator>

#include "qvtest_support.h"
#include "standin_server.h"

namespace reliability {
namespace {

// Logs each run as "run <first line of the file> <mode in octal> <path>", then ends as a first
// line "exit N" says.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "line=$(head -n 1 \"$last\")\n"
    "echo \"run $line $(stat -c %a \"$last\") $last\" >> \"$KORVEND_HOME/runs.log\"\n"
    "case $line in exit*) eval \"$line\" ;; esac\n"
    "exit 0\n";

// An owner that is no user: a root daemon runs a shell task of an existing user as that user
// (owners_test), so the file of an owner it never takes belongs to none.
constexpr uid_t kOtherUser = 2999998;

class Hostile : public DaemonWorld {
protected:
    void SetUp() override {
        DaemonWorld::SetUp();
        WriteWrapper(kWrapper);
    }
    std::string q(const std::string& queue, const std::string& sub = "") const {
        return dir / queue + (sub.empty() ? "" : "/" + sub);
    }
    void MakeQueue(const std::string& queue) const {
        mkdir(q(queue).c_str(), 0755);
        for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir(q(queue, sub).c_str(), 0755);
    }
    void DropIn(const std::string& queue, const std::string& name, const std::string& content) const {
        Drop(stage(), q(queue), name, content);
    }
    bool RunLogHas(const std::string& text) const { return ReadFile(runLog()).find(text) != std::string::npos; }
    // A task in the control queue "good" runs: the scans went on. Called twice after a condition
    // was told, it proves that later scans did not tell it again.
    void ExpectAScanServes() {
        const std::string name = "0001.20240101120000.control" + std::to_string(++m_controls) + ".sh";
        DropIn("good", name, "exit 0\n");
        EXPECT_TRUE(WaitFor([&] { return RunLogHas("/.scheduled/0001.20240101120000_0.control" +
                                                   std::to_string(m_controls) + ".sh"); }))
            << "the control queue stopped serving";
    }
    int m_controls = 0;
};

// ---------------------------------------------------------------------------------------------
// File modes and owners: files written through parvex under any umask are never writable by
// others and run; files that their group or others may write, or that belong to another user,
// stay where they were dropped, run never, and are told once.

class TaskFileModes : public Hostile {
protected:
    void SetUp() override {
        Hostile::SetUp();
        for (const char* d : {"data", "data/korvend", "var", "var/taskqueue", "tmp", "conf", "locks", "home/lib"})
            mkdir((dir / d).c_str(), 0755);
        for (const char* sub : {".scheduled", ".retry", ".failed"}) mkdir(q("var/taskqueue", sub).c_str(), 0755);
        MakeQueue("good");
        ASSERT_EQ(symlink(PARVEX_SO, (home() + "/lib/parvex.so").c_str()), 0);
        WriteFile(home() + "/priorities.cfg", "normal=100\n");
        int sem = semget(semKey.key(), 1, IPC_CREAT | 0660);
        ASSERT_GE(sem, 0);
        ASSERT_EQ(semctl(sem, 0, SETVAL, 1), 0);
    }
    std::vector<std::string> ProducerEnv() const {
        return testutil::EnvWith({"DATA=" + (dir / "data"), "VAR=" + (dir / "var"), "TMP=" + (dir / "tmp"),
                                  "CONF=" + (dir / "conf"), "KORVEND_HOME=" + home(), "LOCK_VAR=" + (dir / "locks"),
                                  "SHARED_KORVEND_TASKID=" + shmKey.text(),
                                  "SEMAPHORE_KORVEND_TASKID=" + semKey.text(),
                                  "SYSLOG_SPY_FILE=" + (dir / "producers.syslog")});
    }
    // Submits one task "<tag>-0" through the real parvex.so from a producer under `mask`.
    void SubmitUnderUmask(const std::string& tag, mode_t mask) {
        Process producer;
        mode_t saved = umask(mask);   // the child inherits it
        producer.Start({LOAD_PRODUCER, "1", tag}, ProducerEnv(), dir / (tag + ".out"), dir / (tag + ".err"));
        umask(saved);
        int status = producer.Wait(60000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(dir / (tag + ".err"));
        EXPECT_EQ(ReadFile(dir / (tag + ".out")).substr(0, tag.size() + 8), "task " + tag + "-0 ")
            << ReadFile(dir / "producers.syslog");
        EXPECT_NE(ReadFile(dir / (tag + ".out")).find(" 0\n"), std::string::npos) << "createTaskFile failed";
    }

    qvtest::IpcKey shmKey, semKey;
};

TEST_F(TaskFileModes, OnlyFilesNoOtherUserCanChangeRun) {
    struct Case {
        const char* label;
        int umask;          // >= 0: written through parvex under this umask; -1: dropped as below
        mode_t mode;        // of a dropped file
        bool otherOwner;    // a dropped file belongs to kOtherUser
        const char* ran;    // the mode the wrapper saw, or null: must stay in the queue directory
        const char* told;   // what the operator log says of a file that stays
    };
    const Case kCases[] = {
        {"parvex, umask 000", 0000, 0, false, "644", nullptr},
        {"parvex, umask 002", 0002, 0, false, "644", nullptr},
        {"parvex, umask 022", 0022, 0, false, "644", nullptr},
        {"parvex, umask 077", 0077, 0, false, "600", nullptr},
        {"dropped with mode 0666", -1, 0666, false, nullptr, "may be written by other users (mode 0666)"},
        {"dropped with mode 0602", -1, 0602, false, nullptr, "may be written by other users (mode 0602)"},
        {"dropped with mode 0664", -1, 0664, false, nullptr, "may be written by the members of its group (mode 0664)"},
        {"dropped by another user", -1, 0644, true, nullptr, "belongs to user 2999998"},
        {"dropped by another user, mode 0600", -1, 0600, true, nullptr, "belongs to user 2999998"},
    };
    const bool root = geteuid() == 0;
    auto tagOf = [](size_t i) { return "mode" + std::to_string(i); };
    auto nameOf = [](size_t i) { return "0100.20240101120000.mode" + std::to_string(i) + ".sh"; };
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.label);
        if (c.umask >= 0) {
            SubmitUnderUmask(tagOf(i), static_cast<mode_t>(c.umask));
            continue;
        }
        if (c.otherOwner && !root) continue;
        const std::string staged = stage() + "/" + nameOf(i);
        WriteFile(staged, "exit 0\n", c.mode);
        if (c.otherOwner) {
            ASSERT_EQ(getpwuid(kOtherUser), nullptr) << "the owner must be no user";
            ASSERT_EQ(chown(staged.c_str(), kOtherUser, kOtherUser), 0);
        }
        ASSERT_EQ(rename(staged.c_str(), q("var/taskqueue", nameOf(i)).c_str()), 0);
    }
    WriteConfig("QUEUE_T=\"" + q("var/taskqueue") + " 1 1\"\nQUEUE_GOOD=\"good 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    // Every file the daemon may take runs at the first scan.
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        if (!c.ran) continue;
        SCOPED_TRACE(c.label);
        const std::string seen =
            c.umask >= 0 ? "run " + tagOf(i) + "-0 " + c.ran + " "
                         : "run exit 0 " + std::string(c.ran) + " " +
                               q("var/taskqueue", ".scheduled/0100.20240101120000_0." + tagOf(i) + ".sh");
        EXPECT_TRUE(WaitFor([&] { return RunLogHas(seen); })) << ReadFile(runLog());
    }
    ExpectAScanServes();
    ExpectAScanServes();
    EXPECT_EQ(Stop(), 0);

    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case& c = kCases[i];
        if (c.ran || (c.otherOwner && !root)) continue;
        SCOPED_TRACE(c.label);
        const std::string path = q("var/taskqueue", nameOf(i));
        EXPECT_EQ(ReadFile(path), "exit 0\n") << "the file must stay as it was dropped";
        EXPECT_FALSE(RunLogHas(tagOf(i) + ".sh")) << "it must never run";
        EXPECT_EQ(OperatorLogCount("Task file " + path + " "), 1) << "told once";
        EXPECT_TRUE(OperatorLogHas("Task file " + path + " " + c.told)) << ReadFile(syslogFile());
    }
    EXPECT_TRUE(ListDir(q("var/taskqueue", ".scheduled")).empty());
    EXPECT_TRUE(ListDir(q("var/taskqueue", ".failed")).empty());
    EXPECT_TRUE(ListDir(q("var/taskqueue", ".retry")).empty());
    if (!root) GTEST_SKIP() << "the rows with another owner need root";
}

// ---------------------------------------------------------------------------------------------
// Queue subdirectories replaced: nothing is moved into or out of a link or a file, nothing is
// loaded from one, and each is told once.

TEST_F(Hostile, SubdirectoriesThatAreNoRealDirectoriesAreNotUsed) {
    struct Case {
        const char* queue;
        const char* sub;       // replaced by a link to a directory outside, or by a file
        bool link;
        bool afterStart;       // replaced while the daemon runs
        const char* content;   // of the task dropped into the queue
        const char* stays;     // where its file must be in the end
        bool runs;
    };
    const Case kCases[] = {
        {"schedlink", ".scheduled", true, false, "exit 0\n", "0002.20240101120000.schedlink.sh", false},
        {"schedfile", ".scheduled", false, false, "exit 0\n", "0002.20240101120000.schedfile.sh", false},
        {"retrylink", ".retry", true, false, "exit 1\n", ".scheduled/0002.20240101120000_0.retrylink.sh", true},
        {"failedlink", ".failed", true, false, "exit 125\n", ".scheduled/0002.20240101120000_0.failedlink.sh", true},
        {"failedfile", ".failed", false, false, "exit 125\n", ".scheduled/0002.20240101120000_0.failedfile.sh", true},
        {"latelink", ".scheduled", true, true, "exit 0\n", "0002.20240101120000.latelink.sh", false},
        {"latefailed", ".failed", true, true, "exit 125\n", ".scheduled/0002.20240101120000_0.latefailed.sh", true},
    };
    // Where a link leads: a directory outside the tree with a task of its own that must never run.
    auto outside = [&](const Case& c) { return dir / (std::string("outside-") + c.queue); };
    const std::string planted = "0001.20240101120000_0.planted.sh";
    auto replace = [&](const Case& c) {
        const std::string sub = q(c.queue, c.sub);
        ASSERT_EQ(rmdir(sub.c_str()), 0);
        if (c.link)
            ASSERT_EQ(symlink(outside(c).c_str(), sub.c_str()), 0);
        else
            WriteFile(sub, "not a directory\n");
    };
    std::string config;
    for (const auto& c : kCases) {
        MakeQueue(c.queue);
        mkdir(outside(c).c_str(), 0755);
        WriteFile(outside(c) + "/" + planted, "exit 0\n");
        if (!c.afterStart) {
            replace(c);
            DropIn(c.queue, std::string("0002.20240101120000.") + c.queue + ".sh", c.content);
        }
        config += std::string("QUEUE_") + c.queue + "=\"" + c.queue + " 1 1\"\n";
    }
    MakeQueue("good");
    WriteConfig(config + "QUEUE_GOOD=\"good 1 1\"\n");
    Start();
    ASSERT_TRUE(Started()) << ReadFile(err());
    ExpectAScanServes();
    for (const auto& c : kCases) {
        if (!c.afterStart) continue;
        replace(c);
        DropIn(c.queue, std::string("0002.20240101120000.") + c.queue + ".sh", c.content);
    }
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.queue);
        const std::string told = "Queue subdirectory " + q(c.queue, c.sub) + " ";
        EXPECT_TRUE(WaitFor([&] { return OperatorLogCount(told) > 0; })) << ReadFile(syslogFile());
        if (c.runs) { EXPECT_TRUE(WaitFor([&] { return RunLogHas(std::string(".") + c.queue + ".sh"); })); }
    }
    ExpectAScanServes();
    ExpectAScanServes();
    EXPECT_EQ(Stop(), 0);

    for (const auto& c : kCases) {
        SCOPED_TRACE(c.queue);
        EXPECT_EQ(OperatorLogCount("Queue subdirectory " + q(c.queue, c.sub) + " "), 1) << "told once";
        EXPECT_EQ(RunLogHas(std::string(".") + c.queue + ".sh"), c.runs);
        EXPECT_EQ(ReadFile(q(c.queue, c.stays)), c.content) << "the task file must stay in the tree";
        EXPECT_EQ(ListDir(outside(c)), std::vector<std::string>{planted}) << "nothing filed outside the tree";
        EXPECT_FALSE(RunLogHas("planted")) << "nothing loaded from outside the tree";
        if (!c.link) { EXPECT_EQ(ReadFile(q(c.queue, c.sub)), "not a directory\n"); }
    }
}

// ---------------------------------------------------------------------------------------------
// A Java task server that keeps sending without a line end: the read fails once the line is
// longer than any reply can be, the task waits for a retry, the slot's connection is opened
// afresh for the next task, and a stop completes while such a server is sending.

TEST_F(Hostile, JavaServerThatNeverEndsItsLine) {
    StandInServer server;
    // 100 bytes every 50 ms for a minute, then a megabyte at once, neither with a line end: the
    // reply deadline (JAVA_REPLY_TIMEOUT) ends each wait, however the bytes come.
    server.OnLineContaining("trickle", ServerAction::Trickle(std::string(100, 'x'), 1200, 50));
    server.OnLineContaining("flood", ServerAction::Reply(std::string(1 << 20, 'x')));
    struct Case {
        const char* label;
        const char* name;
        const char* command;
    };
    const Case kCases[] = {
        {"trickles", "0002.20240101120001.trickle.class", "trickle"},
        {"sends a megabyte at once", "0002.20240101120002.flood.class", "flood"},
    };
    MakeQueue("java");
    MakeQueue("good");
    for (const auto& c : kCases) DropIn("java", c.name, std::string(c.command) + "\n");
    WriteConfig("QUEUE_JAVA=\"java 1 1\"\nQUEUE_GOOD=\"good 1 1\"\nJAVA_REPLY_TIMEOUT=\"3\"\n");
    Start({}, {"-p", std::to_string(server.Port())});
    ASSERT_TRUE(Started()) << ReadFile(err());
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string retried = std::string("_1.") + (c.name + 20);
        EXPECT_TRUE(WaitFor([&] {
            for (const auto& name : ListDir(q("java", ".retry")))
                if (name.find(retried) != std::string::npos) return true;
            return false;
        })) << "the task must wait for a retry";
    }
    EXPECT_TRUE(WaitFor([&] { return OperatorLogHas("does not answer"); })) << ReadFile(syslogFile());
    // After each failed read the connection was closed; a good task gets a fresh one.
    const int accepted = server.Accepted();
    DropIn("java", "0002.20240101120003.fine.class", "fine\n");
    EXPECT_TRUE(WaitFor([&] { return ListDir(q("java", ".scheduled")).empty() && server.RequestCount() >= 3; }));
    EXPECT_EQ(server.Lines().at(2), "0 fine");
    EXPECT_EQ(server.Accepted(), accepted + 1);

    // A stop while the server trickles completes.
    DropIn("java", "0002.20240101120004.trickle.class", "trickle again\n");
    ASSERT_TRUE(server.WaitForRequests(4, std::chrono::seconds(30)));
    EXPECT_EQ(Stop(SIGTERM, 60000), 0) << "the stop must not wait for the trickle";
    std::vector<std::string> retried = ListDir(q("java", ".retry"));
    EXPECT_EQ(retried.size(), 3u) << "no task lost";
    EXPECT_TRUE(ListDir(q("java", ".failed")).empty());
    EXPECT_TRUE(ListDir(q("java", ".scheduled")).empty());
}

// ---------------------------------------------------------------------------------------------
// Ports: a port outside 1-65535 is never cut to 16 bits. On the command line it is a bad
// argument list, before any queue is touched; in the configuration it counts as not given.

TEST_F(Hostile, PortsOutsideTheRange) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* configLine;
        int exitCode;          // -1: the daemon starts
        const char* stderrHas;
    };
    const Case kCases[] = {
        {"-p 70001", {"-p", "70001"}, "", 1, "Bad argument list"},
        {"-p 65536", {"-p", "65536"}, "", 1, "Bad argument list"},
        {"-p -1", {"-p", "-1"}, "", 1, "Bad argument list"},
        {"-p beyond long", {"-p", "99999999999999999999"}, "", 1, "Bad argument list"},
        {"-p 65535", {"-p", "65535"}, "", -1, nullptr},
        {"-p 0 counts as not given", {"-p", "0"}, "", -1, nullptr},
        {"JAVA_SERVER_PORT 70001", {}, "JAVA_SERVER_PORT=\"70001\"\n", -1,
         "JAVA_SERVER_PORT 70001 is not a port (1-65535); the setting counts as not given"},
        {"JAVA_SERVER_PORT -5", {}, "JAVA_SERVER_PORT=\"-5\"\n", -1,
         "JAVA_SERVER_PORT -5 is not a port (1-65535); the setting counts as not given"},
        {"JAVA_SERVER_PORT 65535", {}, "JAVA_SERVER_PORT=\"65535\"\n", -1, nullptr},
    };
    // Refused starts are given a queue holding a task; the others an empty one.
    MakeQueue("q");
    MakeQueue("idle");
    const std::string held = "0001.20240101120000.held.sh";
    DropIn("q", held, "exit 0\n");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        WriteConfig(std::string(c.configLine) + (c.exitCode >= 0 ? "QUEUE_Q=\"q 1 1\"\n" : "QUEUE_I=\"idle 1 1\"\n"));
        if (c.exitCode >= 0) {
            Start({}, c.args);
            int status = daemon.Wait(30000);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
            EXPECT_EQ(ReadFile(q("q", held)), "exit 0\n") << "the queue must not be touched";
            EXPECT_FALSE(RunLogHas("held")) << "nothing may run";
        } else {
            Start({}, c.args);
            ASSERT_TRUE(Started()) << ReadFile(err());
            EXPECT_EQ(Stop(), 0);
        }
        const std::string errors = ReadFile(err());
        if (c.stderrHas)
            EXPECT_NE(errors.find(c.stderrHas), std::string::npos) << errors;
        else
            EXPECT_EQ(errors.find("port"), std::string::npos) << errors;
    }
}

// ---------------------------------------------------------------------------------------------
// A configuration path that names no regular file: the start ends at once with exit 2, as for a
// file it cannot read, and never opens a device or waits on a FIFO.

TEST_F(Hostile, ConfigurationThatIsNoRegularFile) {
    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;
    };
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Case kCases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"link to a FIFO", [&](const std::string& p) { ASSERT_EQ(symlink(fifo.c_str(), p.c_str()), 0); }},
        {"character device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
    };
    MakeQueue("q");
    DropIn("q", "0001.20240101120000.held.sh", "exit 0\n");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        if (unlink(config().c_str()) != 0) rmdir(config().c_str());
        c.make(config());
        Start();
        int status = daemon.Wait(30000);
        ASSERT_NE(status, -1) << "the start hangs";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(ReadFile(err()).find("An error occured while reading and parsing config file (" + config() + ")"),
                  std::string::npos)
            << ReadFile(err());
        EXPECT_FALSE(OutHas("Korvend started"));
    }
    EXPECT_EQ(ReadFile(q("q", "0001.20240101120000.held.sh")), "exit 0\n");
    EXPECT_FALSE(RunLogHas("held"));
}

}  // namespace
}  // namespace reliability
