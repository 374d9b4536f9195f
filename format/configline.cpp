// configline.cpp - the line forms of korvend.rc.
#include "configline.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The six characters isspace accepts in the C locale, tested directly so that the locale plays no
// part.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Skips leading blanks as %d would; strtol then takes an optional sign and base-10 digits. On
// failure `p` has moved past the blanks but not into the number, and `value` is untouched.
bool ScanInt(const char*& p, int& value) {
    while (IsBlank(*p)) ++p;
    char* end;
    // strtol sets errno only on overflow, so a stale ERANGE left by an earlier call would
    // otherwise refuse a good number.
    errno = 0;
    long parsed = strtol(p, &end, 10);
    // Where long is wider than int, "3000000000" reads without ERANGE and is refused here by the
    // int bounds.
    if (end == p || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    p = end;
    return true;
}

}  // namespace

QueueLineMatch ParseQueueLine(const char* line, QueueLine& queue) {
    int start = -1;
    // %n stores only if the scan gets that far: "QUEUE_", at least one character other than '=',
    // then '=' and '"'. For QUEUE_a="/x 4 2, start is 9; on any mismatch it stays -1.
    sscanf(line, "QUEUE_%*[^=]=\"%n", &start);
    if (start < 0) return QueueLineMatch::NotQueue;
    const char* p = line + start;
    while (IsBlank(*p)) ++p;
    const char* dirEnd = p;
    while (*dirEnd && !IsBlank(*dirEnd)) ++dirEnd;
    if (dirEnd == p) return QueueLineMatch::NotQueue;
    // A directory of 256 characters or more is refused here, before any part of it is stored.
    if (dirEnd - p > kMaxQueueDirectoryLength) return QueueLineMatch::DirectoryTooLong;
    QueueLine parsed;
    // line + 6 skips "QUEUE_". The '=' is certain to be found, since sscanf matched one.
    parsed.name.assign(line + 6, strchr(line, '='));
    parsed.directory.assign(p, dirEnd);
    const char* numbers = dirEnd;
    // Both numbers are required. `queue` is assigned only after a full match, so a failed line
    // leaves the caller's value as it was.
    if (!ScanInt(numbers, parsed.slots) || !ScanInt(numbers, parsed.maxLowPriority)) return QueueLineMatch::NotQueue;
    queue = parsed;
    return QueueLineMatch::Queue;
}

bool ParseIntSetting(const char* line, const char* key, int& value) {
    size_t keyLen = strlen(key);
    // The key must be followed at once by =". So TASK_TIME_LIMIT does not match a
    // TASK_TIME_LIMIT_RETRY line, and a blank before '=' matches nothing.
    if (strncmp(line, key, keyLen) != 0 || line[keyLen] != '=' || line[keyLen + 1] != '"') return false;
    const char* p = line + keyLen + 2;
    return ScanInt(p, value);
}

bool ParsePathSetting(const char* line, const char* key, std::string& path) {
    size_t keyLen = strlen(key);
    if (strncmp(line, key, keyLen) != 0 || line[keyLen] != '=' || line[keyLen + 1] != '"') return false;
    const char* p = line + keyLen + 2;
    const char* end = p;
    while (*end && *end != '"' && !IsBlank(*end)) ++end;
    if (end == p) return false;
    path.assign(p, end);
    return true;
}

bool ParseTextSetting(const char* line, const char* key, std::string& text) {
    size_t keyLen = strlen(key);
    if (strncmp(line, key, keyLen) != 0 || line[keyLen] != '=' || line[keyLen + 1] != '"') return false;
    const char* p = line + keyLen + 2;
    // Without a closing quote, the text runs to the end of the line.
    const char* end = strchr(p, '"');
    text.assign(p, end ? end : p + strlen(p));
    return true;
}

std::vector<std::string> BlankSeparatedWords(const std::string& text) {
    std::vector<std::string> words;
    for (size_t i = 0; i < text.size();) {
        while (i < text.size() && IsBlank(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !IsBlank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

int AttemptLimitFromEnvironment() {
    const char* tries = getenv("KORVEND_DEFAULT_ALERT_TRY_NUM");
    if (!tries) return 60;
    // No error check is made: "abc" reads as 0 and gives 60, and "12x" gives 12.
    const long value = strtol(tries, nullptr, 10);
    return value == 0 || value > INT_MAX || value < INT_MIN ? 60 : static_cast<int>(value);
}
