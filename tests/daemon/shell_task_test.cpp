// Shell tasks: the exit-code table, the wrapper's argument vector, and what happens when the
// wrapper is missing, not executable, killed, or KORVEND_HOME is unset. Each task belongs to a
// real queue and finds its file in the queue's .scheduled itself, as any caller of Run() may
// have it; one case runs it with what its worker's queue hands over first.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "fileparser.h"
#include "scheduler.h"
#include "task.h"
#include "testutil.h"

using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

TEST(ShellStatus, MapsWaitStatusToResult) {
    const struct {
        int status;
        int result;
    } kCases[] = {
        {0 << 8, 0},        {1 << 8, 60},        {90 << 8, 5400},  {91 << 8, 3600}, {110 << 8, 72000},
        {111 << 8, 86400},  {124 << 8, 1209600}, {125 << 8, -1},   {255 << 8, -1},  {127 << 8, -1},
        {15, 900},          {9, 540},            {0x80 | 11, -1},  {-1, -1},        {1, 60},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(ShellStatusToResult(c.status), c.result);
    }
}

// A wrapper that records its arguments next to the task file, then sources the task file, so a
// task's "exit N" or "kill -TERM $$" acts on the wrapper itself.
const char kRecordingWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "for a; do printf '%s\\n' \"$a\"; done > \"$last.args\"\n"
    ". \"$last\"\n";

class ShellTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((dir / "home").c_str(), 0755);
        WriteFile(dir / "home" / "runshellcmd.sh", kRecordingWrapper, 0755);
        setenv("KORVEND_HOME", (dir / "home").c_str(), 1);
        queue = std::make_unique<CScheduler>((dir / "q").c_str(), 2, 2, 20);   // makes q/.scheduled
    }
    void TearDown() override {
        queue.reset();
        unsetenv("KORVEND_HOME");
    }

    // Writes the task file into .scheduled and runs one attempt of a task of the queue; with
    // `prepared`, the queue first hands over what the worker's runner is given.
    int RunTask(const std::string& name, const std::string& content, bool prepared = false) {
        WriteFile(dir / "q" / ".scheduled" / name, content);
        ShellTask task(new FileParser(name.c_str()));
        task.m_pScheduler = queue.get();
        task.m_nSlot = 0;
        if (prepared) queue->PrepareRun(&task);
        return task.Run();
    }

    TempDir dir;
    std::unique_ptr<CScheduler> queue;
};

TEST_F(ShellTaskTest, ExitCodesBecomeResults) {
    const struct {
        const char* script;
        int result;
    } kCases[] = {
        {"exit 0", 0},         {"exit 1", 60},        {"exit 90", 5400}, {"exit 91", 3600},
        {"exit 110", 72000},   {"exit 111", 86400},   {"exit 124", 1209600},
        {"exit 125", -1},      {"kill -TERM $$", 900},
    };
    int i = 0;
    for (bool prepared : {false, true}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.script) + (prepared ? ", prepared by the queue" : ""));
            EXPECT_EQ(RunTask("0001.20240101120000_0.t" + std::to_string(i++) + ".sh", c.script, prepared), c.result);
        }
    }
}

TEST_F(ShellTaskTest, PathReachesTheWrapperAsOneArgument) {
    std::string name = "0001.20240101120000_3.a b;$(touch X)`touch Y`'\"*.sh";
    EXPECT_EQ(RunTask(name, "exit 0"), 0);
    std::string path = dir / "q" / ".scheduled" / name;
    EXPECT_EQ(ReadFile(path + ".args"), "-s\n-r\n3\n-R\n-f\n" + path + "\n");
    EXPECT_FALSE(Exists("X"));
    EXPECT_FALSE(Exists("Y"));
    EXPECT_FALSE(Exists(dir / "q" / ".scheduled" / "X"));
}

