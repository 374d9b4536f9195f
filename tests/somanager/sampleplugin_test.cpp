// sampleplugin_test.cpp - the sample plug-in users copy: as built by the project, and as a user
// builds it from the installed plug-in kit alone (headers, pelikonmsg.o and its Makefile).
#include "somanager.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../alerts/alertscript.h"
#include "plugintest.h"

namespace {

using plugintest::Args;
namespace fs = std::filesystem;

// One row of the sample plug-in's behaviour table: the retry number handed to Run, the result Run
// must return, and the one alert addmessage.sh must receive, as its -i, -t and -l values and its
// text.
struct SampleCase {
    const char* name;
    std::vector<std::string> words;   // after the plug-in path
    int retry;
    int maxRetryNum;                  // RETRY_PARAM.nMaxRetryNum for this row
    int result;
    const char* alertType;            // null: no alert sent
    const char* alertId;
    const char* alertLevel;
    const char* alertText;
};

// Rows run in order through one registry, so the plug-in is loaded once for the whole table. The
// first two rows expect no alert and every later row exactly one. The bad-option and missing-value
// rows fail with the default id and level and an empty text.
const SampleCase kSample[] = {
    {"done", {"-r", "0", "nightly", "export"}, 0, -1, 0, nullptr, nullptr, nullptr, nullptr},
    {"no arguments", {}, 0, -1, 0, nullptr, nullptr, nullptr, nullptr},
    {"first retry", {"-r", "3", "disk", "full"}, 0, -1, 120, "WARNING", "korvend-sample", "VAR",
     "sample task retried in 120 s (retry 0): disk full"},
    {"delay grows every step", {"-r", "1"}, 7, -1, 720, "WARNING", "korvend-sample", "VAR",
     "sample task retried in 720 s (retry 7): "},
    {"delay capped", {"-r", "1"}, 59, -1, 7200, "WARNING", "korvend-sample", "VAR",
     "sample task retried in 7200 s (retry 59): "},
    {"retries used up", {"-r", "1", "x"}, 3, 3, -1, "ERROR", "korvend-sample", "VAR",
     "sample task failed (retry 3): x"},
    {"failure with own id and level", {"-r", "-4", "-i", "db1", "-l", "none", "--", "-v"}, 2, -1,
     -4, "ERROR", "db1", "NONE", "sample task failed (retry 2): -v"},
    {"bad option", {"-x", "1"}, 0, -1, -1, "ERROR", "korvend-sample", "VAR",
     "sample task failed (retry 0): "},
    {"missing option value", {"-r"}, 0, -1, -1, "ERROR", "korvend-sample", "VAR",
     "sample task failed (retry 0): "},
};

class SamplePlugin : public ::testing::Test {
protected:
    // Points the alert environment at the sandbox so the plug-in's alerts land in its recorded
    // calls; TearDown clears it so later tests run without it.
    void SetUp() override { box.SetEnvironment(); }
    void TearDown() override { alerttest::AlertSandbox::ClearEnvironment(); }

    void CheckBehaviour(const std::string& path) {
        SoManager manager;
        for (const auto& c : kSample) {
            SCOPED_TRACE(c.name);
            // Calls left from the previous row are dropped, so each row is checked against only
            // what its own Run sent.
            box.ClearCalls();
            manager.GetRetryParam().nMaxRetryNum = c.maxRetryNum;   // read by the plug-in live
            std::vector<std::string> words{path};
            words.insert(words.end(), c.words.begin(), c.words.end());
            Args args(words);
            EXPECT_EQ(manager.Run(args.path(), args.argc(), args.argv(), c.retry), c.result);
            const auto calls = box.Calls();
            if (c.alertType == nullptr) {
                EXPECT_TRUE(calls.empty());
                continue;
            }
            ASSERT_EQ(calls.size(), 1u);
            const std::vector<std::string> expected{box.Script().string(), "-i", c.alertId, "-t",
                                                    c.alertType, "-l", c.alertLevel, c.alertText};
            EXPECT_EQ(calls[0].args, expected);
        }
    }

    // Runs a program with its output in the log; returns its exit status.
    int Command(const std::vector<std::string>& words, const fs::path& log) {
        // execvp needs writable char pointers, so the words are copied and the pointer vector into
        // the copy ends with a null entry.
        std::vector<char*> argv;
        std::vector<std::string> copy(words);
        for (auto& w : copy) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // The child appends both stdout and stderr to the log that failed assertions print;
            // 127 reports that execvp could not start the program.
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        // A program ended by a signal reads as -1, which can never match the expected 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    alerttest::AlertSandbox box;
};

TEST_F(SamplePlugin, AsBuiltByTheProject) { CheckBehaviour(SAMPLEPLUGIN_PATH); }

// Only the plugin-dev component is installed into a private prefix, the sample is copied out of
// it, built with the test build's compiler and flags, and the resulting library is held to the
// same table.
TEST_F(SamplePlugin, BuiltApartFromTheInstalledKit) {
    const fs::path prefix = box.root / "prefix", work = box.root / "work", log = box.root / "log";
    ASSERT_EQ(Command({CMAKE_COMMAND, "--install", PROJECT_BINARY_DIR, "--prefix", prefix.string(),
                       "--component", "plugin-dev"},
                      log),
              0)
        << alerttest::ReadFile(log);
    // Only the kit: the user's copy of the sample, the headers and the object module.
    fs::copy(prefix / "share/korven/samples/plugin", work);
    // The prefix is given to make on its command line, so the headers and the object module are
    // found only under the install.
    ASSERT_EQ(Command({"make", "-s", "-C", work.string(), "KORVEN_PREFIX=" + prefix.string(),
                       std::string("CXX=") + PLUGIN_CXX, std::string("CXXFLAGS=") + PLUGIN_CXXFLAGS},
                      log),
              0)
        << alerttest::ReadFile(log);
    CheckBehaviour((work / "sampleplugin.so").string());
}

}  // namespace
