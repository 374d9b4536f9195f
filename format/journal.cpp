// journal.cpp - the outcome journal of one queue (see journal.h for the line format).
#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

#include "clock.h"
#include "closers.h"
#include "escape.h"
#include "owntrust.h"

namespace {

// Opens the journal file, never a link, and never waits: a FIFO (or any other non-file) put at
// the journal's path is left alone and the journal stays closed, rather than hang the daemon. A
// file that is not the daemon's own (JournalDistrust) is neither read nor written: `distrust` says why.
int OpenForAppend(const std::string& path, std::string& distrust) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    distrust = JournalDistrust(st, false, geteuid());
    if (!distrust.empty()) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kMsAfterYear9999 = 253402300800000;   // 10000-01-01T00:00:00Z

// The Gregorian date of a day counted from 1970-01-01 (days from 0 on).
void CivilDate(int64_t days, int& year, int& month, int& day) {
    days += 719468;   // counted from 0000-03-01, so that a leap day ends its year
    const int64_t era = days / 146097;
    const int dayOfEra = static_cast<int>(days - era * 146097);
    const int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int shiftedMonth = (5 * dayOfYear + 2) / 153;   // 0 is March
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = static_cast<int>(era * 400 + yearOfEra + (month <= 2 ? 1 : 0));
}

}  // namespace

Journal::Journal(std::string path, off_t maxBytes, std::string queueDirectory)
    : m_path(std::move(path)), m_maxBytes(maxBytes > 0 ? maxBytes : kDefaultJournalMaxBytes), m_fd(-1), m_size(0),
      m_queueDirectory(std::move(queueDirectory)) {
    m_fd = OpenForAppend(m_path, m_distrust);
    if (m_fd < 0) return;
    std::string error;
    ReadJournalTotals(m_path, m_totals, error);   // unreadable: counting starts afresh
    struct stat st;
    if (m_fd >= 0 && fstat(m_fd, &st) == 0) m_size = st.st_size;
    // A line cut short (a write of a daemon that died) is ended, so that the next line stays whole.
    char last = '\n';
    if (m_size > 0) {
        FdCloser reader(open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (reader.fd >= 0 && pread(reader.fd, &last, 1, m_size - 1) == 1 && last != '\n') {
            std::lock_guard<std::mutex> lock(m_mutex);
            Write("\n");
        }
    }
    // Nothing of this process runs yet; a totals line says so and anchors the count.
    m_totals.running = 0;
    if (m_fd >= 0 && !m_totals.Empty()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Write(TotalsLine());
        m_sinceTotals = 0;
    }
}

Journal::~Journal() {
    if (m_fd >= 0) close(m_fd);
}

void Journal::Append(const std::string& line) {
    std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_size > 0 && m_size + static_cast<off_t>(text.size()) > m_maxBytes) Rotate();
    m_totals.Apply(line);
    m_sinceTotals += static_cast<off_t>(text.size());
    // The totals line goes out in the same write as the line it follows: a reader sees both or neither.
    if (m_sinceTotals >= kTotalsEveryBytes && !m_totals.Empty()) {
        text += TotalsLine();
        m_sinceTotals = 0;
    }
    Write(text);
}

