// queueorder.h - the orders of a queue and its admission rule.
//
// Pending order: priority, time stamp, retry, name (none first, then bytewise), type.
// Retry order: due time (the stamp), priority, retry, name, type.
// Admission: a pending task may take a free slot when its priority number is below the queue's
// threshold or fewer ordinary tasks (priority above 20) run than the queue's cap allows, and it
// is not more than 29 less urgent than the most urgent running task.
#pragma once

#include <cstdint>
#include <memory>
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

// A task name of the root, read and parsed but not yet moved. The fields that order it are kept
// beside the parser, with the first bytes of the free name, so that ordering a large scan seldom
// has to look into the parser.
struct ScannedName {
    long long time;
    int priority;
    int retry;
    uint64_t prefix;
    std::unique_ptr<FileParser> parser;
    const char* name;   // the entry's name, kept by the scan
};

// The scanned name of a parsed directory entry `name` (which must outlive it).
ScannedName ScanName(std::unique_ptr<FileParser> parser, const char* name);
// Sorts the names of one scan into the pending order.
void OrderScanned(std::vector<ScannedName>& names);

constexpr int kOrdinaryPriority = 20;   // running tasks above this count toward the cap
constexpr int kMaxDistance = 29;        // how much less urgent than the best running task
constexpr int kNoneRunning = 9999;      // the best running priority of an idle queue

// Whether a running task of this priority counts toward the queue's cap on ordinary tasks.
inline bool CountsTowardCap(int priority) { return priority > kOrdinaryPriority; }

// Whether a pending task of `priority` may start while `ordinaryCount` running tasks count
// toward the cap of `maxOrdinary` and `bestRunning` is the most urgent running priority
// (kNoneRunning when none runs). Below `threshold` the cap does not hold it back.
bool MayStart(long long priority, int threshold, int maxOrdinary, int ordinaryCount, int bestRunning);
