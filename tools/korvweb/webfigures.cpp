// webfigures.cpp - korvweb's figures (see webfigures.h).
#include "webfigures.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "journalreader.h"

namespace {

// Counts finished attempts from the outcome journal by where they ended, and keeps queue-depth
// samples. RateCache keeps, per journal path and under one mutex, an open descriptor with its
// device, inode, read offset and per-minute counts. Each call reads only the lines appended since
// the offset, or rebuilds the last hour by reading backwards after a rotation, truncation or
// missing file. JournalChart reads its whole span afresh on each call. The order of these four
// names fixes the index order of every count array.
const char* const kWhere[] = {"done", "retry", "failed", "cancelled"};

// The end lines of the journal written at or after `sinceMs`, newest first, to `visit`.
template <typename Visit>
void EndsSince(const std::string& path, int64_t sinceMs, std::string& note, Visit visit) {
    if (path.empty()) return;
    JournalBackward journal(path);
    for (JournalRecord r; journal.Next(r);) {
        // Records come newest first, so the first one older than `sinceMs` ends the walk.
        if (r.timeMs < sinceMs) break;
        if (r.event == "end") visit(r);
    }
    if (!journal.Error().empty()) note = journal.Error();
}

Json Counts(const long counts[4]) {
    Json out;
    for (int i = 0; i < 4; ++i) out[kWhere[i]] = counts[i];
    return out;
}

int WhereIndex(const std::string& to) {
    for (int i = 0; i < 4; ++i)
        if (to == kWhere[i]) return i;
    return -1;
}

long long Percentile(const std::vector<long long>& sorted, int percent) {
    if (sorted.empty()) return 0;
    // Nearest rank, rounded up: with 7 sorted values p50 gives (350+99)/100 = 4, so sorted[3], and
    // p90 gives 729/100 = 7, the largest; percent 0 gives rank 0, clamped to 1.
    size_t rank = (sorted.size() * static_cast<size_t>(percent) + 99) / 100;   // nearest rank
    return sorted[std::max<size_t>(rank, 1) - 1];
}

}  // namespace

RateCache::Journal::~Journal() {
    if (fd >= 0) close(fd);
}

void RateCache::Count(Journal& journal, const JournalRecord& record) {
    const int where = WhereIndex(record.Get("to"));
    if (record.event != "end" || where < 0) return;
    // The key is the minute's first millisecond: a record at 125000 counts under 120000.
    auto& counts = journal.minutes[record.timeMs / 60000 * 60000];
    ++counts[static_cast<size_t>(where)];
}

// The last hour from the journal's end (and its predecessor), and the file to follow from here on.
void RateCache::Rebuild(const std::string& path, Journal& journal, int64_t nowMs, std::string& note) {
    if (journal.fd >= 0) close(journal.fd);
    journal.minutes.clear();
    journal.device = 0;
    journal.inode = 0;
    journal.offset = 0;
    // The offset starts at the size when opened, so later incremental reads begin after what the
    // backward read below counted.
    journal.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (journal.fd >= 0 && fstat(journal.fd, &st) == 0) {
        journal.device = st.st_dev;
        journal.inode = st.st_ino;
        journal.offset = st.st_size;
    }
    EndsSince(path, nowMs - 3600 * 1000, note, [&](const JournalRecord& r) { Count(journal, r); });
}

