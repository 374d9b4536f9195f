// sotask_test.cpp - SoTask::Run on a task file in .scheduled: how the task file becomes the
// plug-in's argument vector, the retry number it passes on, and the files it refuses. Each task
// belongs to a real queue and finds its file itself, or reads the file its worker's queue opened
// and checked for it (prepared).
#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "fileparser.h"
#include "plugintest.h"
#include "scheduler.h"
#include "somanager.h"
#include "task.h"
#include "testutil.h"

namespace {

using plugintest::ProbeHandle;
using testutil::TempDir;
using testutil::WriteFile;

class SoTaskTest : public ::testing::Test {
protected:
    void SetUp() override { queue = std::make_unique<CScheduler>((dir / "q").c_str(), 2, 2, 20); }
    void TearDown() override { queue.reset(); }

    // Writes the task file into .scheduled and runs one attempt through g_SoManager.
    int RunTask(const std::string& name, const std::string& content, bool prepared = false) {
        WriteFile(dir / "q" / ".scheduled" / name, content);
        SoTask task(new FileParser(name.c_str()));
        task.m_pScheduler = queue.get();
        task.m_nSlot = 0;
        if (prepared) {
            queue->PrepareRun(&task);
            EXPECT_GE(task.m_nFileFd, 0);   // read through the descriptor the queue checked
        }
        return task.Run();
    }

    TempDir dir;
    std::unique_ptr<CScheduler> queue;
};

struct ArgvCase {
    const char* name;
    std::string content;                   // "P" stands for the plug-in path
    std::vector<std::string> words;        // what the plug-in receives, "P" likewise
};

std::string WithPath(std::string text) {
    const std::string path = TESTPLUGIN_PATH;
    for (size_t at = 0; (at = text.find('P', at)) != std::string::npos; at += path.size())
        text.replace(at, 1, path);
    return text;
}

const ArgvCase kArgv[] = {
    {"option and quoted argument", "P ret=0 \"two words\"\n", {"P", "ret=0", "two words"}},
    {"no line feed", "P", {"P"}},
    {"one line feed dropped, the next separates", "P a\n\n", {"P", "a"}},
    {"second line adds words", "P a\nb c\n", {"P", "a", "b", "c"}},
    {"single quotes and escapes", "P 'x y' z\\ w", {"P", "x y", "z w"}},
    {"shell syntax stays text", "P $(id) `id` ;|", {"P", "$(id)", "`id`", ";|"}},
};

TEST_F(SoTaskTest, FileBecomesTheArgumentVector) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    ASSERT_TRUE(probe);
    int i = 0;
    for (bool prepared : {false, true}) {
        for (const auto& c : kArgv) {
            SCOPED_TRACE(std::string(c.name) + (prepared ? ", prepared by the queue" : ""));
            std::vector<std::string> expected;
            for (const auto& w : c.words) expected.push_back(WithPath(w));
            const std::string name = "0001.20240101120000_0.a" + std::to_string(i++) + ".so";
            EXPECT_EQ(RunTask(name, WithPath(c.content), prepared), 0);
            std::lock_guard<std::mutex> lock(probe->mutex);
            EXPECT_EQ(probe->lastRunArgs, expected);
        }
    }
    EXPECT_EQ(probe->inits, 1);   // g_SoManager keeps the plug-in loaded
}

TEST_F(SoTaskTest, RetryNumberOfTheNameReachesThePlugin) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    EXPECT_EQ(RunTask("0001.20240101120000_3.r.so", WithPath("P ret=1\n")), 603);
    EXPECT_EQ(probe->lastRunRetry, 3);
    EXPECT_EQ(probe->lastCalcRetry, 3);
    EXPECT_EQ(RunTask("0001.20240101120000_4.r.so", WithPath("P ret=-9\n")), -9);
}

TEST_F(SoTaskTest, RefusedFilesFailForGood) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    const struct {
        const char* name;
        std::string content;
    } kCases[] = {
        {"empty", ""},
        {"line feed only", "\n"},
        {"blanks only", "   \n"},
        {"dangling backslash", WithPath("P ret=0 \\")},
    };
    int i = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunTask("0001.20240101120000_0.f" + std::to_string(i++) + ".so", c.content), -1);
    }
    EXPECT_EQ(probe->runs, 0);
}

TEST_F(SoTaskTest, MissingFileOrQueueFailsForGood) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    SoTask missing(new FileParser("0001.20240101120000_0.gone.so"));
    missing.m_pScheduler = queue.get();
    EXPECT_EQ(missing.Run(), -1);
    queue->PrepareRun(&missing);
    EXPECT_EQ(missing.m_nFileFd, -1);
    EXPECT_EQ(missing.Run(), -1);

    // A file in place, but no queue: not run, whatever was handed over.
    const std::string name = "0001.20240101120000_0.orphan.so";
    WriteFile(dir / "q" / ".scheduled" / name, WithPath("P ret=0\n"));
    SoTask orphan(new FileParser(name.c_str()));
    EXPECT_EQ(orphan.Run(), -1);
    orphan.SetRunInputs((dir / "q" / ".scheduled" / name).c_str(), nullptr);
    EXPECT_EQ(orphan.Run(), -1);
    EXPECT_EQ(probe->runs, 0);
}

// The queue's last look at a plug-in task's file is made on the descriptor the runner reads: a
// file that fails it is not read, and one put in place of the file taken is not the file taken.
TEST_F(SoTaskTest, UntrustedFilesAreNotHandedOver) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    const std::string scheduled = dir / "q" / ".scheduled";
    const struct {
        const char* label;
        const char* name;
        mode_t mode;
        bool link;   // a symbolic link to a good file in place of the file
    } kCases[] = {
        {"others may write", "0001.20240101120000_0.u0.so", 0646, false},
        {"group may write", "0001.20240101120000_0.u1.so", 0664, false},
        {"symbolic link", "0001.20240101120000_0.u2.so", 0644, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string path = scheduled + "/" + c.name;
        if (c.link) {
            WriteFile(dir / "target.so", WithPath("P ret=0\n"));
            ASSERT_EQ(symlink((dir / "target.so").c_str(), path.c_str()), 0);
        } else {
            WriteFile(path, WithPath("P ret=0\n"), c.mode);
            chmod(path.c_str(), c.mode);
        }
        SoTask task(new FileParser(c.name));
        task.m_pScheduler = queue.get();
        queue->PrepareRun(&task);
        EXPECT_TRUE(task.m_bUntrusted);
        EXPECT_EQ(task.m_nFileFd, -1);
    }
    // Another file under the name of the one taken.
    const std::string name = "0001.20240101120000_0.swap.so";
    WriteFile(scheduled + "/" + name, WithPath("P ret=0\n"));
    SoTask swapped(new FileParser(name.c_str()));
    swapped.m_pScheduler = queue.get();
    struct stat st;
    ASSERT_EQ(stat((scheduled + "/" + name).c_str(), &st), 0);
    swapped.m_nInode = st.st_ino + 1;
    queue->PrepareRun(&swapped);
    EXPECT_TRUE(swapped.m_bUntrusted);
    swapped.m_nInode = st.st_ino;
    queue->PrepareRun(&swapped);
    EXPECT_FALSE(swapped.m_bUntrusted);
    EXPECT_EQ(swapped.Run(), 0);
    EXPECT_EQ(probe->runs, 1);
}

}  // namespace
