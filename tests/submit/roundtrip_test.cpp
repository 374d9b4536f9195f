// roundtrip_test.cpp - a task submitted through parvex.so is picked up and run by the real korvend.
#include "parvex_fixture.h"

#include <algorithm>
#include <csignal>

namespace {

// Reference wrapper: korvend calls it as "runshellcmd.sh -s -r <retry> -R -f <task file>". It
// records the call and the file's content, then runs the file's first line as the task.
const char kWrapper[] =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "{ echo \"args: $*\"; cat \"$last\"; } >> \"$KORVEND_HOME/runs.log\"\n"
    "head -n 1 \"$last\" > \"$KORVEND_HOME/first.sh\"\n"
    "exec sh \"$KORVEND_HOME/first.sh\"\n";

class RoundTrip : public ParvexWorld {};

TEST_F(RoundTrip, KorvendRunsWhatCreateFileQueued) {
    const std::string home = root / "home";
    qvtest::writeFile(home + "/runshellcmd.sh", kWrapper);
    ASSERT_EQ(chmod((home + "/runshellcmd.sh").c_str(), 0755), 0);
    qvtest::writeFile(root / "korvend.rc", "QUEUE_PRODUCERS=\"" + (root / "var/taskqueue") + " 1 1\"\n");

    const std::string marker = root / "ran";
    const std::string command = "echo done > '" + marker + "'";
    ASSERT_EQ(create("normal", command.c_str(), nullptr, nullptr, "node7-J42", nullptr, "job info line", 3), 0);
    ASSERT_EQ(queued().size(), 1u);
    const std::string name = queued()[0];

    testutil::Process daemon;
    daemon.Start({KORVEND_BIN, "-c", root / "korvend.rc"},
                 testutil::EnvWith({"HOME=" + root.path(), "KORVEND_HOME=" + home}), root / "korvend.out",
                 root / "korvend.err", root.path());
    bool ran = testutil::WaitFor([&] { return qvtest::readFile(marker) == "done\n"; }, 60000);
    // The queue root ends with the three subdirectories and the daemon's attempt record alone.
    bool filed = ran && testutil::WaitFor([&] {
        std::vector<std::string> entries = queued();
        entries.erase(std::remove(entries.begin(), entries.end(), ".korvend"), entries.end());
        return ListDir(root / "var/taskqueue/.scheduled").empty() &&
               entries == std::vector<std::string>{".failed", ".retry", ".scheduled"};
    });
    daemon.Signal(SIGTERM);
    const int status = daemon.Wait(60000);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(ran) << qvtest::readFile(root / "korvend.out") << qvtest::readFile(root / "korvend.err");
    EXPECT_TRUE(filed) << "a task that succeeded is deleted";
    EXPECT_EQ(ListDir(root / "var/taskqueue/.failed"), std::vector<std::string>{});
    EXPECT_EQ(ListDir(root / "var/taskqueue/.retry"), std::vector<std::string>{});

    // The daemon read the name as priority 100, retry 0, the rest as the task's own name.
    std::string runs = qvtest::readFile(home + "/runs.log");
    const std::string stamp = name.substr(5, 14);
    const std::string canonical = "0100." + stamp + "_0.node7-J42.S0.T" + stamp + "-1.R0003.sh";
    EXPECT_EQ(runs, "args: -s -r 0 -R -f " + (root / "var/taskqueue/.scheduled/") + canonical + "\n" + command +
                        "\njob info line\n");
}

}  // namespace