Json RateCache::RecentRates(const std::string& journalPath, int64_t nowMs, std::string& note) {
    long minute[4] = {}, hour[4] = {};
    if (!journalPath.empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::unique_ptr<Journal>& slot = m_journals[journalPath];
        if (!slot) slot = std::make_unique<Journal>();
        Journal& journal = *slot;
        struct stat now;
        const bool exists = stat(journalPath.c_str(), &now) == 0;
        // Rebuild when never opened, when the file is gone, when device or inode changed
        // (rotation), or when it shrank (truncation).
        if (journal.fd < 0 || !exists || now.st_dev != journal.device || now.st_ino != journal.inode ||
            now.st_size < journal.offset) {
            Rebuild(journalPath, journal, nowMs, note);
        } else {
            std::vector<JournalRecord> records;
            std::string error;
            journal.offset = ReadJournalLines(journal.fd, journal.offset, records, error, journalPath);
            if (!error.empty()) note = error;
            for (const JournalRecord& r : records) Count(journal, r);
        }
        // Drops minutes that can no longer fall in the hour, so the map stays near 61 entries.
        while (!journal.minutes.empty() && journal.minutes.begin()->first < nowMs - 3600 * 1000 - 60000)
            journal.minutes.erase(journal.minutes.begin());
        for (const auto& m : journal.minutes) {
            // A bucket counts when its end lies after the cutoff: with nowMs 3700000 the hour
            // keeps buckets ending after 100000, and the minute takes the buckets 3600000 and
            // 3660000, so it can span parts of two buckets.
            if (m.first + 60000 <= nowMs - 3600 * 1000) continue;
            for (size_t i = 0; i < 4; ++i) {
                hour[i] += m.second[i];
                if (m.first + 60000 > nowMs - 60 * 1000) minute[i] += m.second[i];
            }
        }
    }
    Json out;
    out["minute"] = Counts(minute);
    out["hour"] = Counts(hour);
    return out;
}

Json JournalChart(const std::string& journalPath, int minutes, int64_t nowMs, std::string& note) {
    const int64_t lastMinute = nowMs / 60000 * 60000;
    // With minutes 3 and nowMs 185000 the buckets start at 60000, 120000 and 180000; the current
    // minute is the last bucket.
    const int64_t firstMinute = lastMinute - static_cast<int64_t>(minutes - 1) * 60000;
    std::vector<std::array<long, 4>> perMinute(static_cast<size_t>(minutes), std::array<long, 4>{});
    std::map<std::string, std::vector<long long>> durations;
    EndsSince(journalPath, firstMinute, note, [&](const JournalRecord& r) {
        const int where = WhereIndex(r.Get("to"));
        const int64_t index = (r.timeMs - firstMinute) / 60000;
        if (where >= 0 && index >= 0 && index < minutes) ++perMinute[static_cast<size_t>(index)][where];
        const std::string ms = r.Get("ms");
        // Durations are gathered for every end record carrying "ms", even when "to" is unknown; a
        // missing kind groups under "?".
        if (!ms.empty()) durations[r.Get("kind", "?")].push_back(atoll(ms.c_str()));
    });
    Json out;
    Json series = Json::array();
    for (int i = 0; i < minutes; ++i) {
        Json one;
        one["epoch_ms"] = firstMinute + static_cast<int64_t>(i) * 60000;
        for (int w = 0; w < 4; ++w) one[kWhere[w]] = perMinute[static_cast<size_t>(i)][w];
        series.push_back(one);
    }
    out["minutes"] = series;
    Json kinds = Json::object();
    for (auto& kind : durations) {
        std::sort(kind.second.begin(), kind.second.end());
        Json one;
        one["count"] = kind.second.size();
        for (int p : {50, 90, 99}) one["p" + std::to_string(p)] = Percentile(kind.second, p);
        kinds[kind.first] = one;
    }
    out["durations"] = kinds;
    return out;
}

DepthSampler::DepthSampler(std::function<Json()> take, int periodSeconds, size_t keep)
    : m_take(std::move(take)), m_period(periodSeconds), m_keep(keep), m_thread([this] { Run(); }) {}

DepthSampler::~DepthSampler() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // Setting m_stop under the lock before notifying makes the wait's predicate end it at once;
    // join still waits for a take in progress.
    m_thread.join();
}

Json DepthSampler::Samples() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Json out = Json::array();
    for (const Json& sample : m_samples) out.push_back(sample);
    return out;
}

void DepthSampler::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // `take` runs unlocked so Samples is not held up by a slow sample; the first sample is
        // taken as soon as the thread starts.
        lock.unlock();
        Json sample = m_take();
        malloc_trim(0);
        lock.lock();
        m_samples.push_back(std::move(sample));
        while (m_samples.size() > m_keep) m_samples.pop_front();
        m_wake.wait_for(lock, std::chrono::seconds(m_period), [this] { return m_stop; });
    }
}
