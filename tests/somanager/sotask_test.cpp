// sotask_test.cpp - SoTask::Run on a task file in .scheduled: how the task file becomes the
// plug-in's argument vector, the retry number it passes on, and the files it refuses.
#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "fileparser.h"
#include "plugintest.h"
#include "somanager.h"
#include "task.h"
#include "testutil.h"

namespace {

using plugintest::ProbeHandle;
using testutil::TempDir;
using testutil::WriteFile;

class SoTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((dir / "q").c_str(), 0755);
        mkdir((dir / "q" / ".scheduled").c_str(), 0755);
    }

    // Writes the task file into .scheduled and runs one attempt through g_SoManager.
    int RunTask(const std::string& name, const std::string& content) {
        WriteFile(dir / "q" / ".scheduled" / name, content);
        SoTask task(new FileParser(name.c_str()));
        task.SetRunInputs((dir / "q" / ".scheduled" / name).c_str(), nullptr);
        return task.Run();
    }

    TempDir dir;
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
    for (const auto& c : kArgv) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        for (const auto& w : c.words) expected.push_back(WithPath(w));
        EXPECT_EQ(RunTask("0001.20240101120000_0.a" + std::to_string(i++) + ".so", WithPath(c.content)), 0);
        std::lock_guard<std::mutex> lock(probe->mutex);
        EXPECT_EQ(probe->lastRunArgs, expected);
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
    SoTask missing(new FileParser("0001.20240101120000_0.gone.so"));
    missing.SetRunInputs((dir / "q" / ".scheduled" / "0001.20240101120000_0.gone.so").c_str(), nullptr);
    EXPECT_EQ(missing.Run(), -1);
    SoTask orphan(new FileParser("0001.20240101120000_0.gone.so"));
    EXPECT_EQ(orphan.Run(), -1);
}

}  // namespace
