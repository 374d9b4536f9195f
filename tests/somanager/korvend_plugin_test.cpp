// korvend_plugin_test.cpp - plug-in tasks run end to end by the real korvend binary: the sample
// plug-in gets the task file's words and the configured retry timing, its answers file the
// tasks, and its alerts reach a stand-in addmessage.sh as plain arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "../alerts/alertscript.h"
#include "pelikon.h"
#include "testutil.h"

namespace {

using testutil::Exists;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

class KorvendPlugin : public ::testing::Test {
protected:
    std::string queue(const std::string& sub = "") const {
        return dir / "q" + (sub.empty() ? "" : "/" + sub);
    }
    void Drop(const std::string& name, const std::string& content) {
        mkdir(queue().c_str(), 0755);
        WriteFile(queue(name), content);   // before the start, so no scan sees half a file
    }
    void Start() {
        const std::vector<std::string> env = testutil::EnvWith(
            {"HOME=" + dir.path(), "KORVEND_HOME=" + dir.path(), "TZ=UTC",
             "PELIKON_HOME=" + alerts.home.string(), "PELIKON_FILES=" + alerts.varFlags.string(),
             "TMP=" + alerts.tmpFlags.string()});
        daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, env, dir / "out", dir / "err", dir.path());
    }
    std::string Out() const { return ReadFile(dir / "out"); }
    std::string Listing() const {
        std::string text;
        for (const char* sub : {"", ".scheduled", ".retry", ".failed"}) {
            text += std::string("[") + sub + "]";
            for (const auto& name : ListDir(queue(sub))) text += " " + name;
            text += "\n";
        }
        return text + "alerts sent: " + std::to_string(alerts.Calls().size()) + "\n";
    }

    TempDir dir;
    alerttest::AlertSandbox alerts;
    testutil::Process daemon;
};

TEST_F(KorvendPlugin, RunsPluginTasksAndFilesThemByResult) {
    WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 4 4\"\nDEFAULT_FIRST_DELAY_SEC=\"600\"\n");
    const std::string plugin = SAMPLEPLUGIN_PATH;
    const std::string mark = dir / "expanded";
    Drop("0005.20240101120000.done.so", plugin + " -r 0 \"two words\"\n");
    Drop("0005.20240101120001.later.so", plugin + " -r 2 -l none later\n");
    Drop("0005.20240101120002.fails.so",
         plugin + " -r -1 -i db1 -l none \"broken $(touch " + mark + ")\"\n");
    Drop("0005.20240101120003.empty.so", "");
    Drop("0005.20240101120004.missing.so", "/nonexistent/korven/plugin.so -r 0\n");
    Drop("0005.20240101120005.escape.so", plugin + " -r 0 \\\n");   // popt: a dangling backslash

    const time_t start = time(nullptr);
    Start();
    ASSERT_TRUE(WaitFor(
        [&] {
            return ListDir(queue(".scheduled")).empty() && ListDir(queue(".failed")).size() == 4 &&
                   ListDir(queue(".retry")).size() == 1 && alerts.Calls().size() == 2;
        },
        30000))
        << Listing() << ReadFile(dir / "err");
    const time_t filed = time(nullptr);

    const std::vector<std::string> failed{
        "0005.20240101120002_0.fails.so", "0005.20240101120003_0.empty.so",
        "0005.20240101120004_0.missing.so", "0005.20240101120005_0.escape.so"};
    EXPECT_EQ(ListDir(queue(".failed")), failed);
    EXPECT_FALSE(Exists(queue("0005.20240101120000.done.so")));
    // CalcRetrySec of the first retry is the configured first delay: due 10 minutes after the run.
    const auto retry = ListDir(queue(".retry"));
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_NE(retry[0].find("_1.later.so"), std::string::npos) << retry[0];
    EXPECT_TRUE(testutil::DueMinuteWithin(retry[0], start + 600, filed + 600)) << retry[0];

    // Alerts arrive as plain arguments; the text of the task file is not run by any shell.
    const std::string script = alerts.Script().string();
    std::vector<std::vector<std::string>> sent;
    for (const auto& call : alerts.Calls()) sent.push_back(call.args);
    std::sort(sent.begin(), sent.end());
    const std::vector<std::vector<std::string>> expected{
        {script, "-i", "db1", "-t", "ERROR", "-l", "NONE",
         "sample task failed (retry 0): broken $(touch " + mark + ")"},
        {script, "-i", "korvend-sample", "-t", "WARNING", "-l", "NONE",
         "sample task retried in 600 s (retry 0): later"},
    };
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(Exists(mark));

    daemon.Signal(SIGTERM);
    const int status = daemon.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = Out();
    // The quoted argument reached the plug-in as one word without its quotes.
    EXPECT_NE(out.find("sampleplugin: retry 0: two words -> 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("dlopen error: /nonexistent/korven/plugin.so"), std::string::npos) << out;
}

// A plug-in's alert whose identifier is too long for one argument of the alert script is cut
// on a character boundary and marked, like a long text, and sent; before, it vanished unlogged.
TEST_F(KorvendPlugin, AnAlertWithAHugeIdentifierIsCutAndSent) {
    WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 1 1\"\n");
    const std::string id(200000, 'i');
    Drop("0005.20240101120000.alert.so", std::string(SAMPLEPLUGIN_PATH) + " -r -1 -i " + id + " -l none huge\n");
    Start();
    ASSERT_TRUE(WaitFor([&] { return ListDir(queue(".failed")).size() == 1 && alerts.Calls().size() == 1; }, 30000))
        << Listing() << ReadFile(dir / "err");
    const auto calls = alerts.Calls();
    ASSERT_EQ(calls[0].args.size(), 8u);
    const std::string& sent = calls[0].args[2];
    const std::string marker = kAlertIdCutMarker;
    ASSERT_GT(sent.size(), marker.size());
    EXPECT_LT(sent.size(), 128u * 1024);
    EXPECT_EQ(sent.substr(sent.size() - marker.size()), marker);
    EXPECT_EQ(sent.substr(0, sent.size() - marker.size()), id.substr(0, sent.size() - marker.size()));
    EXPECT_EQ(calls[0].args[7], "sample task failed (retry 0): huge");

    daemon.Signal(SIGTERM);
    const int status = daemon.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
