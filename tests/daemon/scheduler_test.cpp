// Queues in-process: orderings, admission, hand-over, filing by result, scanning the root.
// Tasks here are small CTask kinds whose Run() blocks or returns a chosen result, so the real
// slots, worker threads and file moves are exercised without outside programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "korvend.h"
#include "scan.h"
#include "scheduler.h"
#include "syslog_record.h"
#include "testutil.h"

using testutil::Exists;
using testutil::ListDir;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

namespace {

// Tasks that block until the gate opens; they record how many run and in which threads.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int running = 0;
    int started = 0;
    std::set<std::thread::id> threads;
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

class GatedTask : public CTask {
public:
    GatedTask(Gate& gate, int priority, const char* name, int result = 0)
        : CTask(new FileParser(priority, 1704110400L, TASK_SH, 0, name)), m_gate(gate), m_result(result) {}
    // A task of the given file name, for tests that need its file in the queue's directories.
    GatedTask(Gate& gate, const char* fileName) : CTask(new FileParser(fileName)), m_gate(gate), m_result(0) {}
    int32_t Run() override {
        std::unique_lock<std::mutex> lock(m_gate.mutex);
        ++m_gate.running;
        ++m_gate.started;
        m_gate.threads.insert(std::this_thread::get_id());
        m_gate.opened.wait(lock, [this] { return m_gate.open; });
        --m_gate.running;
        return m_result;
    }

private:
    Gate& m_gate;
    int m_result;
};

class ThrowingTask : public CTask {
public:
    using CTask::CTask;
    int32_t Run() override { throw std::runtime_error("runner bug"); }
};

class FixedTask : public CTask {
public:
    FixedTask(FileParser* parser, int result) : CTask(parser), m_result(result) {}
    int32_t Run() override { return m_result; }

private:
    int m_result;
};

int RunningOf(Gate& gate) {
    std::lock_guard<std::mutex> lock(gate.mutex);
    return gate.running;
}

// Queues and gates belong to the fixture, so that a test that ends early (a failed ASSERT
// included) still opens every gate before a queue's destructor waits for its running tasks;
// nothing new starts while the queues are taken down.
class SchedulerTest : public ::testing::Test {
protected:
    void TearDown() override {
        g_isTerminated = true;
        for (auto& gate : m_gates) gate.Open();
        m_queues.clear();
        g_isTerminated = false;
        MaxFailedRetry = 60;
    }
    Gate& NewGate() { return m_gates.emplace_back(); }
    CScheduler& NewQueue(const std::string& path, int slots, int maxLowPriority) {
        m_queues.push_back(std::make_unique<CScheduler>(path.c_str(), slots, maxLowPriority, 20));
        return *m_queues.back();
    }
    // Lets every gated task finish and waits for the queue's threads.
    void Drain(Gate& gate, CScheduler& queue) {
        gate.Open();
        queue.waitForThreads();
    }
    TempDir dir;

private:
    std::deque<Gate> m_gates;   // a deque keeps every gate where its tasks found it
    std::vector<std::unique_ptr<CScheduler>> m_queues;
};

// ---------------------------------------------------------------------------------------------

TEST(Orderings, PendingByPriorityThenAgeRetryByDueTime) {
    struct Case {
        const char* a;
        const char* b;
        bool pendingBefore;   // a before b in the pending set
        bool retryBefore;     // a before b in the retry set
    };
    const Case kCases[] = {
        {"0001.20240101120000_0.x.sh", "0002.20230101120000_0.x.sh", true, false},
        {"0002.20230101120000_0.x.sh", "0002.20240101120000_0.x.sh", true, true},
        {"0002.20240101120000_1.x.sh", "0002.20240101120000_2.x.sh", true, true},
        {"0002.20240101120000_1.sh", "0002.20240101120000_1.a.sh", true, true},
        {"0002.20240101120000_1.a.sh", "0002.20240101120000_1.b.sh", true, true},
        {"0002.20240101120000_1.a.sh", "0002.20240101120000_1.a.so", true, true},
        {"0002.20240101120000_1.a.so", "0002.20240101120000_1.a.sh", false, false},
    };
    Comparator<CTask> pending;
    RetryComparator retry;
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        ShellTask a(new FileParser(c.a)), b(new FileParser(c.b));
        EXPECT_EQ(pending(&a, &b), c.pendingBefore);
        EXPECT_EQ(retry(&a, &b), c.retryBefore);
        EXPECT_FALSE(pending(&a, &a));
    }
}

