// korvend_java_test.cpp - the real korvend binary running Java task files against the stand-in
// Java task server: each file filed by the server's reply, and "exit" on every connection at stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "standin_server.h"
#include "testuser.h"
#include "testutil.h"

using testutil::ListDir;
using testutil::Process;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

namespace {

class KorvendJavaTest : public ::testing::Test {
protected:
    // queue(".retry") is dir/q/.retry; with no argument it is the queue directory itself.
    std::string queue(const std::string& sub = "") const { return dir / "q" + (sub.empty() ? "" : "/" + sub); }
    void Config(const std::string& text) { WriteFile(dir / "korvend.rc", text); }
    // Written beside the queue and renamed in, as producers do, so the daemon never sees half a file.
    void Drop(const std::string& name, const std::string& content) {
        // The result is not checked, so a second Drop into an existing queue still works.
        mkdir(queue().c_str(), 0755);
        WriteFile(dir / name, content);
        // Both paths lie under the same temporary directory, so the rename stays on one
        // filesystem.
        ASSERT_EQ(rename((dir / name).c_str(), queue(name).c_str()), 0);
    }
    void Start(std::vector<std::string> args) {
        // The binary path becomes argv[0].
        args.insert(args.begin(), KORVEND_BIN);
        // HOME and KORVEND_HOME point at the temporary directory, TZ is fixed, and LD_PRELOAD
        // loads the syslog spy so the operator log lands in dir/syslog. The daemon runs in the
        // temporary directory, where the relative -c path resolves.
        daemon.Start(args,
                     testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + dir.path(), "TZ=UTC",
                                        "SYSLOG_SPY_FILE=" + (dir / "syslog"), "LD_PRELOAD=" SYSLOG_SPY_LIB}),
                     dir / "out", dir / "err", dir.path());
    }
    std::string Out() const { return ReadFile(dir / "out"); }

    TempDir dir;
    StandInServer server;
    Process daemon;
};

}  // namespace

TEST_F(KorvendJavaTest, FilesJavaTasksByTheReplyAndSaysExitAtStop) {
    // The reply is chosen by a word in the command. "finish" completes, "later" is rescheduled,
    // "refuse" gets a non-OK reply, and the two-line file is never sent.
    server.OnLineContaining("finish", ServerAction::Reply("OK 0\n"));
    server.OnLineContaining("later", ServerAction::Reply("OK 3600\n"));
    server.OnLineContaining("refuse", ServerAction::Reply("ERROR unknown job\n"));
    Config("QUEUE_JAVA=\"q 2 2\"\nJAVA_SERVER_PORT=\"" + std::to_string(server.Port()) + "\"\n");
    Drop("0005.20240101120000.done.class", "finish job 1\n");
    Drop("0005.20240101120001.again.class", "later job 2");
    Drop("0005.20240101120002.bad.class", "refuse job 3\n");
    Drop("0005.20240101120003.twolines.class", "job 4\nsecond line\n");
    Start({"-c", "korvend.rc"});

    // .scheduled being empty means no file is in progress; two entries in .failed means both
    // failing files are done.
    ASSERT_TRUE(WaitFor([&] { return ListDir(queue(".scheduled")).empty() && ListDir(queue(".failed")).size() == 2; }))
        << Out();
    auto retry = ListDir(queue(".retry"));
    ASSERT_EQ(retry.size(), 1u);
    // The rescheduled file's retry number went from 0 to 1.
    EXPECT_NE(retry[0].find("_1.again.class"), std::string::npos) << retry[0];
    // Failed files keep retry 0 in their new name, e.g. "0005.20240101120002.bad.class" becomes
    // "0005.20240101120002_0.bad.class".
    EXPECT_EQ(ListDir(queue(".failed")),
              (std::vector<std::string>{"0005.20240101120002_0.bad.class", "0005.20240101120003_0.twolines.class"}));
    std::vector<std::string> lines = server.Lines();
    // The two slots may send in any order, so the lines are sorted before comparing.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"0 finish job 1", "0 later job 2", "0 refuse job 3"}));
    EXPECT_NE(ReadFile(dir / "syslog").find("Java command contains new lines: [" +
                                             queue(".scheduled/0005.20240101120003_0.twolines.class") + "]"),
              std::string::npos);

    // How many connections open depends on how many slots took work.
    const int connections = server.Accepted();
    EXPECT_GE(connections, 1);
    EXPECT_LE(connections, 2) << "one connection per run slot";
    daemon.Signal(SIGTERM);
    int status = daemon.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Requests are read only after every connection has closed, so each one's final "exit" is
    // included.
    ASSERT_TRUE(server.WaitUntil([&] { return server.Closed() == connections; }, std::chrono::seconds(10)));
    // Every connection's last line is "exit".
    std::vector<std::string> last(static_cast<size_t>(connections) + 1);
    int exits = 0;
    for (const auto& r : server.Requests()) {
        // Later requests overwrite earlier ones, leaving each connection's last line.
        last[static_cast<size_t>(r.connection)] = r.line;
        exits += r.line == "exit";
    }
    EXPECT_EQ(exits, connections);
    for (int c = 1; c <= connections; ++c) EXPECT_EQ(last[static_cast<size_t>(c)], "exit") << "connection " << c;
    EXPECT_NE(Out().find(" Korvend stopped\n"), std::string::npos);
}

