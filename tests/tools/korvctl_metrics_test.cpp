// korvctl_metrics_test.cpp - korvctl metrics against a real korvend: the attempt counter and the
// duration histogram read from the outcome journal never fall, however often the journal rotates
// and the daemon starts again; what cannot be read is said, never a silent 0.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "testuser.h"
#include "tooltest.h"

using testutil::ListDir;
using testutil::Process;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

namespace {

// Runs the task file with sh, so a task's "exit N" is the wrapper's exit code.
const char kWrapper[] = "#!/bin/sh\nfor f; do last=$f; done\n. \"$last\"\n";

class MetricsTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string q = dir / "q";
    Process daemon;

    void SetUp() override {
        mkdir((dir / "home").c_str(), 0755);
        mkdir(q.c_str(), 0755);
        WriteFile(dir / "home" / "runshellcmd.sh", kWrapper, 0755);
        // 1 KiB: the journal rotates every few tasks.
        WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 4 4\"\nJOURNAL_DIR=\"journal\"\nJOURNAL_MAX_KB=\"1\"\n");
    }
    void TearDown() override { Stop(); }

    std::vector<std::string> Env() const {
        return testutil::EnvWith({"KORVEND_HOME=" + (dir / "home"), "HOME=" + dir.path(), "TZ=UTC",
                                  "KORVEND_CONFIG=" + (dir / "korvend.rc")});
    }
    void Start() {
        daemon.Start({KORVEND_BIN, "-c", "korvend.rc"}, Env(), dir / "out", dir / "err", dir.path());
        ASSERT_TRUE(WaitFor([&] {
            return testutil::ReadFile(dir / "out").find("Korvend started") != std::string::npos;
        })) << testutil::ReadFile(dir / "err");
    }
    void Stop() {
        if (!daemon.Running()) return;
        daemon.Signal(SIGTERM);
        daemon.Wait();
    }
    tooltest::Result Metrics() { return tooltest::Run({KORVCTL_BIN, "metrics"}, Env(), "", dir.path()); }
    tooltest::Result History() { return tooltest::Run({KORVCTL_BIN, "history", "MAIN"}, Env(), "", dir.path()); }
    // Drops `count` task files named <prefix><n> holding `content`.
    void Drop(const std::string& prefix, int count, const std::string& content) {
        for (int i = 0; i < count; ++i)
            WriteFile(q + "/0005.20240101120000." + prefix + std::to_string(i) + ".sh", content);
    }

    // The samples of the metrics output by name with labels, such as
    // korvend_attempts_total{queue="MAIN",directory="...",to="done"}.
    static std::map<std::string, std::string> Samples(const std::string& text) {
        std::map<std::string, std::string> samples;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            size_t blank = line.rfind(' ');
            samples[line.substr(0, blank)] = line.substr(blank + 1);
        }
        return samples;
    }
    std::string Labels(const std::string& extra = "") const {
        return "{queue=\"MAIN\",directory=\"" + q + "\"" + extra + "}";
    }
    long Value(const std::map<std::string, std::string>& samples, const std::string& key) const {
        auto found = samples.find(key);
        return found == samples.end() ? -1 : std::stol(found->second);
    }
    long Attempts(const std::map<std::string, std::string>& samples) const {
        long sum = 0;
        for (const char* to : {"done", "retry", "failed", "cancelled"})
            sum += Value(samples, "korvend_attempts_total" + Labels(",to=\"" + std::string(to) + "\""));
        return sum;
    }
};