TEST_F(SchedulerTest, AdmissionRule) {
    CScheduler queue(dir.path().c_str(), 4, 2, 20);
    struct Case {
        int candidate, ordinaryCount, bestRunning;
        bool startable;
    };
    const Case kCases[] = {
        {25, 1, 9999, true},  {25, 2, 9999, false}, {15, 2, 9999, true},  {20, 2, 9999, false},
        {30, 0, 0, false},    {29, 0, 0, true},     {19, 4, 0, true},     {9999, 0, 9999, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.candidate);
        ShellTask t(new FileParser(c.candidate, 0, TASK_SH, 0, nullptr));
        EXPECT_EQ(queue.isTaskStartable(&t, c.ordinaryCount, c.bestRunning), c.startable);
    }
    EXPECT_FALSE(queue.isTaskStartable(nullptr, 0, 9999));
}

TEST_F(SchedulerTest, OrdinaryCapKeepsSlotsForUrgentTasks) {
    Gate& gate = NewGate();
    CScheduler& queue = NewQueue(dir.path(), 4, 2);
    for (int i = 0; i < 4; ++i) queue.AddTask(new GatedTask(gate, 25, std::to_string(i).c_str()));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(gate) == 2; }));
    EXPECT_EQ(queue.GetRunningCount(), 2);
    EXPECT_EQ(queue.PendingCount(), 2u);
    queue.AddTask(new GatedTask(gate, 15, "urgent"));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(gate) == 3; }));
    EXPECT_EQ(queue.PendingCount(), 2u);
    Drain(gate, queue);
    EXPECT_EQ(queue.PendingCount(), 0u);
}

TEST_F(SchedulerTest, PriorityTwentyDoesNotCountTowardTheCap) {
    for (int priority : {20, 21}) {
        SCOPED_TRACE(priority);
        Gate& gate = NewGate();
        CScheduler& queue = NewQueue(dir / std::to_string(priority), 4, 1);
        for (int i = 0; i < 4; ++i) queue.AddTask(new GatedTask(gate, priority, std::to_string(i).c_str()));
        int expected = priority == 20 ? 4 : 1;
        ASSERT_TRUE(WaitFor([&] { return RunningOf(gate) == expected; }));
        EXPECT_EQ(queue.GetRunningCount(), expected);
        Drain(gate, queue);
    }
}

TEST_F(SchedulerTest, CapZeroStartsOnlyUrgentTasks) {
    Gate& gate = NewGate();
    CScheduler& queue = NewQueue(dir.path(), 3, 0);
    queue.AddTask(new GatedTask(gate, 20, "ordinary"));
    for (int i = 0; i < 3; ++i) queue.AddTask(new GatedTask(gate, 5, std::to_string(i).c_str()));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(gate) == 3; }));
    EXPECT_EQ(queue.PendingCount(), 1u);
    gate.Open();
    // The ordinary task still never starts; take it down with the queue.
    ASSERT_TRUE(WaitFor([&] { return queue.GetRunningCount() == 0; }));
    EXPECT_EQ(queue.PendingCount(), 1u);
}

TEST_F(SchedulerTest, DistanceRuleHoldsBackMuchLessUrgentTasks) {
    Gate& gate = NewGate();
    CScheduler& queue = NewQueue(dir.path(), 4, 4);
    queue.AddTask(new GatedTask(gate, 0, "best"));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(gate) == 1; }));
    queue.AddTask(new GatedTask(gate, 30, "far"));
    EXPECT_EQ(queue.PendingCount(), 1u);
    queue.AddTask(new GatedTask(gate, 29, "near"));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(gate) == 2; }));
    EXPECT_EQ(queue.PendingCount(), 1u);   // 30 waits for the priority-0 task
    Drain(gate, queue);
    EXPECT_EQ(queue.PendingCount(), 0u);
}

// When the task that held the others back finishes, every slot that is free takes one of them
// at once, not just the finishing task's own slot: the rest must not wait for the next scan.
TEST_F(SchedulerTest, HeldBackTasksFillEveryFreeSlotWhenTheBestFinishes) {
    Gate& best = NewGate();
    Gate& others = NewGate();
    CScheduler& queue = NewQueue(dir.path(), 5, 5);
    queue.AddTask(new GatedTask(best, 0, "best"));
    queue.AddTask(new GatedTask(others, 29, "near"));
    for (const char* name : {"far1", "far2", "far3"}) queue.AddTask(new GatedTask(others, 30, name));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(best) == 1 && RunningOf(others) == 1; }));
    EXPECT_EQ(queue.PendingCount(), 3u);
    best.Open();
    EXPECT_TRUE(WaitFor([&] { return RunningOf(others) == 4; })) << RunningOf(others) << " running";
    EXPECT_EQ(queue.PendingCount(), 0u);
    EXPECT_EQ(queue.GetRunningCount(), 4);
}

