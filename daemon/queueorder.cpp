// queueorder.cpp - the pending and retry orders, the order of a scan, and the admission rule.
#include "queueorder.h"

#include <algorithm>
#include <cstring>

#include "task.h"

namespace {

// Names compare as: none first, then bytewise.
int CompareNames(const char* a, const char* b) {
    if (!a || !b) return (a != nullptr) - (b != nullptr);
    return strcmp(a, b);
}

template <class First, class Second>
bool Before(const FileParser& a, const FileParser& b, First first, Second second) {
    if (first(a) != first(b)) return first(a) < first(b);
    if (second(a) != second(b)) return second(a) < second(b);
    if (a.m_nRetry != b.m_nRetry) return a.m_nRetry < b.m_nRetry;
    int names = CompareNames(a.m_strName, b.m_strName);
    if (names != 0) return names < 0;
    return a.m_eType < b.m_eType;
}

auto Priority = [](const FileParser& p) { return static_cast<long long>(p.m_nPriority); };
auto Time = [](const FileParser& p) { return static_cast<long long>(p.m_tTime); };

// The first eight bytes of a free name, as a number that orders as strcmp orders the names; a
// missing name and an empty one both give 0 and are told apart by the full comparison.
uint64_t NamePrefix(const char* name) {
    uint64_t prefix = 0;
    bool ended = name == nullptr;
    for (int i = 0; i < 8; ++i) {
        unsigned char byte = 0;
        if (!ended) {
            byte = static_cast<unsigned char>(name[i]);
            ended = byte == 0;
        }
        prefix = (prefix << 8) | byte;
    }
    return prefix;
}

}  // namespace

template <>
bool Comparator<CTask>::operator()(const CTask* a, const CTask* b) const {
    return Before(*a->m_pParser, *b->m_pParser, Priority, Time);
}

bool RetryComparator::operator()(const CTask* a, const CTask* b) const {
    return Before(*a->m_pParser, *b->m_pParser, Time, Priority);
}

ScannedName ScanName(std::unique_ptr<FileParser> parser, const char* name) {
    ScannedName scanned;
    scanned.time = static_cast<long long>(parser->m_tTime);
    scanned.priority = parser->m_nPriority;
    scanned.retry = parser->m_nRetry;
    scanned.prefix = NamePrefix(parser->m_strName);
    scanned.parser = std::move(parser);
    scanned.name = name;
    return scanned;
}

void OrderScanned(std::vector<ScannedName>& names) {
    std::sort(names.begin(), names.end(), [](const ScannedName& a, const ScannedName& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (a.time != b.time) return a.time < b.time;
        if (a.retry != b.retry) return a.retry < b.retry;
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return Before(*a.parser, *b.parser, Priority, Time);
    });
}

bool MayStart(long long priority, int threshold, int maxOrdinary, int ordinaryCount, int bestRunning) {
    if (priority < threshold || ordinaryCount < maxOrdinary) return priority - bestRunning <= kMaxDistance;
    return false;
}