TEST_F(MetricsTest, AttemptCounterNeverFallsAcrossRotationsAndRestarts) {
    constexpr int kBatches = 4, kPerBatch = 50;
    long previous = 0;
    Start();
    for (int batch = 0; batch < kBatches; ++batch) {
        SCOPED_TRACE(batch);
        if (batch == 2) {   // the daemon stops and starts again between batches
            Stop();
            Start();
        }
        for (int i = 0; i < kPerBatch; ++i) {
            char name[64];
            snprintf(name, sizeof name, "0005.20240101120000.b%dt%02d.sh", batch, i);
            WriteFile(q + "/" + name, i % 5 == 0 ? "exit 125\n" : "exit 0\n");   // every fifth fails for good
        }
        const long wanted = static_cast<long>(batch + 1) * kPerBatch;
        // Read while the batch runs: every reading at least the one before.
        bool reached = WaitFor([&] {
            tooltest::Result r = Metrics();
            EXPECT_EQ(0, r.code) << r.err;
            long now = Attempts(Samples(r.out));
            EXPECT_GE(now, previous) << r.out;
            previous = std::max(previous, now);
            return now == wanted;
        }, 60000);
        ASSERT_TRUE(reached) << "attempts counted: " << previous << "\n" << Metrics().out;
    }
    ASSERT_TRUE(testutil::Exists(dir / "journal" / "MAIN.journal.1")) << "the journal rotated";
    EXPECT_LT(testutil::ReadFile(dir / "journal" / "MAIN.journal").size(), 2048u);

    std::map<std::string, std::string> samples = Samples(Metrics().out);
    EXPECT_EQ(160, Value(samples, "korvend_attempts_total" + Labels(",to=\"done\"")));
    EXPECT_EQ(40, Value(samples, "korvend_attempts_total" + Labels(",to=\"failed\"")));
    EXPECT_EQ(200, Value(samples, "korvend_attempt_duration_seconds_count" + Labels()));
    EXPECT_EQ(200, Value(samples, "korvend_attempt_duration_seconds_bucket" + Labels(",le=\"+Inf\"")));
    EXPECT_EQ(1, Value(samples, "korvend_queue_served" + Labels()));
    EXPECT_EQ(0, Value(samples, "korvend_queue_running_tasks" + Labels()));
    EXPECT_EQ(1, Value(samples, "korvend_journal_up" + Labels()));
    // The gauge of what the two files hold is below the total once the journal has rotated.
    EXPECT_LT(Value(samples, "korvend_journal_attempts" + Labels(",to=\"done\"")), 160);
    EXPECT_NE(std::string::npos, Metrics().out.find("# TYPE korvend_attempts_total counter\n"));
    EXPECT_NE(std::string::npos, Metrics().out.find("# TYPE korvend_attempt_duration_seconds histogram\n"));

    Stop();
    samples = Samples(Metrics().out);
    EXPECT_EQ(0, Value(samples, "korvend_queue_served" + Labels()));
    EXPECT_EQ(200, Attempts(samples)) << "a stopped daemon's totals stay";
}