TEST_F(SchedulerTest, NoSlotsOrAStopStartNothing) {
    Gate gate;
    gate.Open();
    CScheduler none(dir.path().c_str(), 0, 5, 20);
    none.AddTask(new GatedTask(gate, 1, "a"));
    EXPECT_EQ(none.PendingCount(), 1u);
    TempDir other;
    CScheduler negative(other.path().c_str(), -3, 5, 20);
    negative.AddTask(new GatedTask(gate, 1, "b"));
    EXPECT_EQ(negative.GetSlotCount(), 0);
    g_isTerminated = true;
    TempDir third;
    CScheduler stopped(third.path().c_str(), 2, 2, 20);
    stopped.AddTask(new GatedTask(gate, 1, "c"));
    EXPECT_EQ(stopped.PendingCount(), 1u);
    EXPECT_EQ(gate.started, 0);
}

TEST_F(SchedulerTest, FinishingThreadTakesTheNextTask) {
    Gate& gate = NewGate();
    gate.Open();
    CScheduler& queue = NewQueue(dir.path(), 1, 1);
    // Hold the queue's only slot until all eight are pending.
    Gate& first = NewGate();
    queue.AddTask(new GatedTask(first, 1, "first"));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(first) == 1; }));
    for (int i = 0; i < 8; ++i) queue.AddTask(new GatedTask(gate, 5, std::to_string(i).c_str()));
    EXPECT_EQ(queue.PendingCount(), 8u);
    first.Open();
    queue.waitForThreads();
    EXPECT_EQ(first.threads.size(), 1u);
    EXPECT_EQ(gate.threads, first.threads);   // all in the one worker thread
    EXPECT_EQ(gate.started, 8);
}

// A slot is held by the task that runs in it, and by the pending task handed over to the
// worker that frees it. The slots are read only while no worker can change them.
TEST_F(SchedulerTest, IsRunningTellsWhichTaskHoldsASlot) {
    Gate& first = NewGate();
    Gate& second = NewGate();
    CScheduler& queue = NewQueue(dir.path(), 1, 1);
    CTask* running = new GatedTask(first, 1, "running");
    CTask* pending = new GatedTask(second, 2, "pending");
    queue.AddTask(running);
    queue.AddTask(pending);
    ASSERT_TRUE(WaitFor([&] { return RunningOf(first) == 1; }));
    EXPECT_FALSE(queue.IsRunning(nullptr));
    EXPECT_TRUE(queue.IsRunning(running));
    EXPECT_FALSE(queue.IsRunning(pending));
    first.Open();
    ASSERT_TRUE(WaitFor([&] { return RunningOf(second) == 1; }));
    EXPECT_TRUE(queue.IsRunning(pending));
    Drain(second, queue);
}