void Journal::Write(const std::string& text) {
    if (m_fd < 0) return;
    ssize_t written;
    do {
        written = write(m_fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written > 0) m_size += written;
}

std::string Journal::TotalsLine() const {
    return JournalTime(korven::NowMs()) + " " +
           TotalsLineBody(m_totals, JournalEscape(m_queueDirectory), static_cast<long>(getpid())) + "\n";
}

// The caller holds m_mutex. Another process may have rotated already: the size is taken afresh.
void Journal::Rotate() {
    struct stat st;
    if (stat(m_path.c_str(), &st) == 0 && st.st_size < m_maxBytes && m_fd >= 0) {
        struct stat mine;
        if (fstat(m_fd, &mine) == 0 && mine.st_ino != st.st_ino) {
            close(m_fd);
            m_fd = OpenForAppend(m_path, m_distrust);
            m_size = st.st_size;
            return;
        }
    }
    rename(m_path.c_str(), (m_path + ".1").c_str());
    if (m_fd >= 0) close(m_fd);
    m_fd = OpenForAppend(m_path, m_distrust);
    m_size = 0;
    if (m_fd >= 0 && fstat(m_fd, &st) == 0) m_size = st.st_size;
    // A new file begins with the totals so far, so that nothing counted is lost with the old one.
    if (!m_totals.Empty()) {
        Write(TotalsLine());
        m_sinceTotals = 0;
    }
}

namespace {

bool PlainQueueName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (unsigned char c : name)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

}  // namespace

std::string JournalFileName(const std::string& queueName, const std::string& queueDirectory, bool nameShared) {
    if (!nameShared && PlainQueueName(queueName)) return queueName + ".journal";
    return JournalFileNameOfDirectory(queueDirectory);
}

void AdoptOlderJournal(const std::string& olderPath, const std::string& path) {
    if (olderPath == path) return;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
    if (lstat((path + ".1").c_str(), &st) == 0 || errno != ENOENT) return;
    // The predecessor first: a reader finding the new name then finds its predecessor too.
    rename((olderPath + ".1").c_str(), (path + ".1").c_str());
    rename(olderPath.c_str(), path.c_str());
}

std::string JournalFileNameOfDirectory(const std::string& queueDirectory) {
    std::string name;
    size_t start = queueDirectory.find_first_not_of('/');
    for (size_t i = start == std::string::npos ? queueDirectory.size() : start; i < queueDirectory.size(); ++i) {
        char c = queueDirectory[i];
        if (c == '%') name += "%25";
        else if (c == '/') name += "%2F";
        else name += c;
    }
    constexpr size_t kKeep = 180;   // directory entries end at 255 bytes
    if (name.size() > kKeep) {
        uint64_t hash = 1469598103934665603ULL;   // FNV-1a of the whole path
        for (unsigned char c : queueDirectory) hash = (hash ^ c) * 1099511628211ULL;
        char hex[20];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        name = hex + ("-" + name.substr(name.size() - kKeep));
    }
    return name + ".journal";
}

std::string JournalDistrust(const struct stat& st, bool directory, uid_t daemonUser) {
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return directory ? "is not a directory" : "is not a regular file";
    if (!IsRootOrDaemonUser(st.st_uid, daemonUser))
        return "belongs to user " + std::to_string(st.st_uid) + ", neither root nor the daemon's user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "may be written by its group or by others";
    return "";
}

std::string JournalEscape(const std::string& text) { return korven::HexEscaped(text, korven::Blank::Escaped); }

std::string JournalUnescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned value;
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            sscanf(text.substr(i + 2, 2).c_str(), "%2x", &value) == 1) {
            out += static_cast<char>(value);
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string JournalTime(int64_t unixMs) {
    // Two lines a task: computed here rather than with gmtime_r and strftime, which take glibc's
    // process-wide time-zone lock and look TZ up in the environment every time.
    if (unixMs >= 0 && unixMs < kMsAfterYear9999) {
        int year, month, day;
        CivilDate(unixMs / kMsPerDay, year, month, day);
        const int64_t ofDay = unixMs % kMsPerDay;
        char text[80];   // room for any int, as the compiler counts
        snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day,
                 static_cast<int>(ofDay / 3600000), static_cast<int>(ofDay / 60000 % 60),
                 static_cast<int>(ofDay / 1000 % 60), static_cast<int>(ofDay % 1000));
        return text;
    }
    time_t seconds = static_cast<time_t>(unixMs / 1000);
    struct tm tm;
    char text[48];
    if (!gmtime_r(&seconds, &tm)) return "1970-01-01T00:00:00.000Z";
    size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(unixMs % 1000));
    return text;
}

bool ParseJournalTime(const std::string& text, int64_t& unixMs) {
    struct tm tm = {};
    int ms = 0;
    char zone = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
               &tm.tm_min, &tm.tm_sec, &ms, &zone) != 8 || zone != 'Z')
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t seconds = timegm(&tm);
    if (seconds == static_cast<time_t>(-1) && tm.tm_year != 69) return false;
    unixMs = static_cast<int64_t>(seconds) * 1000 + ms;
    return true;
}

namespace {

std::string SubjectFields(const JournalSubject& subject) {
    return "queue=" + JournalEscape(subject.queue ? subject.queue : "") +
           " pid=" + std::to_string(subject.pid) + " slot=" + std::to_string(subject.slot) +
           " kind=" + subject.kind + " retry=" + std::to_string(subject.retry) +
           " file=" + JournalEscape(subject.file ? subject.file : "-");
}

// Where the reference wrapper keeps the output of the attempt.
std::string OutputField(const JournalSubject& subject, const char* outputDir) {
    if (!outputDir || !*outputDir || !subject.file) return "";
    return " out=" + JournalEscape(std::string(outputDir) + "/" + subject.file + ".out");
}

}  // namespace

std::string JournalHookDroppedLine(int64_t nowMs, const std::string& queueDirectory, pid_t pid,
                                   const std::string& file) {
    return JournalTime(nowMs) + " hookdropped queue=" + JournalEscape(queueDirectory) + " pid=" + std::to_string(pid) +
           " file=" + JournalEscape(file);
}

std::string JournalStartLine(int64_t startMs, const JournalSubject& subject, const char* outputDir) {
    return JournalTime(startMs) + " start " + SubjectFields(subject) + OutputField(subject, outputDir);
}

std::string JournalEndLine(int64_t nowMs, const JournalSubject& subject, int result, const char* detail,
                           int64_t startMs, const char* outputDir) {
    std::string line =
        JournalTime(nowMs) + " end " + SubjectFields(subject) + " result=" + std::to_string(result);
    if (detail && detail[0]) line += std::string(" ") + detail;
    line += " ms=" + std::to_string(startMs >= 0 && nowMs >= startMs ? nowMs - startMs : 0);
    return line + OutputField(subject, outputDir);
}

void EndJournalLine(std::string& line, const char* to, int64_t dueMs, const char* newName) {
    line += std::string(" to=") + to;
    if (dueMs >= 0) line += " due=" + JournalTime(dueMs);
    if (newName) line += " as=" + JournalEscape(newName);
}