// Every series that a HELP line names moves when its event happens. Each step drives one event
// and names the samples it must bring to a value; a series that no step (and no other test of this
// file) drives fails the test, so a series added later needs a driver here.
TEST_F(MetricsTest, EverySeriesMovesWithItsEvent) {
    WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 4 4\"\nJOURNAL_DIR=\"journal\"\nQUEUE_LATE=\"late 1 1\"\n");
    const std::string late = "{queue=\"LATE\",directory=\"" + (dir / "late") + "\"}";
    auto korvctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), KORVCTL_BIN);
        return tooltest::Run(args, Env(), "", dir.path());
    };
    std::set<std::string> driven = {
        "korvend_journal_up",                      // AnUnreadableJournalIsSaid
        "korvend_failure_hooks_dropped_total",     // DroppedFailureHooksAreCounted
    };
    // A sample, by its full name and labels, as a number; -1 when absent.
    auto expect = [&](const std::map<std::string, std::string>& samples, const std::string& key, double wanted) {
        auto found = samples.find(key);
        const double value = found == samples.end() ? -1 : std::stod(found->second);
        driven.insert(key.substr(0, key.find('{')));
        return value == wanted;
    };
    struct Step {
        const char* event;
        std::function<void()> act;
        std::function<bool(const std::map<std::string, std::string>&)> moved;
    };
    const std::string to = ",to=\"";
    const std::vector<Step> steps = {
        {"files waiting for a daemon that does not run",
         [&] {
             WriteFile(q + "/0005.20240101120000.first.sh", "exit 0\n");
             WriteFile(q + "/not-a-task", "");
         },
         [&](const auto& m) {
             return expect(m, "korvend_queue_up" + Labels(), 1) && expect(m, "korvend_queue_up" + late, 0) &&
                    expect(m, "korvend_queue_served" + Labels(), 0) &&
                    expect(m, "korvend_queue_tasks" + Labels(",state=\"new\""), 1) &&
                    expect(m, "korvend_queue_tasks" + Labels(",state=\"rejected\""), 1) &&
                    !expect(m, "korvend_queue_oldest_task_age_seconds" + Labels(",state=\"new\""), 0);
         }},
        {"the daemon starts and runs the file", [&] { Start(); },
         [&](const auto& m) {
             return expect(m, "korvend_queue_served" + Labels(), 1) && expect(m, "korvend_queue_up" + late, 1) &&
                    expect(m, "korvend_queue_tasks" + Labels(",state=\"new\""), 0) &&
                    expect(m, "korvend_attempts_total" + Labels(to + "done\""), 1) &&
                    expect(m, "korvend_journal_attempts" + Labels(to + "done\""), 1) &&
                    expect(m, "korvend_attempt_duration_seconds_count" + Labels(), 1) &&
                    expect(m, "korvend_attempt_duration_seconds_bucket" + Labels(",le=\"+Inf\""), 1) &&
                    !expect(m, "korvend_attempt_duration_seconds_sum" + Labels(), -1);
         }},
        {"a hold", [&] { ASSERT_EQ(0, korvctl({"hold", "MAIN"}).code); },
         [&](const auto& m) { return expect(m, "korvend_queue_held" + Labels(), 1); }},
        {"a release", [&] { ASSERT_EQ(0, korvctl({"release", "MAIN"}).code); },
         [&](const auto& m) { return expect(m, "korvend_queue_held" + Labels(), 0); }},
        {"a task that asks for a retry", [&] { WriteFile(q + "/0005.20240101120000.again.sh", "exit 1\n"); },
         [&](const auto& m) {
             const auto due = m.find("korvend_queue_retry_next_due_timestamp_seconds" + Labels());
             driven.insert("korvend_queue_retry_next_due_timestamp_seconds");
             return expect(m, "korvend_attempts_total" + Labels(to + "retry\""), 1) &&
                    expect(m, "korvend_journal_attempts" + Labels(to + "retry\""), 1) &&
                    expect(m, "korvend_queue_tasks" + Labels(",state=\"retry\""), 1) && due != m.end() &&
                    std::stol(due->second) > time(nullptr);
         }},
        {"a task that fails for good", [&] { WriteFile(q + "/0005.20240101120000.broken.sh", "exit 125\n"); },
         [&](const auto& m) {
             return expect(m, "korvend_attempts_total" + Labels(to + "failed\""), 1) &&
                    expect(m, "korvend_journal_attempts" + Labels(to + "failed\""), 1) &&
                    expect(m, "korvend_queue_tasks" + Labels(",state=\"failed\""), 1);
         }},
        {"a task that runs", [&] { WriteFile(q + "/0005.20240101120000.sleeper.sh", "sleep 300\n"); },
         [&](const auto& m) {
             return expect(m, "korvend_queue_running_tasks" + Labels(), 1) &&
                    expect(m, "korvend_queue_tasks" + Labels(",state=\"scheduled\""), 1);
         }},
        {"its cancel",
         [&] { ASSERT_EQ(0, korvctl({"cancel", "MAIN", "0005.20240101120000_0.sleeper.sh"}).code); },
         [&](const auto& m) {
             return expect(m, "korvend_attempts_total" + Labels(to + "cancelled\""), 1) &&
                    expect(m, "korvend_journal_attempts" + Labels(to + "cancelled\""), 1) &&
                    expect(m, "korvend_attempts_total" + Labels(to + "failed\""), 1) &&
                    expect(m, "korvend_queue_running_tasks" + Labels(), 0) &&
                    expect(m, "korvend_queue_tasks" + Labels(",state=\"failed\""), 2);
         }},
    };
    std::string last;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.event);
        step.act();
        EXPECT_TRUE(WaitFor([&] {
            last = Metrics().out;
            return step.moved(Samples(last));
        }, 20000)) << last;
    }
    // The age of the oldest failed task grows with the clock, and so does the time of the figures.
    std::map<std::string, std::string> before = Samples(Metrics().out);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::map<std::string, std::string> after = Samples(last = Metrics().out);
    for (const std::string& key : {"korvend_queue_oldest_task_age_seconds" + Labels(",state=\"failed\""),
                                   std::string("korvctl_metrics_timestamp_seconds")}) {
        EXPECT_GT(std::stol(after[key]), std::stol(before[key])) << key;
        driven.insert(key.substr(0, key.find('{')));
    }
    std::istringstream help(last);
    for (std::string line; std::getline(help, line);)
        if (line.rfind("# HELP ", 0) == 0) {
            const std::string series = line.substr(7, line.find(' ', 7) - 7);
            // A histogram's samples carry _bucket, _sum and _count after its name.
            EXPECT_TRUE(driven.count(series) || driven.count(series + "_count")) << "no step drives " << series;
        }
}