TEST_F(SchedulerTest, FilesEachTaskByItsResult) {
    struct Case {
        const char* name;
        int result;
        int maxFailedRetry;
        const char* where;   // ".failed", ".retry" or "" for deleted
        int retryInNewName;
    };
    const Case kCases[] = {
        {"0010.20240101110000_0.ok.sh", 0, 60, "", 0},
        {"0010.20240101110000_0.bad.sh", -1, 60, ".failed", 0},
        {"0010.20240101110000_0.later.so", 300, 60, ".retry", 1},
        {"0010.20240101110000_2.third.sh", 10, 3, ".failed", 3},
        {"0010.20240101110000_0.once.sh", 10, 1, ".failed", 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir queueDir;
        MaxFailedRetry = c.maxFailedRetry;
        CScheduler queue(queueDir.path().c_str(), 1, 1, 20);
        WriteFile(queueDir / ".scheduled" / c.name, "content");
        time_t before = time(nullptr);
        queue.AddTask(new FixedTask(new FileParser(c.name), c.result));
        queue.waitForThreads();
        time_t after = time(nullptr);
        EXPECT_TRUE(ListDir(queueDir / ".scheduled").empty());
        for (const char* sub : {".failed", ".retry"}) {
            auto files = ListDir(queueDir / sub);
            if (std::string(sub) != c.where) {
                EXPECT_TRUE(files.empty()) << sub;
                continue;
            }
            ASSERT_EQ(files.size(), 1u) << sub;
            FileParser filed(files[0].c_str());
            ASSERT_TRUE(filed.m_bValid);
            EXPECT_EQ(testutil::ReadFile(queueDir / sub / files[0]), "content");
            EXPECT_EQ(filed.m_nRetry, c.retryInNewName);
            if (c.result > 0) {
                EXPECT_GE(filed.m_tTime, before + c.result);
                EXPECT_LE(filed.m_tTime, after + c.result);
            }
        }
        EXPECT_EQ(queue.RetryCount(), std::string(c.where) == ".retry" ? 1u : 0u);
    }
}

TEST_F(SchedulerTest, ExceptionFromRunFailsTheTaskAndFreesTheSlot) {
    const char* name = "0010.20240101110000_0.throws.sh";
    CScheduler queue(dir.path().c_str(), 1, 1, 20);
    WriteFile(dir / ".scheduled" / name, "x");
    queue.AddTask(new ThrowingTask(new FileParser(name)));
    queue.waitForThreads();
    EXPECT_TRUE(Exists(dir / ".failed" / name));
    EXPECT_EQ(queue.GetRunningCount(), 0);
}

TEST_F(SchedulerTest, ScanMovesAcceptedFilesAndLeavesTheRest) {
    CScheduler queue(dir.path().c_str(), 0, 0, 20);   // nothing runs: files stay in .scheduled
    WriteFile(dir / "0001.20240101120000.job.sh", "a");
    WriteFile(dir / "notes.txt", "b");
    WriteFile(dir / ".0001.20240101120000.hidden.sh", "c");
    mkdir((dir / "0002.20240101120000.dir.sh").c_str(), 0755);
    symlink("0001.20240101120000.job.sh", (dir / "0003.20240101120000.link.sh").c_str());
    queue.CheckAndAddNewTasks();
    EXPECT_EQ(ListDir(dir / ".scheduled"), std::vector<std::string>{"0001.20240101120000_0.job.sh"});
    EXPECT_EQ(ListDir(dir.path()),
              (std::vector<std::string>{".0001.20240101120000.hidden.sh", ".failed", ".retry", ".scheduled",
                                        "0002.20240101120000.dir.sh", "0003.20240101120000.link.sh", "notes.txt"}));
    EXPECT_EQ(queue.PendingCount(), 1u);
}

// The names a scan of `root` reads, in the order it takes them.
std::vector<std::string> ScannedOrder(const std::string& root) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    NameStore store;
    std::vector<std::string> order;
    for (const char* name : ReadRoot(fd, store)) order.push_back(name);
    close(fd);
    return order;
}

// The pending order as its rules state it, then the entry names bytewise (names equal in every
// field share one canonical name: one of them moves first, the same one at every scan).
bool PendingOrderBefore(const std::string& a, const std::string& b) {
    FileParser pa(a.c_str()), pb(b.c_str());
    if (pa.m_nPriority != pb.m_nPriority) return pa.m_nPriority < pb.m_nPriority;
    if (pa.m_tTime != pb.m_tTime) return pa.m_tTime < pb.m_tTime;
    if (pa.m_nRetry != pb.m_nRetry) return pa.m_nRetry < pb.m_nRetry;
    if (!pa.m_strName != !pb.m_strName) return !pa.m_strName;
    if (pa.m_strName && strcmp(pa.m_strName, pb.m_strName) != 0) return strcmp(pa.m_strName, pb.m_strName) < 0;
    if (pa.m_eType != pb.m_eType) return pa.m_eType < pb.m_eType;
    return strcmp(a.c_str(), b.c_str()) < 0;
}

