// fileparser.cpp - reading and composing task-file names.
//
// A name is read in place, without a copy or an allocation (ReadTaskName, which a scan uses for
// every name of the queue root); Parse copies only the free name it keeps. Callers only ever see
// m_bValid; ConvertDateTime alone throws its codes. Stamps are local time in both directions, so
// a name read and written again in the same time zone keeps its stamp.
//
// Reading a stamp is on every scan's path for every name, and mktime checks the zone file again
// at every call. LocalHours below keeps, per thread, the local hours whose stamps all convert at
// one offset with one answer; every other stamp goes to mktime.
#include "fileparser.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "taskname.h"

const char* const TaskTypeExtensions[] = {korven::kTaskExtensions[TASK_SH], korven::kTaskExtensions[TASK_SO],
                                          korven::kTaskExtensions[TASK_CLASS], nullptr};

namespace {

constexpr int kMaxPriority = 9999;

char* CopyText(std::string_view text) {
    char* copy = new char[text.size() + 1];
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

char* CopyText(const char* text) { return text ? CopyText(std::string_view(text)) : nullptr; }

// PRIORITY: digits; 10000 or more, however many digits, reads as 9999. False for an empty part
// or one with another character.
bool ReadPriority(std::string_view text, int& priority) {
    if (text.empty()) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        if (value <= kMaxPriority) value = value * 10 + (c - '0');
    }
    priority = value > kMaxPriority ? kMaxPriority : value;
    return true;
}

// Local hours whose stamps convert without mktime. An hour qualifies when the zone's offset is
// the same from a day and a half before its start to a day and a half after: then each of its
// stamps names exactly one time, the hour's start plus minutes and seconds (no zone has two
// offsets further apart, so no time outside the window can show the same stamp). Hours near a
// change of offset (in a gap, twice over, or merely close) are remembered as not qualifying and
// keep going to mktime, as do stamps with fields out of range, which mktime normalises.
// The hours are forgotten every second and whenever TZ changes, so a replaced zone file or a
// new TZ takes effect as quickly as mktime would notice it, give or take that second.
//
// The same hours serve the other way round: composing a name writes its time's stamp, and
// within a qualifying hour that is the hour's own digits and the minutes and seconds since its
// start, without localtime_r and the process-wide lock it takes at every call.
class LocalHours {
public:
    // Writes the 14 digits of `when`'s local stamp and a NUL; false when the stamp would not be
    // 14 digits (a year outside 0 to 9999) or the time cannot be converted.
    bool Stamp(time_t when, char stamp[15]) {
        Refresh();
        if (!m_stampHour.uniform || when < m_stampHour.start || when - m_stampHour.start >= 3600) {
            struct tm broken;
            if (!localtime_r(&when, &broken)) return false;
            if (snprintf(stamp, 15, "%04d%02d%02d%02d%02d%02d", broken.tm_year + 1900, broken.tm_mon + 1,
                         broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec) != 14)
                return false;
            time_t start = 0;
            m_stampHour.uniform = Convert(broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday, broken.tm_hour,
                                          0, 0, start) && when >= start && when - start < 3600;
            m_stampHour.start = start;
            memcpy(m_stampDigits, stamp, 10);
            return true;
        }
        const int into = static_cast<int>(when - m_stampHour.start);
        memcpy(stamp, m_stampDigits, 10);
        stamp[10] = static_cast<char>('0' + into / 600);
        stamp[11] = static_cast<char>('0' + into / 60 % 10);
        stamp[12] = static_cast<char>('0' + into % 60 / 10);
        stamp[13] = static_cast<char>('0' + into % 10);
        stamp[14] = '\0';
        return true;
    }

    // From Freeze to Thaw the clock and TZ are not looked at again (StampBatch).
    void Freeze() {
        m_frozen = false;
        Refresh();
        m_frozen = true;
    }
    void Thaw() { m_frozen = false; }

    // The time of stamp fields already known to be in range, or false when mktime must decide.
    bool Convert(int year, int month, int day, int hour, int minute, int second, time_t& when) {
        Refresh();
        const long long key = ((static_cast<long long>(year) * 100 + month) * 100 + day) * 100 + hour;
        Hour& slot = m_hours[static_cast<size_t>(key % kHours)];
        if (slot.key != key) {
            slot.key = key;
            slot.uniform = Measure(year, month, day, hour, slot.start);
        }
        if (!slot.uniform) return false;
        when = slot.start + minute * 60 + second;
        return true;
    }

private:
    static constexpr size_t kHours = 64;
    static constexpr time_t kWindow = 36 * 3600;   // beyond any difference of a zone's offsets
    static constexpr time_t kStep = 15 * 60;       // offsets change at most once in this time

    struct Hour {
        long long key = -1;
        time_t start = 0;
        bool uniform = false;
    };

    void Refresh() {
        if (m_frozen) return;
        const time_t now = time(nullptr);
        const char* tz = getenv("TZ");
        const bool sameZone = tz ? (m_hasTz && m_tz == tz) : !m_hasTz;
        if (now == m_second && sameZone) return;
        m_second = now;
        m_hasTz = tz != nullptr;
        m_tz = tz ? tz : "";
        for (Hour& hour : m_hours) hour.key = -1;
        m_stampHour.uniform = false;
    }

