// webfigures.h - the figures korvweb draws: attempts per minute and duration percentiles from the
// outcome journal (read from its end back over the span asked for only), and the depth of the
// queues over time, sampled by korvweb itself while it runs.
#pragma once

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "journalreader.h"
#include "jsonout.h"

// Finished attempts of the last minute and the last hour by where they went:
// {"minute":{"done":n,"retry":n,"failed":n,"cancelled":n},"hour":{...}}. `note` tells a read error.
// The counts per minute of each journal are kept between calls, and a call reads only what the
// journal gained since the one before (all of its last hour again after a rotation): an overview
// that refreshes every second costs what the queue did in that second.
class RateCache {
public:
    Json RecentRates(const std::string& journalPath, int64_t nowMs, std::string& note);

private:
    struct Journal {
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;
        off_t offset = 0;
        std::map<int64_t, std::array<long, 4>> minutes;   // by the minute's first millisecond
        ~Journal();
    };
    void Rebuild(const std::string& path, Journal& journal, int64_t nowMs, std::string& note);
    void Count(Journal& journal, const JournalRecord& record);

    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<Journal>> m_journals;
};

// Per minute of the last `minutes` (oldest first) the attempts done, retried, failed and cancelled,
// and the percentiles p50, p90 and p99 of how long the attempts of each kind took, in ms:
// {"minutes":[{"epoch_ms":t,"done":n,...}],"durations":{"sh":{"count":n,"p50":ms,...}}}.
Json JournalChart(const std::string& journalPath, int minutes, int64_t nowMs, std::string& note);

// Samples taken by `take` every `periodSeconds` on a thread of its own, the last `keep` of them.
class DepthSampler {
public:
    DepthSampler(std::function<Json()> take, int periodSeconds, size_t keep);
    ~DepthSampler();
    DepthSampler(const DepthSampler&) = delete;
    DepthSampler& operator=(const DepthSampler&) = delete;

    // The samples kept, oldest first, as a JSON array.
    Json Samples();

private:
    void Run();

    std::function<Json()> m_take;
    const int m_period;
    const size_t m_keep;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::deque<Json> m_samples;
    std::thread m_thread;
};
