// javatask_test.cpp - JavaTask::Run on a real queue directory against the stand-in server.
//
// Each case writes a task file into .scheduled of a fresh queue and runs the task in slot 0;
// the operator log is recorded by the linked-in syslog spy.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <syslog.h>

#include "fileparser.h"
#include "javacall.h"
#include "korvend.h"
#include "scheduler.h"
#include "standin_server.h"
#include "task.h"
#include "test_util.h"
#include "testutil.h"

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using std::chrono::seconds;

class JavaTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Profiling output is off by default, so only the tests that switch it on see the task's
        // trace on stdout.
        g_isProfile = false;
        // The spy records the operator log into this test's own directory; overwrite set to 1
        // replaces a value left over from an earlier test.
        setenv("SYSLOG_SPY_FILE", (dir / "syslog").c_str(), 1);
        // The tests run tasks in slots 0 and 1, so this queue needs at least two run slots.
        queue.reset(new CScheduler((dir / "q").c_str(), 2, 2, 20));
        // A writable copy of the address is passed rather than a string literal.
        char address[] = "127.0.0.1";
        queue->SetJavaServer(address, server.Port());
    }
    void TearDown() override {
        // The queue is destroyed while the spy variable is still set, so anything logged while its
        // slots close still goes to this test's file.
        queue.reset();
        unsetenv("SYSLOG_SPY_FILE");
    }

    // A Java task of the queue with the given retry number whose file holds `content`, ready to
    // run in `slot`. With `prepared` the queue hands over its path, its file and its slot's
    // connection, as for its worker; without, the task finds them through its queue.
    std::unique_ptr<JavaTask> Task(int retry, const std::string& content, int slot = 0, bool prepared = true) {
        // Only the retry number changes between tests; the other file-name fields are fixed, so
        // every task of a test maps to the same file name.
        std::unique_ptr<JavaTask> task(new JavaTask(new FileParser(5, 1704110400L, TASK_CLASS, retry, "job")));
        task->m_pScheduler = queue.get();
        task->m_nSlot = slot;
        // The returned buffer is taken over and freed by the unique_ptr; the path points into
        // .scheduled, where the task expects its file.
        std::unique_ptr<char[]> path(queue->GetFullFileName(task->m_pParser, DIR_SCHEDULED));
        WriteFile(path.get(), content);
        // Kept so tests can build the expected log text from the path, or remove the file.
        lastPath = path.get();
        // Preparation fills in the task's path (FindsItsFileAndConnectionThroughItsQueue shows it
        // stays null without this step).
        if (prepared) queue->PrepareRun(task.get());
        return task;
    }
    std::string Syslog() { return ReadFile(dir / "syslog"); }

    TempDir dir;
    StandInServer server;
    std::unique_ptr<CScheduler> queue;
    std::string lastPath;
};

}  // namespace

// The server gets the retry number, one space, and the file's first line without its line feed.
// Trailing empty lines are dropped and blanks are kept, so retry 3 with "run job 7\n\n\n" sends "3
// run job 7".
TEST_F(JavaTaskTest, SendsTheRetryNumberAndTheFilesOneLine) {
    struct Case {
        const char* name;
        int retry;
        std::string content;
        const char* sent;
    };
    const Case cases[] = {
        {"line without line feed", 2, "run job 7", "2 run job 7"},
        {"line with line feed", 0, "run job 7\n", "0 run job 7"},
        {"one line and three line feeds", 3, "run job 7\n\n\n", "3 run job 7"},
        {"empty file", 1, "", "1 "},
        {"empty first line", 0, "\n", "0 "},
        {"blanks kept as they are", 12, "  a  b ", "12   a  b "},
    };
    // Running total of requests, so each case waits for its own line before reading
    // Lines().back().
    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = Task(c.retry, c.content);
        EXPECT_EQ(task->Run(), 0);
        ASSERT_TRUE(server.WaitForRequests(++sent, seconds(10)));
        EXPECT_EQ(server.Lines().back(), c.sent);
    }
    // Every task of the slot used the slot's one connection.
    EXPECT_EQ(server.Accepted(), 1);
    // None of these files produces an operator message.
    EXPECT_EQ(Syslog(), "");
}