TEST(ScanOrder, RootNamesInPendingOrderTiesByEntryName) {
    TempDir dir;
    // In the order expected; created in another.
    const std::vector<std::string> kOrdered = {
        "0001.20250101120000.z.sh",            // priority first, whatever the age
        "0002.20230101120000.z.sh",            // then the older stamp
        "0002.20240101120000.sh",              // no name before any name
        "0002.20240101120000.",                // an empty name before a longer one
        "0002.20240101120000.a.sh",
        "0002.20240101120000.a.so",            // the type last
        "0002.20240101120000.b.sh",
        "0002.20240101120000_1.a.sh",          // retry before the name
        "0003.20240101120000.J1234567.sh",     // names alike in their first bytes
        "0003.20240101120000.J1234567-a.sh",
        "0003.20240101120000.J1234567-b.sh",
        "0003.20240101120000.z.sh",
        "0003.20240101120000.\xc3\xa9t\xc3\xa9.sh",   // bytes above 0x7f after ASCII
        "0005.20240101120000_0.x.sh",          // equal in every field: by entry name
        "0005.20240101120000_00.x.sh",
        "5.20240101120000.x.sh",
        "9999.20240101120000.x.sh",
        "99999.20240101120000.x.sh",
    };
    for (size_t i = kOrdered.size(); i-- > 0;) WriteFile(dir / kOrdered[(i * 7) % kOrdered.size()], "x");
    // Never read: rejected names, hidden names, what is not a regular file.
    for (const char* left : {"notes.txt", "0001.2024010112000.x.sh", "abc.20240101120000.x.sh",
                             "0001.20240101120000_.x.sh", "0001."})
        WriteFile(dir / left, "x");
    WriteFile(dir / ".0000.20240101120000.hidden.sh", "x");
    mkdir((dir / "0000.20240101120000.dir.sh").c_str(), 0755);
    symlink("0001.20250101120000.z.sh", (dir / "0000.20240101120000.link.sh").c_str());
    mkfifo((dir / "0000.20240101120000.fifo.sh").c_str(), 0644);
    EXPECT_EQ(ScannedOrder(dir.path()), kOrdered);
}

// Large scans order by packed numbers: generated names, alike in many fields, keep the order of
// the rules. Narrow ranges pack into one number with the names' first bytes, wider ones with only
// a part of them, the widest not at all.
TEST(ScanOrder, LargeScansKeepThePendingOrder) {
    struct Range {
        const char* what;
        int priorities, years, retries;
    };
    for (const Range& range : {Range{"narrow", 3, 1, 2}, Range{"cut names", 10000, 8000, 2},
                               Range{"wide", 10000, 8000, 2000000000}}) {
        SCOPED_TRACE(range.what);
        TempDir dir;
        std::mt19937 random(20241214);
        auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        const char* kTypes[] = {"", ".sh", ".so", ".class", ".txt"};
        std::set<std::string> names;
        while (names.size() < 1500) {
            char name[200];
            const int priority = range.priorities == 10000 ? pick(20000) : 10 + pick(range.priorities);
            const int year = range.years == 1 ? 2024 : 1901 + pick(range.years);
            const char* retry = pick(3) == 0 ? "" : pick(2) ? "_0" : "_";
            std::string free;
            if (pick(4) != 0) {
                free = "." + std::string(static_cast<size_t>(pick(12)), 'J');   // long common prefixes
                for (int i = pick(3); i > 0; --i) free += static_cast<char>('a' + pick(3));
            }
            snprintf(name, sizeof name, "%0*d.%04d0101%02d00%02d%s%s%s", pick(2) ? 4 : 1, priority, year, pick(2),
                     pick(2), retry, retry[0] == '_' ? std::to_string(pick(range.retries)).c_str() : "",
                     (free + kTypes[pick(5)]).c_str());
            names.insert(name);
        }
        std::vector<std::string> expected;
        for (const std::string& name : names) {
            WriteFile(dir / name, "");
            if (FileParser(name.c_str()).m_bValid) expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end(), PendingOrderBefore);
        ASSERT_GT(expected.size(), 1000u);
        EXPECT_EQ(ScannedOrder(dir.path()), expected);
    }
}

TEST_F(SchedulerTest, SameCanonicalNameNeverReplacesAQueuedFile) {
    CScheduler queue(dir.path().c_str(), 0, 0, 20);
    WriteFile(dir / "5.20240101120000.x.sh", "first");
    WriteFile(dir / "0005.20240101120000_0.x.sh", "second");
    queue.CheckAndAddNewTasks();
    auto scheduled = ListDir(dir / ".scheduled");
    ASSERT_EQ(scheduled, std::vector<std::string>{"0005.20240101120000_0.x.sh"});
    EXPECT_EQ(queue.PendingCount(), 1u);
    // The other file waits in the root, whole, until the name is free.
    auto root = ListDir(dir.path());
    EXPECT_EQ(root.size(), 4u);
    std::string waiting = root[3];
    EXPECT_NE(testutil::ReadFile(dir / waiting), testutil::ReadFile(dir / ".scheduled" / scheduled[0]));
    queue.CheckAndAddNewTasks();
    EXPECT_TRUE(Exists(dir / waiting));
    EXPECT_EQ(queue.PendingCount(), 1u);
}