TEST_F(KorvendJavaTest, PortOptionOverridesTheConfigurationAndDebugTracesTheTask) {
    // The configured port 1 must be overridden by -p, or nothing would reach the server.
    Config("QUEUE_JAVA=\"q 1 1\"\nJAVA_SERVER_PORT=\"1\"\n");
    Drop("0005.20240101120000.traced.class", "trace me\n");
    Start({"-d", "-c", "korvend.rc", "-p", std::to_string(server.Port())});
    // One request and an empty .scheduled show the task ran against the server given by -p.
    ASSERT_TRUE(WaitFor([&] { return ListDir(queue(".scheduled")).empty() && server.Requests().size() == 1; }));
    EXPECT_EQ(server.Lines()[0], "0 trace me");
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(WIFEXITED(daemon.Wait()));
    std::string out = Out();
    // With -d, the task's trace lines go to stdout.
    EXPECT_NE(out.find("]::Run() Command to be sent to java Caldrex: 0 trace me\n"), std::string::npos) << out;
    EXPECT_NE(out.find("]::Run() returns 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("]::SendExit()\n"), std::string::npos) << out;
    // The "exit" at stop is the last line the server receives.
    EXPECT_TRUE(server.WaitUntil([&] { return server.Lines().back() == "exit"; }, std::chrono::seconds(10)));
}

TEST_F(KorvendJavaTest, ASilentServerConnectionHoldsOnlyItsOwnSlot) {
    // Only the "silent" command goes unanswered; every other command is served normally.
    server.OnLineContaining("silent", ServerAction::Silent());
    Config("QUEUE_JAVA=\"q 2 2\"\nJAVA_SERVER_PORT=\"" + std::to_string(server.Port()) + "\"\n");
    // The most urgent file takes the first slot and never gets its answer.
    Drop("0001.20240101120000.stuck.class", "silent job\n");
    // Six ordinary files, numbered 0 to 5 in the last digit of their names.
    for (int i = 0; i < 6; ++i) Drop("0005.2024010112000" + std::to_string(i) + ".j.class", "job " + std::to_string(i));
    Start({"-c", "korvend.rc"});

    // Seven requests means the six ordinary jobs went through the other slot while the silent one
    // still waited.
    ASSERT_TRUE(WaitFor([&] { return ListDir(queue(".scheduled")).size() == 1 && server.Requests().size() == 7; }))
        << Out();
    EXPECT_EQ(ListDir(queue(".scheduled")), std::vector<std::string>{"0001.20240101120000_0.stuck.class"});
    EXPECT_TRUE(ListDir(queue(".failed")).empty());
    // One connection per slot: the blocked one and the one that carried the rest.
    EXPECT_EQ(server.Accepted(), 2);

    // The server drops its connections: the waiting task is tried again in 30 seconds.
    server.ShutDownConnections();
    // Once the connection is dropped, the waiting task counts as unanswered and moves to .retry
    // with retry number 1.
    ASSERT_TRUE(WaitFor([&] { return ListDir(queue(".scheduled")).empty(); }));
    auto retry = ListDir(queue(".retry"));
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_NE(retry[0].find("_1.stuck.class"), std::string::npos) << retry[0];

    daemon.Signal(SIGTERM);
    int status = daemon.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A reply line longer than the reply buffer is cut to fit and the rest read and dropped: the task's
// result is that of the cut line, and the command is not sent again.
TEST_F(KorvendJavaTest, AReplyLongerThanTheBufferIsCutAndTheTaskRunsOnce) {
    // "OK 0" followed by 5000 blanks; the cut line still parses to 0, so the task completes.
    server.OnLineContaining("blanks", ServerAction::Reply("OK 0" + std::string(5000, ' ') + "\n"));
    Config("QUEUE_JAVA=\"q 1 1\"\nJAVA_SERVER_PORT=\"" + std::to_string(server.Port()) + "\"\n");
    Drop("0005.20240101120000.long.class", "blanks job\n");
    Start({"-c", "korvend.rc"});
    ASSERT_TRUE(WaitFor([&] { return server.RequestCount() == 1 && ListDir(queue(".scheduled")).empty(); })) << Out();
    // Neither rescheduled nor failed, as the result of the cut line is 0.
    EXPECT_TRUE(ListDir(queue(".retry")).empty());
    EXPECT_TRUE(ListDir(queue(".failed")).empty());
    daemon.Signal(SIGTERM);
    int status = daemon.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(server.WaitUntil([&] { return server.Lines().back() == "exit"; }, std::chrono::seconds(10)));
    // The dropped rest of the reply did not cause a resend or a new connection.
    EXPECT_EQ(server.Lines(), (std::vector<std::string>{"0 blanks job", "exit"})) << "sent once, on one connection";
    EXPECT_EQ(server.Accepted(), 1);
}

// A server that trickles one byte a second and never ends its line holds a run slot no longer
// than JAVA_REPLY_TIMEOUT; the task is then tried again as after a failed receive, and a stop
// waits no longer than that either.
TEST_F(KorvendJavaTest, ATricklingServerHoldsTheSlotNoLongerThanTheReplyTimeout) {
    // A short reply timeout keeps the test fast.
    constexpr int kTimeoutSec = 3;
    server.OnLineContaining("trickle", ServerAction::Trickle("x", 1000, 1000));
    Config("QUEUE_JAVA=\"q 1 1\"\nJAVA_SERVER_PORT=\"" + std::to_string(server.Port()) + "\"\nJAVA_REPLY_TIMEOUT=\"" +
           std::to_string(kTimeoutSec) + "\"\n");
    // The 0001 file goes first, per the comment on ASilentServerConnectionHoldsOnlyItsOwnSlot.
    // With one slot, the next job can only be sent once the trickling one gives the slot up.
    Drop("0001.20240101120000.slow.class", "trickle job\n");
    Drop("0005.20240101120000.next.class", "next job\n");
    Start({"-c", "korvend.rc"});

    using Clock = std::chrono::steady_clock;
    ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(30))) << Out();
    const auto sent = Clock::now();
    ASSERT_TRUE(server.WaitForRequests(2, std::chrono::seconds(30))) << "the slot was never freed";
    const auto freed = Clock::now();
    // The slot is freed no earlier than the timeout, with 100 ms of slack, and within five seconds
    // after it.
    EXPECT_GE(freed - sent, std::chrono::milliseconds(kTimeoutSec * 1000 - 100));
    EXPECT_LT(freed - sent, std::chrono::seconds(kTimeoutSec + 5));
    EXPECT_EQ(server.Lines(), (std::vector<std::string>{"0 trickle job", "0 next job"}));
    ASSERT_TRUE(WaitFor([&] { return ListDir(queue(".scheduled")).empty(); }));
    auto retry = ListDir(queue(".retry"));
    ASSERT_EQ(retry.size(), 1u);
    // Handled like a failed receive: rescheduled with retry number 1.
    EXPECT_NE(retry[0].find("_1.slow.class"), std::string::npos) << retry[0];

    // A stop while the server trickles: the daemon ends within the reply timeout.
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(WIFEXITED(daemon.Wait()));
    // The rescheduled file is put back into the queue under its first name, so the restarted
    // daemon sends the trickle job a second time.
    ASSERT_EQ(rename((queue(".retry") + "/" + retry[0]).c_str(), queue("0001.20240101120000.slow.class").c_str()), 0);
    Start({"-c", "korvend.rc"});
    ASSERT_TRUE(server.WaitUntil(
        [&] {
            const auto lines = server.Lines();
            // A second "0 trickle job" line means the daemon is stopped while the server is
            // trickling.
            return std::count(lines.begin(), lines.end(), "0 trickle job") == 2;
        },
        std::chrono::seconds(30)))
        << Out();
    const auto stopAsked = Clock::now();
    daemon.Signal(SIGTERM);
    int status = daemon.Wait(30000);
    const auto stopped = Clock::now();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A stop waits for at most the reply timeout plus slack.
    EXPECT_LT(stopped - stopAsked, std::chrono::seconds(kTimeoutSec + 5));
    // After the interrupted wait, the task is in .retry again.
    EXPECT_EQ(ListDir(queue(".retry")).size(), 1u) << "the unanswered task waits for its retry";
}

