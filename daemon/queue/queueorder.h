// queueorder.h - the orders of a queue and its admission rule.
//
// Pending order: priority, time stamp, retry, name (none first, then bytewise), type.
// Retry order: due time (the stamp), priority, retry, name, type.
// Admission: a pending task may take a free slot when its priority number is below the queue's
// threshold or fewer ordinary tasks (priority above 20) run than the queue's cap allows, and it
// is not more than 29 less urgent than the most urgent running task.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "fileparser.h"

class CTask;

template <class T>
struct Comparator {
    bool operator()(const T* a, const T* b) const;
};

template <>
bool Comparator<CTask>::operator()(const CTask* a, const CTask* b) const;

struct RetryComparator {
    bool operator()(const CTask* a, const CTask* b) const;
};

// A task name of the root, read and parsed but not yet moved: the fields that order it (the free
// name also by its first bytes) and the entry's name, kept by the scan, which holds the free name.
struct ScannedName {
    long long time;
    uint64_t prefix;      // the free name's first eight bytes, as a number that orders as they do
    const char* name;
    int priority;
    int retry;
    uint16_t nameAt;      // the free name: where it begins in `name`, and its length
    uint16_t nameLength;
    uint8_t type;
    bool hasName;

    std::string_view FreeName() const { return std::string_view(name + nameAt, nameLength); }
};

// The scanned name of the directory entry `name` (at most 255 bytes, which must outlive it),
// read into `fields`, whose free name is a part of `name`.
ScannedName ScanName(const TaskNameFields& fields, const char* name);
// The least and greatest priority, stamp and retry number of a scan's names, gathered as they are
// read.
struct ScanRanges {
    long long minTime = LLONG_MAX, maxTime = LLONG_MIN;
    int minPriority = INT_MAX, maxPriority = INT_MIN;
    int minRetry = INT_MAX, maxRetry = INT_MIN;

    void Widen(const ScannedName& n) {
        if (n.time < minTime) minTime = n.time;
        if (n.time > maxTime) maxTime = n.time;
        if (n.priority < minPriority) minPriority = n.priority;
        if (n.priority > maxPriority) maxPriority = n.priority;
        if (n.retry < minRetry) minRetry = n.retry;
        if (n.retry > maxRetry) maxRetry = n.retry;
    }
};

// The entry names of one scan in the pending order; `ranges` holds every name. Names equal in
// all of its fields (which the daemon gives one canonical name) keep the order of their entry
// names, bytewise.
std::vector<const char*> OrderScanned(const std::vector<ScannedName>& names, const ScanRanges& ranges);

constexpr int kMaxDistance = 29;        // how much less urgent than the best running task
constexpr int kNoneRunning = 9999;      // the best running priority of an idle queue

// Whether a running task of this priority counts toward the queue's cap on ordinary tasks.
inline bool CountsTowardCap(int priority) { return priority > kOrdinaryPriority; }

// Whether a pending task of `priority` may start while `ordinaryCount` running tasks count
// toward the cap of `maxOrdinary` and `bestRunning` is the most urgent running priority
// (kNoneRunning when none runs). Below `threshold` the cap does not hold it back.
bool MayStart(long long priority, int threshold, int maxOrdinary, int ordinaryCount, int bestRunning);