TEST_F(SchedulerTest, RestartReloadsScheduledAndRetry) {
    mkdir((dir / ".scheduled").c_str(), 0755);
    mkdir((dir / ".retry").c_str(), 0755);
    WriteFile(dir / ".scheduled" / "0001.20240101120000_0.a.sh", "a");
    WriteFile(dir / ".scheduled" / "bogus", "b");
    WriteFile(dir / ".retry" / "0001.20240101120000_1.due.sh", "c");     // long overdue
    WriteFile(dir / ".retry" / "0001.29990101120000_1.later.sh", "d");   // far future
    CScheduler queue(dir.path().c_str(), 0, 0, 20);
    EXPECT_EQ(queue.PendingCount(), 1u);
    EXPECT_EQ(queue.RetryCount(), 2u);
    queue.CheckAndAddNewTasks();
    EXPECT_EQ(queue.PendingCount(), 2u);
    EXPECT_EQ(queue.RetryCount(), 1u);
    EXPECT_TRUE(Exists(dir / ".scheduled" / "0001.20240101120000_1.due.sh"));
    EXPECT_TRUE(Exists(dir / ".retry" / "0001.29990101120000_1.later.sh"));
}

// A due retry whose name is taken in .scheduled stays in .retry and in the retry set, and the
// first scan after the name is free moves it.
TEST_F(SchedulerTest, DueRetryWaitsWhileItsNameIsTakenInScheduled) {
    const char* name = "0005.20240101120000_1.same.sh";   // long overdue
    ASSERT_EQ(mkdir((dir / ".retry").c_str(), 0755), 0);
    WriteFile(dir / ".retry" / name, "retry");
    Gate& holder = NewGate();
    Gate& next = NewGate();
    CScheduler& queue = NewQueue(dir.path(), 1, 1);
    ASSERT_EQ(queue.RetryCount(), 1u);
    // A running task of the same name holds the file name; a pending task waits for the slot.
    WriteFile(dir / ".scheduled" / name, "running");
    queue.AddTask(new GatedTask(holder, name));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(holder) == 1; }));
    queue.AddTask(new GatedTask(next, 1, "next"));

    queue.CheckAndAddNewTasks();
    EXPECT_EQ(queue.RetryCount(), 1u);
    EXPECT_EQ(queue.PendingCount(), 1u);
    EXPECT_EQ(testutil::ReadFile(dir / ".retry" / name), "retry");
    EXPECT_EQ(testutil::ReadFile(dir / ".scheduled" / name), "running");

    // The holder finishes and its file goes; the pending task takes the slot, so the retry,
    // once moved, stays pending.
    holder.Open();
    ASSERT_TRUE(WaitFor([&] { return RunningOf(next) == 1; }));
    ASSERT_FALSE(Exists(dir / ".scheduled" / name));
    queue.CheckAndAddNewTasks();
    EXPECT_EQ(queue.RetryCount(), 0u);
    EXPECT_EQ(queue.PendingCount(), 1u);
    EXPECT_EQ(ListDir(dir / ".retry"), std::vector<std::string>{});
    EXPECT_EQ(testutil::ReadFile(dir / ".scheduled" / name), "retry");
}

// A queue directory whose parent is missing is not created; the operator hears of it once when
// the queue is set up and once from the scans, however often they meet it.
TEST_F(SchedulerTest, MissingQueueDirectoryIsCreatedButNotItsParent) {
    std::string queuePath = dir / "q";
    { CScheduler queue(queuePath.c_str(), 1, 1, 20); }
    EXPECT_EQ(ListDir(queuePath), (std::vector<std::string>{".failed", ".retry", ".scheduled"}));

    const std::string spy = dir / "syslog";
    setenv("SYSLOG_SPY_FILE", spy.c_str(), 1);
    std::string orphan = dir / "missing" / "q";
    {
        CScheduler queue(orphan.c_str(), 1, 1, 20);
        for (int scan = 0; scan < 3; ++scan) queue.CheckAndAddNewTasks();
        EXPECT_EQ(queue.PendingCount(), 0u);
    }
    unsetenv("SYSLOG_SPY_FILE");
    EXPECT_FALSE(Exists(dir / "missing"));
    std::vector<std::string> logged;
    for (const auto& record : testutil::ReadSyslogRecords(spy))
        if (record.kind == "log") logged.push_back(record.text);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "Queue directory " + orphan + " cannot be opened or created: No such file or directory",
                          "Queue directory " + orphan + " cannot be read: No such file or directory"}));
}