// A journal kept under the name made from the queue's directory is taken over at start: the count
// goes on from it.
TEST_F(MetricsTest, AnOlderJournalNameIsTakenOver) {
    mkdir((dir / "journal").c_str(), 0755);
    std::string older;
    for (char c : q.substr(1)) older += c == '/' ? std::string("%2F") : std::string(1, c);
    older = dir / "journal" / (older + ".journal");
    const std::string head = " queue=" + q + " pid=1 slot=0 kind=sh retry=0 file=";
    WriteFile(older, "2024-01-01T12:00:00.000Z start" + head + "a.sh\n"
                     "2024-01-01T12:00:01.000Z end" + head + "a.sh result=0 exit=0 ms=1000 to=done\n");
    EXPECT_EQ(1, Value(Samples(Metrics().out), "korvend_attempts_total" + Labels(",to=\"done\"")))
        << "korvctl reads the older name";
    Start();
    EXPECT_TRUE(testutil::Exists(dir / "journal" / "MAIN.journal"));
    EXPECT_FALSE(testutil::Exists(older));
    WriteFile(q + "/0005.20240101120000.b.sh", "exit 0\n");
    EXPECT_TRUE(WaitFor([&] {
        return Value(Samples(Metrics().out), "korvend_attempts_total" + Labels(",to=\"done\"")) == 2;
    })) << Metrics().out;
}

// A journal that cannot be read gives korvend_journal_up 0 and exit 1, and no counter at all.
TEST_F(MetricsTest, AnUnreadableJournalIsSaid) {
    mkdir((dir / "journal").c_str(), 0755);
    mkdir((dir / "journal" / "MAIN.journal").c_str(), 0755);   // a directory: read(2) fails
    tooltest::Result r = Metrics();
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("MAIN.journal")) << r.err;
    std::map<std::string, std::string> samples = Samples(r.out);
    EXPECT_EQ(0, Value(samples, "korvend_journal_up" + Labels()));
    EXPECT_EQ(-1, Value(samples, "korvend_attempts_total" + Labels(",to=\"done\""))) << r.out;
    EXPECT_EQ(1, Value(samples, "korvend_queue_up" + Labels())) << "the other figures are still given";
}

