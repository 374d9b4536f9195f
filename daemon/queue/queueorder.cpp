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

// The first eight bytes of a free name, as a number that orders as the names order bytewise; a
// missing name and an empty one both give 0 and are told apart by the full comparison.
uint64_t NamePrefix(std::string_view name) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (name.size() >= 8) {
        uint64_t bytes;
        memcpy(&bytes, name.data(), 8);
        return __builtin_bswap64(bytes);
    }
#endif
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i)
        prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return prefix;
}

// The pending order of two scanned names, then their entry names: a total order.
bool ScannedBefore(const ScannedName& a, const ScannedName& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.time != b.time) return a.time < b.time;
    if (a.retry != b.retry) return a.retry < b.retry;
    if (a.hasName != b.hasName) return !a.hasName;   // none first
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (int names = a.FreeName().compare(b.FreeName())) return names < 0;   // bytewise, as strcmp
    if (a.type != b.type) return a.type < b.type;
    return strcmp(a.name, b.name) < 0;
}

int BitWidth(uint64_t value) { return value == 0 ? 0 : 64 - __builtin_clzll(value); }

// A name's place in a scan as a number, and the name's index.
struct Keyed {
    uint64_t key;
    uint32_t index;
};

// Numbers that order a scan's names by priority, stamp and retry number: each field less the
// scan's least one, side by side. False when they need more than 64 bits.
bool FieldKeys(const std::vector<ScannedName>& names, const ScanRanges& ranges, Keyed* keyed) {
    const long long minTime = ranges.minTime, maxTime = ranges.maxTime;
    const int minPriority = ranges.minPriority, maxPriority = ranges.maxPriority;
    const int minRetry = ranges.minRetry, maxRetry = ranges.maxRetry;
    const int timeBits = BitWidth(static_cast<uint64_t>(maxTime) - static_cast<uint64_t>(minTime));
    const int retryBits = BitWidth(static_cast<uint64_t>(maxRetry - minRetry));
    if (BitWidth(static_cast<uint64_t>(maxPriority - minPriority)) + timeBits + retryBits > 64) return false;
    auto shifted = [](uint64_t value, int bits) { return bits == 64 ? 0 : value << bits; };
    for (size_t i = 0; i < names.size(); ++i) {
        const ScannedName& n = names[i];
        uint64_t key = static_cast<uint64_t>(n.priority - minPriority);
        key = shifted(key, timeBits) | (static_cast<uint64_t>(n.time) - static_cast<uint64_t>(minTime));
        key = shifted(key, retryBits) | static_cast<uint64_t>(n.retry - minRetry);
        keyed[i] = {key, static_cast<uint32_t>(i)};
    }
    return true;
}

// Sorts `count` keys by their numbers (`spare` holds as many): least significant digit first,
// in as few passes of at most 12 bits as the numbers' width needs, every digit's counts taken in
// one pass; a digit that all keys share is skipped.
void RadixSort(Keyed* keys, size_t count, Keyed* spare) {
    constexpr int kMaxDigitBits = 12;
    uint64_t all = 0;
    for (size_t i = 0; i < count; ++i) all |= keys[i].key;
    const int width = BitWidth(all);
    const int digits = (width + kMaxDigitBits - 1) / kMaxDigitBits;
    if (digits == 0) return;
    const int digitBits = (width + digits - 1) / digits;
    const uint64_t mask = (uint64_t{1} << digitBits) - 1;
    const size_t buckets = size_t{1} << digitBits;
    std::vector<uint32_t> counts(static_cast<size_t>(digits) * buckets);
    for (size_t i = 0; i < count; ++i)
        for (int d = 0; d < digits; ++d) ++counts[d * buckets + ((keys[i].key >> (d * digitBits)) & mask)];
    Keyed* from = keys;
    Keyed* to = spare;
    for (int d = 0; d < digits; ++d) {
        uint32_t* digit = &counts[d * buckets];
        const int shift = d * digitBits;
        if (digit[(from[0].key >> shift) & mask] == count) continue;
        uint32_t at = 0;
        for (size_t b = 0; b < buckets; ++b) {
            const uint32_t here = digit[b];
            digit[b] = at;
            at += here;
        }
        for (size_t i = 0; i < count; ++i) to[digit[(from[i].key >> shift) & mask]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys) std::copy(from, from + count, keys);
}

constexpr size_t kSmall = 64;   // fewer names are ordered by comparison alone

// Orders `count` keys that share their number: by the free names' first bytes (a radix sort
// when there are many), then by comparison among those that share these too.
void OrderTies(const std::vector<ScannedName>& names, Keyed* keys, size_t count, Keyed* spare) {
    auto before = [&names](const Keyed& a, const Keyed& b) { return ScannedBefore(names[a.index], names[b.index]); };
    if (count <= 4) {   // the usual tie: a pair
        for (size_t i = 1; i < count; ++i)
            for (size_t j = i; j > 0 && before(keys[j], keys[j - 1]); --j) std::swap(keys[j], keys[j - 1]);
        return;
    }
    if (count <= kSmall) {
        std::sort(keys, keys + count, before);
        return;
    }
    for (size_t i = 0; i < count; ++i) keys[i].key = names[keys[i].index].prefix;
    RadixSort(keys, count, spare);
    for (size_t from = 0; from < count;) {
        size_t to = from + 1;
        while (to < count && keys[to].key == keys[from].key) ++to;
        if (to - from > 1) std::sort(keys + from, keys + to, before);
        from = to;
    }
}

}  // namespace

