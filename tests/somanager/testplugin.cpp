// testplugin.cpp - a task plug-in whose answers are chosen by its command line, for the
// registry tests. Words after the path:
//   ret=N        Run returns N (default 0)
//   throw        Run throws a std::runtime_error; throwint: Run throws an int
//   msg=ID:TEXT  GetPelikonMessage returns an ERROR alert of level NONE with that id and text
//   spin=N       Run loops N times before answering (to overlap threads)
// CalcRetrySec(retry) returns 0 for retry 50, -2 for retry 51, else 600 + retry.
// Built in variants: INIT_RETURNS_NULL, NO_INIT_TASK, NO_DESTROY_TASK.
#include <stdexcept>
#include <string>
#include <vector>

#include "probe.h"

namespace {

PluginProbe g_probe;

std::vector<std::string> Words(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.push_back(argv[i]);
    if (argv[argc] != nullptr) words.push_back("<argv not null-terminated>");
    return words;
}

class TestTask : public SoPluginTask {
public:
    TestTask() { ++g_probe.liveObjects; }
    ~TestTask() override { --g_probe.liveObjects; }

    int Run(int argc, char** argv, int retry) override {
        ++g_probe.runs;
        int result = 0;
        long spin = 0;
        for (int i = 1; i < argc; ++i) {
            const std::string word = argv[i];
            if (word.rfind("ret=", 0) == 0) result = std::stoi(word.substr(4));
            if (word.rfind("spin=", 0) == 0) spin = std::stol(word.substr(5));
            if (word == "throw") throw std::runtime_error("plug-in failure");
            if (word == "throwint") throw 42;
        }
        for (volatile long i = 0; i < spin; i = i + 1) {
        }
        std::lock_guard<std::mutex> lock(g_probe.mutex);
        g_probe.lastRunArgs = Words(argc, argv);
        g_probe.lastRunRetry = retry;
        return result;
    }
    void Print(int, char**) override { ++g_probe.prints; }
    void Cleanup(int, char**) override { ++g_probe.cleanups; }
    int CalcRetrySec(int retry) override {
        ++g_probe.calcs;
        {
            std::lock_guard<std::mutex> lock(g_probe.mutex);
            g_probe.lastCalcRetry = retry;
        }
        if (retry == 50) return 0;
        if (retry == 51) return -2;
        return 600 + retry;
    }
    Pelikon* GetPelikonMessage(int argc, char** argv, int retry, int result) override {
        ++g_probe.messages;
        std::string spec;
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]).rfind("msg=", 0) == 0) spec = argv[i] + 4;
        }
        {
            std::lock_guard<std::mutex> lock(g_probe.mutex);
            g_probe.lastMessageArgs = Words(argc, argv);
            g_probe.lastMessageRetry = retry;
            g_probe.lastMessageResult = result;
        }
        if (spec.empty()) return nullptr;
        const size_t colon = spec.find(':');
        return new Pelikon(spec.substr(colon + 1).c_str(), spec.substr(0, colon).c_str(),
                           MSG_ERROR, LEVEL_NONE);
    }
};

[[maybe_unused]] void RecordInit(const RETRY_PARAM* params) {
    ++g_probe.inits;
    std::lock_guard<std::mutex> lock(g_probe.mutex);
    g_probe.paramAddresses.push_back(params);
    g_probe.paramValues.push_back(*params);
}

}  // namespace

extern "C" KORVPLUGIN_EXPORT PluginProbe* korvenTestProbe() { return &g_probe; }

#ifndef NO_INIT_TASK
extern "C" SoPluginTask* initTask(const RETRY_PARAM* params) {
    RecordInit(params);
#if defined(INIT_RETURNS_NULL)
    return nullptr;
#elif defined(NO_DESTROY_TASK)
    static TestTask never_handed_back;   // static: nothing leaks when it is not handed back
    return &never_handed_back;
#else
    return new TestTask;
#endif
}
#endif

#ifndef NO_DESTROY_TASK
extern "C" void destroyTask(SoPluginTask* task) {
    if (task == nullptr) {
        ++g_probe.destroyNulls;
        return;
    }
    // At exit this runs after the probe's own destructor: record without allocating or locking.
    const int n = g_probe.destroys++;
    if (n < PluginProbe::kMaxDestroyed) g_probe.destroyed[n] = task;
    delete task;
}
#endif