TEST_F(JavaTaskTest, RefusesFilesThatAreNotOneLine) {
    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    // Text after the first line feed (other than more line feeds) counts as new lines. A NUL
    // before the first line feed is an anomaly. The explicit lengths keep the embedded NULs, which
    // a plain literal would cut off.
    const Case cases[] = {
        {"two lines", "run a\nrun b\n", "Java command contains new lines: [%s]"},
        {"second line without line feed", "run a\nx", "Java command contains new lines: [%s]"},
        {"text after blank lines", "run a\n\n\nx\n", "Java command contains new lines: [%s]"},
        {"NUL inside the line", std::string("run\0a\n", 6), "Java command processing anomaly: [%s]"},
        {"NUL as the whole line", std::string("\0", 1), "Java command processing anomaly: [%s]"},
        {"NUL after the line", std::string("run a\n\0", 7), "Java command contains new lines: [%s]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the spy file gives each case a log that holds only its own messages.
        unlink((dir / "syslog").c_str());
        auto task = Task(0, c.content);
        EXPECT_EQ(task->Run(), -1);
        char line[1024];
        // The message's %s is filled with the task file's path under .scheduled.
        snprintf(line, sizeof line, c.message, lastPath.c_str());
        // Exactly one open, one LOG_ERR message and one close, as the spy records them.
        EXPECT_EQ(Syslog(), "open korvend|" + std::to_string(LOG_PID) + "|" + std::to_string(LOG_LOCAL0) +
                                "\nlog " + std::to_string(LOG_ERR) + "|" + line + "\nclose\n");
    }
    // Nothing was sent, not even a connection opened.
    EXPECT_EQ(server.Accepted(), 0);
    EXPECT_TRUE(server.Requests().empty());
}

// Only an uppercase "OK" followed by a space yields a number. "OK x" gives 0, "OK   42 s" gives
// 42, and out-of-range values clamp to INT32_MAX or INT32_MIN. A bare "OK", "OK " with nothing
// after it, "NO" and lowercase "ok" all give -1.
TEST_F(JavaTaskTest, TheReplyDecidesTheResult) {
    struct Case {
        const char* reply;
        int32_t result;
    };
    const Case cases[] = {
        {"OK 0\n", 0},         {"OK 3600\n", 3600},   {"OK -1\n", -1},
        {"OK \n", -1},         {"OK\n", -1},          {"NO 5\n", -1},
        {"ok 5\n", -1},        {"OK x\n", 0},         {"OK   42 s\n", 42},
        {"OK 99999999999\n", INT32_MAX}, {"OK -99999999999\n", INT32_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Each case scripts the reply the server gives to the task's command.
        server.Script(ServerAction::Reply(c.reply));
        auto task = Task(0, "run");
        EXPECT_EQ(task->Run(), c.result);
    }
}

// With no complete reply, retries 0 through 4 come back in 30 and retry 5 in 300. This holds
// whether the server closes mid-reply or refuses the connection.
TEST_F(JavaTaskTest, AnUnansweredCommandIsRetriedSoonThenLessOften) {
    struct Case {
        const char* name;
        bool refuse;
        int retry;
        int32_t result;
    };
    const Case cases[] = {
        {"closed mid-reply, first attempt", false, 0, 30},
        {"closed mid-reply, retry 4", false, 4, 30},
        {"closed mid-reply, retry 5", false, 5, 300},
        {"server down, retry 4", true, 4, 30},
        {"server down, retry 5", true, 5, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // PartThenClose sends "OK 0" without its line feed and then closes, so the reply never
        // completes.
        if (c.refuse) server.Refuse();
        else server.Script(ServerAction::PartThenClose("OK 0"));
        auto task = Task(c.retry, "run");
        EXPECT_EQ(task->Run(), c.result);
    }
}

TEST_F(JavaTaskTest, MissingPiecesFailForGood) {
    // Each missing piece is checked both with and without the queue's preparation, and each
    // returns -1.
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared by the queue" : "found through the queue");
        auto noQueue = Task(0, "run", 0, prepared);
        // Cleared after Task(), so any preparation still went through the queue.
        noQueue->m_pScheduler = nullptr;
        EXPECT_EQ(noQueue->Run(), -1);

        auto noSlot = Task(0, "run", -1, prepared);
        EXPECT_EQ(noSlot->Run(), -1);

        // Built unprepared so the file can be removed before PrepareRun looks for it.
        auto noFile = Task(0, "run", 0, false);
        unlink(lastPath.c_str());
        if (prepared) queue->PrepareRun(noFile.get());
        EXPECT_EQ(noFile->Run(), -1);
    }
    // No case connects to the server.
    EXPECT_EQ(server.Accepted(), 0);
}

// A task run without its worker's preparation finds its file in .scheduled and its slot's
// connection through its queue, with the same results.
TEST_F(JavaTaskTest, FindsItsFileAndConnectionThroughItsQueue) {
    struct Case {
        const char* name;
        bool refuse;
        int retry;
        int32_t result;
    };
    const Case cases[] = {
        {"OK 0", false, 0, 0},
        {"server down, retry 4", true, 4, 30},
        {"server down, retry 5", true, 5, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refuse) {
            server.Refuse();
            server.ShutDownConnections();   // the slot's open connection goes too
        } else {
            server.Script(ServerAction::Reply("OK 0\n"));
        }
        // Slot 1, unprepared: the path and the connection are both looked up through the queue.
        auto task = Task(c.retry, "run job 7", 1, false);
        EXPECT_EQ(task->m_strPath, nullptr);
        EXPECT_EQ(task->Run(), c.result);
    }
    // Only the first case reaches the server; the refused cases send nothing.
    ASSERT_TRUE(server.WaitForRequests(1, seconds(10)));
    EXPECT_EQ(server.Lines().front(), "0 run job 7");
}

// With no queue, the trace holds only BEGIN and the early-return line.
TEST_F(JavaTaskTest, DebugTraceWithoutQueue) {
    auto task = Task(0, "run", 0, false);
    task->m_pScheduler = nullptr;
    g_isProfile = true;
    StdoutCapture out;
    EXPECT_EQ(task->Run(), -1);
    // The trace prefix is the class name with the task's address as printed by %p.
    const std::string self = "Javatask[" + Format("%p", task.get()) + "]::Run() ";
    EXPECT_EQ(out.Stop(), self + "BEGIN\n" + self + ": m_pScheduler is NULL -> return -1\n");
    // Switched off again here; SetUp also clears it for the next test.
    g_isProfile = false;
}

TEST_F(JavaTaskTest, SlotsHaveTheirOwnConnectionsAndGetExitAtTeardown) {
    auto first = Task(0, "in slot 0", 0);
    auto second = Task(0, "in slot 1", 1);
    EXPECT_EQ(first->Run(), 0);
    EXPECT_EQ(second->Run(), 0);
    // Two slots used, two connections accepted.
    EXPECT_EQ(server.Accepted(), 2);
    // Destroying the queue sends "exit" on each slot's connection and closes it.
    queue.reset();
    // All lines are complete only once both connections are closed.
    ASSERT_TRUE(server.WaitUntil([&] { return server.Closed() == 2; }, seconds(10)));
    int exits = 0;
    for (const auto& r : server.Requests()) exits += r.line == "exit";
    EXPECT_EQ(exits, 2);
    EXPECT_EQ(server.Requests().back().line, "exit");
}

TEST_F(JavaTaskTest, DebugTrace) {
    server.Script(ServerAction::Reply("OK 60\n"));
    auto task = Task(2, "run job 7\n\n");
    g_isProfile = true;
    StdoutCapture out;
    EXPECT_EQ(task->Run(), 60);
    std::string text = out.Stop();
    // Only the task's own lines; the connection's are JavaCall's.
    std::string own;
    // Each segment runs from a "Javatask[" to the next "Javatask[" or "JavaCall", whichever comes
    // first. std::min with npos picks the one that exists.
    for (size_t at = 0; (at = text.find("Javatask[", at)) != std::string::npos;) {
        size_t next = text.find("Javatask[", at + 1);
        size_t cut = text.find("JavaCall", at);
        size_t end = std::min(next, cut);
        // When neither marker follows, the rest of the text is taken.
        own += text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) break;
        at = end;
    }
    const std::string self = "Javatask[" + Format("%p", task.get()) + "]::Run() ";
    // The read line keeps the file's two line feeds, followed by the trace's own. The sent command
    // ends with a single line feed, and the reply "OK 60" gives 60.
    EXPECT_EQ(own, self + "BEGIN\n" +
                       self + "File: " + lastPath + "; Retry: 2 \n" +
                       self + "Command read from Task file: run job 7\n\n\n" +
                       self + "Command to be sent to java Caldrex: 2 run job 7\n\n" +
                       self + "sending command [2 run job 7\n] to java returned 0 [OK 60\n]\n" +
                       self + "returns 60\n");
}
