// concurrency_test.cpp - many worker threads running the same plug-in at once through one
// registry: it is loaded exactly once, and every thread gets the answer its own call asked for.
// Run under ThreadSanitizer as well.
#include "somanager.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugintest.h"

namespace {

using plugintest::Args;
using plugintest::ProbeHandle;

TEST(SoManagerConcurrency, ManyThreadsOnePluginLoadsOnce) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    ASSERT_TRUE(probe);
    SoManager manager;
    constexpr int kThreads = 12, kRuns = 150;
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kRuns; ++i) {
                // Alternate plain successes with retries so CalcRetrySec and GetPelikonMessage
                // overlap with other threads' Run calls.
                const bool retry = (i + t) % 3 == 0;
                Args args{TESTPLUGIN_PATH, retry ? "ret=1" : "ret=0", "spin=200"};
                const int result = manager.Run(args.path(), args.argc(), args.argv(), t);
                if (result != (retry ? 600 + t : 0)) ++wrong;
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(probe->inits, 1);
    EXPECT_EQ(probe->runs, kThreads * kRuns);
}

// The first tasks of a plug-in arrive together: all but one wait for the load and find it.
TEST(SoManagerConcurrency, SimultaneousFirstUseSharesOneItem) {
    ProbeHandle probe(TESTPLUGIN_PATH);
    SoManager manager;
    constexpr int kThreads = 8;
    std::vector<SoItem*> items(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            items[t] = manager.getOrLoadSoItem(TESTPLUGIN_PATH);
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_NE(items[0], nullptr);
    for (SoItem* item : items) EXPECT_EQ(item, items[0]);
    EXPECT_EQ(probe->inits, 1);
}

}  // namespace