    // The hour's start as mktime gives it, and whether the hour qualifies.
    static bool Measure(int year, int month, int day, int hour, time_t& start) {
        struct tm broken = {};
        broken.tm_year = year - 1900;
        broken.tm_mon = month - 1;
        broken.tm_mday = day;
        broken.tm_hour = hour;
        broken.tm_isdst = -1;
        start = mktime(&broken);   // also loads the zone as it stands now, for localtime_r below
        const time_t limit = std::numeric_limits<time_t>::max();
        if (start == -1 || start < std::numeric_limits<time_t>::min() + kWindow || start > limit - kWindow) return false;
        struct tm at;
        if (!localtime_r(&start, &at) || at.tm_year != year - 1900 || at.tm_mon != month - 1 || at.tm_mday != day ||
            at.tm_hour != hour || at.tm_min != 0 || at.tm_sec != 0)
            return false;
        const long offset = at.tm_gmtoff;
        for (time_t t = start - kWindow; t <= start + kWindow; t += kStep) {
            if (!localtime_r(&t, &at) || at.tm_gmtoff != offset) return false;
        }
        return true;
    }

    time_t m_second = -1;
    bool m_frozen = false;
    bool m_hasTz = false;
    std::string m_tz;
    Hour m_hours[kHours];
    Hour m_stampHour;          // the hour of the last stamp written, when it qualifies
    char m_stampDigits[10];    // its "YYYYMMDDhh"
};

thread_local LocalHours t_localHours;

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

FileParser::FileParser(const char* fileName) : m_strName(nullptr) {
    Parse(fileName);
}

FileParser::FileParser(int priority, time_t time, TaskType type, int retry, const char* name)
    : m_nPriority(priority > kMaxPriority ? kMaxPriority : priority),
      m_nRetry(retry),
      m_tTime(time),
      m_strName(CopyText(name)),
      m_eType(type),
      m_bValid(true) {}

FileParser::~FileParser() {
    delete[] m_strName;
}

void FileParser::Reset() {
    m_nPriority = kMaxPriority;
    m_nRetry = 0;
    m_tTime = -1;
    delete[] m_strName;
    m_strName = nullptr;
    m_eType = TASK_SH;
    m_bValid = false;
}

namespace {

// The 14-digit local-time stamp as a time; 0, or the code ConvertDateTime throws.
int StampTime(std::string_view stamp, time_t& when) {
    if (stamp.size() != 14) return 3;
    for (char c : stamp)
        if (c < '0' || c > '9') return 3;
    auto field = [stamp](size_t from, size_t len) {
        int value = 0;
        for (size_t i = from; i < from + len; ++i) value = value * 10 + (stamp[i] - '0');
        return value;
    };
    int year = field(0, 4);
    if (year < 1900) return 4;
    const int month = field(4, 2), day = field(6, 2), hour = field(8, 2), minute = field(10, 2), second = field(12, 2);
    if (month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour <= 23 && minute <= 59 &&
        second <= 59 && t_localHours.Convert(year, month, day, hour, minute, second, when))
        return 0;
    struct tm broken = {};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    broken.tm_isdst = -1;
    when = mktime(&broken);
    // A stamp that normalises to before 1900 (day 00 of January 1900) would get a canonical name
    // that no longer reads back, and its file would be lost to the next start.
    if (when != -1 && broken.tm_year < 0) return 4;
    return 0;
}

}  // namespace

bool ReadTaskName(const char* fileName, TaskNameFields& fields) {
    if (!fileName) {
        fields = TaskNameFields();
        return false;
    }
    return ReadTaskName(std::string_view(fileName), fields);
}

bool ReadTaskName(std::string_view fileName, TaskNameFields& fields) {
    fields = TaskNameFields();
    korven::TaskNameParts parts;
    if (!korven::SplitTaskName(fileName, parts)) return false;
    if (!ReadPriority(parts.priority, fields.priority)) return false;
    if (parts.hasRetry && !korven::ReadRetryText(parts.retry, fields.retry)) return false;
    time_t when = -1;
    if (StampTime(parts.stamp, when) != 0 || when == -1) return false;
    fields.time = when;
    fields.type = static_cast<TaskType>(parts.type);
    fields.hasName = parts.hasName;
    fields.name = parts.name;
    return true;
}

StampBatch::StampBatch() { t_localHours.Freeze(); }

StampBatch::~StampBatch() { t_localHours.Thaw(); }

time_t FileParser::ConvertDateTime(const char* stamp) {
    if (!stamp) throw 3;
    time_t when = -1;
    if (int code = StampTime(stamp, when)) throw code;
    return when;
}

void FileParser::Parse(const char* fileName) {
    Reset();
    TaskNameFields fields;
    const bool valid = ReadTaskName(fileName, fields);
    m_nPriority = fields.priority;
    m_nRetry = fields.retry;
    m_tTime = fields.time;
    m_eType = fields.type;
    if (valid && fields.hasName) m_strName = CopyText(fields.name);
    m_bValid = valid;
}

char* FileParser::CreateFileName() {
    try {
        char retry[16];
        snprintf(retry, sizeof retry, "_%d", m_nRetry);

        char stamp[15];
        if (!t_localHours.Stamp(m_tTime, stamp)) throw 1;

        const char* ext = TaskTypeExtensions[m_eType];
        size_t expected = korven::CanonicalTaskNameLength(m_nRetry, m_strName != nullptr,
                                                          m_strName ? strlen(m_strName) : 0, m_eType);

        std::unique_ptr<char[]> name(new char[expected + 16]);
        int written = m_strName
            ? snprintf(name.get(), expected + 16, "%04d.%s%s.%s.%s", m_nPriority, stamp, retry, m_strName, ext)
            : snprintf(name.get(), expected + 16, "%04d.%s%s.%s", m_nPriority, stamp, retry, ext);
        if (written < 0 || static_cast<size_t>(written) != expected) throw 2;
        return name.release();
    } catch (int) {
        return nullptr;
    }
}

std::string FileNameOf(FileParser* parser) {
    std::unique_ptr<char[]> name(parser ? parser->CreateFileName() : nullptr);
    return name ? std::string(name.get()) : std::string();
}