// A flood of failures: the hook's limits come from korvend.rc, and every call dropped beyond them is
// counted, across a restart too.
TEST_F(MetricsTest, DroppedFailureHooksAreCounted) {
    WriteFile(dir / "hook.sh", "#!/bin/sh\nsleep 30\n", 0755);
    WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 4 4\"\nJOURNAL_DIR=\"journal\"\nON_FAILURE=\"" + (dir / "hook.sh") +
                                      "\"\nON_FAILURE_MAX_RUNNING=\"1\"\nON_FAILURE_MAX_WAITING=\"1\"\n"
                                      "ON_FAILURE_TIME_LIMIT_SEC=\"20\"\n");
    Start();
    Drop("fail", 8, "exit 125\n");
    // One hook runs (for 20 s), one call waits: the other six are dropped.
    const std::string dropped = "korvend_failure_hooks_dropped_total" + Labels();
    ASSERT_TRUE(WaitFor([&] {
        std::map<std::string, std::string> samples = Samples(Metrics().out);
        return Value(samples, "korvend_attempts_total" + Labels(",to=\"failed\"")) == 8 && Value(samples, dropped) == 6;
    }, 30000)) << Metrics().out;
    tooltest::Result r = Metrics();
    EXPECT_NE(std::string::npos, r.out.find("# TYPE korvend_failure_hooks_dropped_total counter\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("# HELP korvend_failure_hooks_dropped_total ")) << r.out;
    daemon.Signal(SIGKILL);   // no wait for the hook's time limit
    daemon.Wait();
    WriteFile(dir / "korvend.rc", "QUEUE_MAIN=\"q 4 4\"\nJOURNAL_DIR=\"journal\"\n");
    Start();
    EXPECT_EQ(6, Value(Samples(Metrics().out), dropped)) << "the count outlives the daemon";
}

// A journal directory others may write, or a journal file of another user, is neither read by
// korvctl nor written by the daemon: lines a user planted there are never shown as outcomes.
TEST_F(MetricsTest, AJournalOfAnotherUserIsNeitherReadNorWritten) {
    testutil::TestUser planter;
    const std::string journal = dir / "journal";
    const std::string forged = "2026-12-13T19:41:45.123Z end queue=" + q +
                               " pid=1 slot=0 kind=sh retry=0 file=forged.sh result=0 exit=0 ms=1 to=done\n";
    struct Case {
        const char* label;
        mode_t directoryMode;
        const char* why;   // what korvctl says
    } const kCases[] = {
        {"directory open to others", 01777, "may be written by its group or by others"},
        {"file of another user", 0755, "belongs to user " },
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        testutil::RunQuietly({"/bin/rm", "-rf", journal});
        ASSERT_EQ(0, mkdir(journal.c_str(), 0755));
        ASSERT_EQ(0, chmod(journal.c_str(), c.directoryMode));
        if (c.directoryMode & S_IWOTH) {
            ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
            ASSERT_EQ(0, testutil::RunQuietly(planter.Run({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", forged,
                                                            journal + "/MAIN.journal"})));
        } else {
            WriteFile(journal + "/MAIN.journal", forged);
            ASSERT_EQ(0, chown((journal + "/MAIN.journal").c_str(), planter.uid(), planter.gid()));
        }
        struct stat planted;
        ASSERT_EQ(0, stat((journal + "/MAIN.journal").c_str(), &planted));
        ASSERT_EQ(planter.uid(), planted.st_uid);

        tooltest::Result history = History();
        EXPECT_EQ(std::string::npos, history.out.find("forged.sh")) << history.out;
        EXPECT_NE(std::string::npos, history.err.find(c.why)) << history.err;
        tooltest::Result metrics = Metrics();
        EXPECT_EQ(1, metrics.code);
        EXPECT_EQ(0, Value(Samples(metrics.out), "korvend_journal_up" + Labels())) << metrics.out;
        EXPECT_NE(std::string::npos, metrics.err.find(c.why)) << metrics.err;

        Start();
        Drop(std::string("ok") + (c.directoryMode & S_IWOTH ? "a" : "b"), 1, "exit 0\n");
        ASSERT_TRUE(WaitFor([&] {
            for (const std::string& name : ListDir(q))
                if (name.find(".sh") != std::string::npos) return false;
            return testutil::Exists(q + "/.scheduled") && ListDir(q + "/.scheduled").empty();
        }, 20000)) << "the task ran";
        Stop();
        EXPECT_EQ(forged, testutil::ReadFile(journal + "/MAIN.journal")) << "the daemon did not write to it";
        const std::string err = testutil::ReadFile(dir / "err");
        EXPECT_TRUE(err.find("keeps no outcome journal") != std::string::npos ||
                    err.find("no outcome journal is kept") != std::string::npos)
            << err;
    }
}

}  // namespace
