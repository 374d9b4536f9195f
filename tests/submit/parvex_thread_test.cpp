// parvex_thread_test.cpp - one loaded parvex.so used by several threads of one producer at once,
// first call included (the priority map is built under a lock, so no caller must go first).
#include "parvex_fixture.h"

#include <set>
#include <thread>

namespace {

class ThreadedProducer : public ParvexWorld {};

TEST_F(ThreadedProducer, ConcurrentFirstCallsAndSubmissions) {
    unsetenv("SYSLOG_SPY_FILE");
    const int kThreads = 4, kCalls = 200;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string job = "T" + std::to_string(t);
            for (int i = 0; i < kCalls; ++i) {
                std::string info = job + " " + std::to_string(i);
                if (create(t % 2 ? "high" : "normal", "cmd", nullptr, nullptr, job.c_str(), nullptr, info.c_str(), 0) != 0)
                    ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    auto files = queued();
    ASSERT_EQ(files.size(), size_t(kThreads * kCalls));
    std::set<std::string> contents;
    for (const auto& f : files) {
        const bool high = f.find(".T1.") != std::string::npos || f.find(".T3.") != std::string::npos;
        EXPECT_EQ(f.substr(0, 5), high ? "0005." : "0100.") << f;
        contents.insert(qvtest::readFile(root / "var/taskqueue/" + f));
    }
    EXPECT_EQ(contents.size(), files.size());
    EXPECT_EQ(readCounter(shmKey.key()), kThreads * kCalls);
}

}  // namespace