template <>
bool Comparator<CTask>::operator()(const CTask* a, const CTask* b) const {
    return Before(*a->m_pParser, *b->m_pParser, Priority, Time);
}

bool RetryComparator::operator()(const CTask* a, const CTask* b) const {
    return Before(*a->m_pParser, *b->m_pParser, Time, Priority);
}

ScannedName ScanName(const TaskNameFields& fields, const char* name) {
    ScannedName scanned;
    scanned.time = static_cast<long long>(fields.time);
    scanned.prefix = fields.hasName ? NamePrefix(fields.name) : 0;
    scanned.name = name;
    scanned.priority = fields.priority;
    scanned.retry = fields.retry;
    scanned.nameAt = static_cast<uint16_t>(fields.hasName ? fields.name.data() - name : 0);
    scanned.nameLength = static_cast<uint16_t>(fields.hasName ? fields.name.size() : 0);
    scanned.type = static_cast<uint8_t>(fields.type);
    scanned.hasName = fields.hasName;
    return scanned;
}

// A radix sort by priority, stamp and retry number, then the free names only among the names
// that share these: ordering a scan of 100,000 names costs a few milliseconds.
std::vector<const char*> OrderScanned(const std::vector<ScannedName>& names, const ScanRanges& ranges) {
    const size_t count = names.size();
    // Filled before they are read: left uninitialised rather than zeroed first.
    std::unique_ptr<Keyed[]> keyed(new Keyed[count]);
    if (count <= kSmall || !FieldKeys(names, ranges, keyed.get())) {
        for (size_t i = 0; i < count; ++i) keyed[i] = {0, static_cast<uint32_t>(i)};
        std::sort(keyed.get(), keyed.get() + count, [&names](const Keyed& a, const Keyed& b) {
            return ScannedBefore(names[a.index], names[b.index]);
        });
    } else {
        std::unique_ptr<Keyed[]> spare(new Keyed[count]);
        RadixSort(keyed.get(), count, spare.get());
        for (size_t from = 0; from < count;) {
            size_t to = from + 1;
            while (to < count && keyed[to].key == keyed[from].key) ++to;
            if (to - from > 1) OrderTies(names, &keyed[from], to - from, spare.get());
            from = to;
        }
    }
    std::vector<const char*> ordered;
    ordered.reserve(count);
    constexpr size_t kAhead = 16;   // the names are read in an order of their own
    for (size_t i = 0; i < count; ++i) {
        if (i + kAhead < count) __builtin_prefetch(&names[keyed[i + kAhead].index]);
        ordered.push_back(names[keyed[i].index].name);
    }
    return ordered;
}

bool MayStart(long long priority, int threshold, int maxOrdinary, int ordinaryCount, int bestRunning) {
    if (priority < threshold || ordinaryCount < maxOrdinary) return priority - bestRunning <= kMaxDistance;
    return false;
}