TEST_F(SchedulerTest, BudgetedWaitCountsTenMillisecondSleeps) {
    Gate& gate = NewGate();
    CScheduler& queue = NewQueue(dir.path(), 1, 1);
    unsigned budget = 0;
    EXPECT_TRUE(queue.waitForThreads(budget));
    queue.AddTask(new GatedTask(gate, 1, "a"));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(gate) == 1; }));
    budget = 0;
    EXPECT_FALSE(queue.waitForThreads(budget));
    budget = 25;
    EXPECT_FALSE(queue.waitForThreads(budget));
    EXPECT_EQ(budget, 0u);
    gate.Open();
    budget = 5000;
    EXPECT_TRUE(queue.waitForThreads(budget));
    EXPECT_LE(budget, 5000u);
}

TEST_F(SchedulerTest, FullFileNames) {
    CScheduler queue(dir.path().c_str(), 0, 0, 20);
    FileParser parser("1.20240101120000.x.so");
    const struct {
        DirType dir;
        const char* suffix;
    } kCases[] = {{DIR_ROOT, "/0001.20240101120000_0.x.so"},
                  {DIR_SCHEDULED, "/.scheduled/0001.20240101120000_0.x.so"},
                  {DIR_RETRY, "/.retry/0001.20240101120000_0.x.so"},
                  {DIR_FAILED, "/.failed/0001.20240101120000_0.x.so"}};
    for (const auto& c : kCases) {
        std::unique_ptr<char[]> path(queue.GetFullFileName(&parser, c.dir));
        EXPECT_EQ(std::string(path.get()), dir.path() + c.suffix);
    }
    EXPECT_EQ(queue.GetFullFileName(static_cast<FileParser*>(nullptr), DIR_ROOT), nullptr);
}

}  // namespace