// Where the queue directory's group may rename its entries, the path of a file in .scheduled may
// lead elsewhere by the time the wrapper reads it: the wrapper reaches the very file through the
// .scheduled the queue holds open, as its own descriptor, under the file's own name.
TEST_F(ShellTaskTest, ASwappableQueueHandsTheFileOverThroughItsHeldDirectory) {
    ASSERT_EQ(chmod((dir / "q").c_str(), 0770), 0);
    queue = std::make_unique<CScheduler>((dir / "q").c_str(), 2, 2, 20);
    const std::string name = "0001.20240101120000_2.held.sh";
    EXPECT_EQ(RunTask(name, "exit 3", true), 180);
    EXPECT_EQ(ReadFile(dir / "q" / ".scheduled" / (name + ".args")), "-s\n-r\n2\n-R\n-f\n/dev/fd/9/" + name + "\n");
}

// A task whose file cannot be opened in .scheduled, or is no regular file, never runs.
TEST_F(ShellTaskTest, AFileThatDoesNotOpenInScheduledNeverRuns) {
    const std::string gone = "0001.20240101120000_0.gone.sh", fifo = "0001.20240101120000_0.fifo.sh";
    ShellTask missing(new FileParser(gone.c_str()));
    missing.m_pScheduler = queue.get();
    EXPECT_EQ(missing.Run(), -1);
    ASSERT_EQ(mkfifo((dir / "q" / ".scheduled" / fifo).c_str(), 0644), 0);
    ShellTask notAFile(new FileParser(fifo.c_str()));
    notAFile.m_pScheduler = queue.get();
    EXPECT_EQ(notAFile.Run(), -1);
    EXPECT_FALSE(Exists(dir / "q" / ".scheduled" / (gone + ".args")));
    EXPECT_FALSE(Exists(dir / "q" / ".scheduled" / (fifo + ".args")));
}

// A wrapper without an interpreter line and one that cannot be executed rely on the kernel's exec
// (ENOEXEC, a failure told through vfork): "KernelExec" labels the suite (tests/CMakeLists.txt).
using ShellTaskKernelExec = ShellTaskTest;

TEST_F(ShellTaskKernelExec, BrokenWrappersFailForGood) {
    const struct {
        const char* label;
        const char* content;   // null: no wrapper at all
        mode_t mode;
        int result;
    } kCases[] = {
        {"missing", nullptr, 0, -1},
        {"not executable", kRecordingWrapper, 0644, -1},
        {"no interpreter line runs with sh", "exit 2\n", 0755, 120},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        std::string wrapper = dir / "home" / "runshellcmd.sh";
        unlink(wrapper.c_str());
        if (c.content) WriteFile(wrapper, c.content, c.mode);
        EXPECT_EQ(RunTask("0001.20240101120000_0.w.sh", "exit 0"), c.result);
    }
}

TEST_F(ShellTaskTest, WithoutKorvendHomeNothingRunsAndTheTaskWaits) {
    unsetenv("KORVEND_HOME");
    EXPECT_EQ(RunTask("0001.20240101120000_0.h.sh", "touch ran"), 1800);
    EXPECT_FALSE(Exists(dir / "q" / ".scheduled" / "0001.20240101120000_0.h.sh.args"));
}

TEST_F(ShellTaskTest, WithoutQueueTheTaskFails) {
    WriteFile(dir / "q" / ".scheduled" / "0001.20240101120000_0.x.sh", "touch ran");
    ShellTask task(new FileParser("0001.20240101120000_0.x.sh"));
    EXPECT_EQ(task.Run(), -1);
    // Not even a path handed over makes a task without its queue run.
    task.SetRunInputs((dir / "q" / ".scheduled" / "0001.20240101120000_0.x.sh").c_str(), nullptr);
    EXPECT_EQ(task.Run(), -1);
    EXPECT_FALSE(Exists(dir / "q" / ".scheduled" / "0001.20240101120000_0.x.sh.args"));
}

}  // namespace