// Whoever listens on the Java server's port gets the tasks' command lines and decides their
// results: the daemon sends them only to a server run by root, its own user or the user
// JAVA_SERVER_USER names. A task for any other server is handled as when no server answers
// (tried again in 30 seconds), and the operators are told once.
struct ServerOwnerCase {
    const char* label;
    bool runByUser;   // the server runs as a user made for the test, else as root
    // kNoSuchUser writes a name that is not a user.
    enum Named { kNoOne, kThatUser, kNoSuchUser } named;   // what JAVA_SERVER_USER names
    bool received;
};

TEST(KorvendJavaServerOwner, CommandsGoOnlyToAServerOfAnAllowedUser) {
    const ServerOwnerCase cases[] = {
        {"server of root", false, ServerOwnerCase::kNoOne, true},
        {"server of another user", true, ServerOwnerCase::kNoOne, false},
        {"server of the user JAVA_SERVER_USER names", true, ServerOwnerCase::kThatUser, true},
        {"JAVA_SERVER_USER that is no user", true, ServerOwnerCase::kNoSuchUser, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        // The directory is opened to other users because the server may run as the test user.
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        testutil::TestUser user;
        Process server;
        std::vector<std::string> program = {STANDIN_SERVER_BIN};
        server.Start(c.runByUser ? user.Run(program) : program, testutil::EnvWith({}), dir / "server.out",
                     dir / "server.err");
        // The server writes its first line once it is listening.
        ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "server.out").find('\n') != std::string::npos; }));
        // The port is the number that follows the first five characters of that line.
        const std::string port = std::to_string(atoi(ReadFile(dir / "server.out").c_str() + 5));

        const std::string queue = dir / "q";
        ASSERT_EQ(mkdir(queue.c_str(), 0755), 0);
        // Used only when JAVA_SERVER_USER is written to the configuration.
        const std::string named = c.named == ServerOwnerCase::kThatUser ? user.name() : "kvt-no-such-user";
        WriteFile(dir / "korvend.rc", "QUEUE_JAVA=\"q 2 2\"\nJAVA_SERVER_PORT=\"" + port + "\"\n" +
                                          (c.named != ServerOwnerCase::kNoOne ? "JAVA_SERVER_USER=\"" + named + "\"\n" : ""));
        // Two tasks, so the check that operators are told only once has a second chance to repeat.
        for (const char* name : {"0005.20240101120000.first.class", "0005.20240101120001.second.class"}) {
            WriteFile(dir / name, std::string("secret token of ") + name + "\n");
            ASSERT_EQ(rename((dir / name).c_str(), (queue + "/" + name).c_str()), 0);
        }
        Process daemon;
        daemon.Start({KORVEND_BIN, "-c", "korvend.rc"},
                     testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + dir.path(), "TZ=UTC",
                                        "SYSLOG_SPY_FILE=" + (dir / "syslog"), "LD_PRELOAD=" SYSLOG_SPY_LIB}),
                     dir / "out", dir / "err", dir.path());

        if (c.received) {
            // Counts files still anywhere in the queue, including .failed and .retry, so zero
            // means both tasks completed.
            auto queued = [&] {
                size_t count = ListDir(queue + "/.scheduled").size() + ListDir(queue + "/.retry").size() +
                               ListDir(queue + "/.failed").size();
                for (const auto& name : ListDir(queue)) count += name.find(".class") != std::string::npos;
                return count;
            };
            ASSERT_TRUE(WaitFor([&] { return queued() == 0; })) << ReadFile(dir / "out");
            // The server's output shows the second task's line arrived.
            EXPECT_TRUE(WaitFor([&] { return ReadFile(dir / "server.out").find("second.class") != std::string::npos; }));
        } else {
            ASSERT_TRUE(WaitFor([&] {
                // Both tasks are treated as unanswered and wait in .retry.
                return ListDir(queue + "/.scheduled").empty() && ListDir(queue + "/.retry").size() == 2;
            })) << ReadFile(dir / "out");
            // Each was rescheduled with retry number 1.
            for (const auto& name : ListDir(queue + "/.retry")) EXPECT_NE(name.find("_1."), std::string::npos) << name;
            EXPECT_EQ(ReadFile(dir / "server.out").find("request"), std::string::npos) << "no command reached it";
            const std::string log = ReadFile(dir / "syslog");
            // The message names the server's address, port and owning user.
            const std::string told = "Java task server at 127.0.0.1:" + port + " is run by user " + user.name();
            size_t first = log.find(told);
            EXPECT_NE(first, std::string::npos) << log;
            EXPECT_EQ(log.find(told, first + 1), std::string::npos) << "told once for both tasks";
        }
        // The "not a user" message appears on stderr exactly when JAVA_SERVER_USER names no user.
        EXPECT_EQ(ReadFile(dir / "err").find("JAVA_SERVER_USER kvt-no-such-user is not a user; the setting counts as "
                                             "not given\n") != std::string::npos,
                  c.named == ServerOwnerCase::kNoSuchUser)
            << ReadFile(dir / "err");
        daemon.Signal(SIGTERM);
        int status = daemon.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The server process is stopped per case, so the next case starts its own.
        server.Signal(SIGTERM);
        server.Wait();
    }
}