namespace {

// Retry and failed names carry a stamp; two tasks that arrive at one name keep both files.
TEST_F(SchedulerTest, TasksArrivingAtOneRetryOrFailedNameKeepTheirFiles) {
    Gate& gate = NewGate();
    CScheduler& queue = NewQueue(dir.path(), 2, 2);
    const char* first = "0005.20240101120000_0.same.sh";
    const char* second = "0005.20240101120500_0.same.sh";   // the same name but for the stamp
    WriteFile(dir / ".scheduled" / first, "first");
    WriteFile(dir / ".scheduled" / second, "second");
    // Both finish together with the same delay, so both aim at one .retry name.
    class Retrying : public GatedTask {
    public:
        Retrying(Gate& gate, const char* name) : GatedTask(gate, 5, nullptr, 300) {
            m_pParser->Parse(name);
        }
    };
    queue.AddTask(new Retrying(gate, first));
    queue.AddTask(new Retrying(gate, second));
    ASSERT_TRUE(WaitFor([&] { return RunningOf(gate) == 2; }));
    Drain(gate, queue);
    auto retry = ListDir(dir / ".retry");
    ASSERT_EQ(retry.size(), 2u);
    EXPECT_NE(testutil::ReadFile(dir / ".retry" / retry[0]), testutil::ReadFile(dir / ".retry" / retry[1]));
    EXPECT_EQ(queue.RetryCount(), 2u);

    // A failed task whose name is already in .failed does not replace the older file.
    const char* failing = "0005.20240101120000_0.again.sh";
    WriteFile(dir / ".failed" / failing, "older");
    WriteFile(dir / ".scheduled" / failing, "newer");
    queue.AddTask(new FixedTask(new FileParser(failing), -1));
    queue.waitForThreads();
    auto failed = ListDir(dir / ".failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(testutil::ReadFile(dir / ".failed" / failing), "older");
}

}  // namespace

namespace {

// The queue's operations as other parts of the daemon call them, with their signatures: the
// sets, the slots, admission, retries, the stop waits and the Java connections. Called here from
// the one thread that uses the queue, as the main thread does before workers run.
TEST_F(SchedulerTest, PublicOperationsWithTheirSignatures) {
    bool (CScheduler::*addToQueue)(CTask*) = &CScheduler::AddToQueue;
    bool (CScheduler::*addToRetryQueue)(CTask*) = &CScheduler::AddToRetryQueue;
    void (CScheduler::*startNextTask)() = &CScheduler::StartNextTask;
    int (CScheduler::*getEmptySlotIndex)(int&, int&, int&, CTask*, bool*) = &CScheduler::getEmptySlotIndex;
    bool (CScheduler::*isTaskStartable)(CTask*, int, int) = &CScheduler::isTaskStartable;
    bool (CScheduler::*isRunning)(CTask*) = &CScheduler::IsRunning;
    CTask* (CScheduler::*taskFinished)(CTask*, MyThread*, int) = &CScheduler::TaskFinished;
    void (CScheduler::*checkAndGetRetryTasks)() = &CScheduler::CheckAndGetRetryTasks;
    void (CScheduler::*checkAndAddNewTasks)() = &CScheduler::CheckAndAddNewTasks;
    void (CScheduler::*waitForThreads)() = &CScheduler::waitForThreads;
    bool (CScheduler::*waitForThreadsBudget)(unsigned int&) = &CScheduler::waitForThreads;
    void (CScheduler::*setJavaServer)(char*, int) = &CScheduler::SetJavaServer;
    JavaCall* (CScheduler::*getJavaCall)(int) = &CScheduler::GetJavaCall;
    char* (CScheduler::*fullNameOfParser)(FileParser*, DirType) = &CScheduler::GetFullFileName;
    char* (CScheduler::*fullNameOfName)(const char*, DirType) = &CScheduler::GetFullFileName;
    EXPECT_NE(taskFinished, nullptr);

    CScheduler& queue = NewQueue(dir.path(), 1, 1);
    const char* name = "0005.20240101120000_0.pub.sh";
    WriteFile(dir / ".scheduled" / name, "");
    // The caller of AddToQueue points the task at its queue, as AddTask and the scan do.
    auto queued = [&](CTask* task) {
        task->m_pScheduler = &queue;
        return task;
    };
    CTask* pending = queued(new FixedTask(new FileParser(name), 0));
    EXPECT_TRUE((queue.*addToQueue)(pending));
    EXPECT_FALSE((queue.*addToQueue)(queued(new FixedTask(new FileParser(name), 0))));   // an equal one is dropped
    EXPECT_EQ(queue.PendingCount(), 1u);

    int freeCount = -1, ordinary = -1, best = -1;
    EXPECT_EQ((queue.*getEmptySlotIndex)(freeCount, ordinary, best, nullptr, nullptr), 0);
    EXPECT_EQ(freeCount, 1);
    EXPECT_EQ(ordinary, 0);
    EXPECT_EQ(best, 9999);
    EXPECT_TRUE((queue.*isTaskStartable)(pending, ordinary, best));
    EXPECT_FALSE((queue.*isTaskStartable)(nullptr, 0, 9999));
    EXPECT_FALSE((queue.*isRunning)(pending));
    EXPECT_FALSE((queue.*isRunning)(nullptr));

    // A retry due in an hour stays in the retry set; the retry pass starts the pending task,
    // which runs and is filed.
    const time_t due = time(nullptr) + 3600;
    EXPECT_TRUE((queue.*addToRetryQueue)(new FixedTask(new FileParser(5, due, TASK_SH, 1, "later"), 0)));
    (queue.*checkAndGetRetryTasks)();
    (queue.*waitForThreads)();
    EXPECT_EQ(queue.RetryCount(), 1u);
    EXPECT_EQ(queue.PendingCount(), 0u);
    EXPECT_FALSE(Exists(dir / ".scheduled" / name));

    // Nothing left to start or to take up.
    (queue.*startNextTask)();
    (queue.*checkAndAddNewTasks)();
    unsigned int budget = 1000;
    EXPECT_TRUE((queue.*waitForThreadsBudget)(budget));
    EXPECT_EQ(queue.GetRunningCount(), 0);

    char address[] = "127.0.0.1";
    (queue.*setJavaServer)(address, 1);
    EXPECT_NE((queue.*getJavaCall)(0), nullptr);
    EXPECT_EQ((queue.*getJavaCall)(0), (queue.*getJavaCall)(0));   // one connection per slot
    EXPECT_EQ((queue.*getJavaCall)(1), nullptr);
    EXPECT_EQ((queue.*getJavaCall)(-1), nullptr);

    FileParser parser(name);
    std::unique_ptr<char[]> byParser((queue.*fullNameOfParser)(&parser, DIR_SCHEDULED));
    std::unique_ptr<char[]> byName((queue.*fullNameOfName)(name, DIR_SCHEDULED));
    ASSERT_NE(byParser, nullptr);
    EXPECT_STREQ(byParser.get(), (dir / ".scheduled" / name).c_str());
    EXPECT_STREQ(byName.get(), byParser.get());
}

}  // namespace
