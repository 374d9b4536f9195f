// probe.h - what a test plug-in records about the calls it receives, read by the tests through
// the exported function korvenTestProbe() of the loaded plug-in.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "korvplugin.h"

struct PluginProbe {
    std::atomic<int> inits{0};
    static constexpr int kMaxDestroyed = 8;
    std::atomic<int> destroys{0};       // destroyTask calls with an object
    std::atomic<const void*> destroyed[kMaxDestroyed] = {};   // the objects, in order
    std::atomic<int> destroyNulls{0};   // destroyTask calls with null
    std::atomic<int> runs{0};
    std::atomic<int> calcs{0};
    std::atomic<int> messages{0};
    std::atomic<int> prints{0};
    std::atomic<int> cleanups{0};
    std::atomic<int> liveObjects{0};

    std::mutex mutex;                    // guards everything below
    std::vector<const RETRY_PARAM*> paramAddresses;
    std::vector<RETRY_PARAM> paramValues;
    std::vector<std::string> lastRunArgs;
    int lastRunRetry = -1;
    int lastCalcRetry = -1;
    std::vector<std::string> lastMessageArgs;
    int lastMessageRetry = -1;
    int lastMessageResult = 0;
};

typedef PluginProbe* (*PFN_PROBE)();
