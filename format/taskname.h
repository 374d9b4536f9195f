// taskname.h - the parts of a task-file name and the length of its canonical form.
//
// PRIORITY "." STAMP [ "_" RETRY ] [ "." REST ], where REST ends in a type extension or is all
// free name. FileParser reads names through SplitTaskName and sizes the names it composes with
// CanonicalTaskNameLength; producers measure the name the daemon will give their file with the
// same two. Header-only, so that parvex uses it without gaining a symbol.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace korven {

// "sh", "so", "class", indexed by TaskType.
constexpr const char* kTaskExtensions[] = {"sh", "so", "class"};
constexpr int kTaskExtensionCount = 3;

struct TaskNameParts {
    std::string_view priority;   // before the first dot
    std::string_view stamp;      // after it, up to "_" or the next dot
    bool hasRetry = false;
    std::string_view retry;      // after "_", up to the next dot
    bool hasName = false;
    std::string_view name;       // the free name
    int type = 0;                // index into kTaskExtensions; 0 (sh) when the name has none
};

// The type of an extension, or -1.
inline int TaskTypeOfExtension(std::string_view extension) {
    for (int t = 0; t < kTaskExtensionCount; ++t)
        if (extension == kTaskExtensions[t]) return t;
    return -1;
}

// Splits `text` into its parts; false when it has no dot. The texts of the parts are not
// checked here.
// The type and free name of REST, the text after the stamp's part.
inline void SplitRest(std::string_view rest, TaskNameParts& parts) {
    size_t lastDot = rest.rfind('.');
    int type = TaskTypeOfExtension(lastDot == std::string_view::npos ? rest : rest.substr(lastDot + 1));
    if (type < 0) {
        parts.hasName = true;
        parts.name = rest;
    } else {
        parts.type = type;
        if (lastDot != std::string_view::npos) {
            parts.hasName = true;
            parts.name = rest.substr(0, lastDot);
        }
    }
}

// SplitTaskName for the usual shape of a name, in one pass: digits, a dot, 14 digits, perhaps
// "_" and digits, then a dot or the end. False for any other shape (which SplitTaskName reads
// then), with `parts` undefined.
inline bool SplitUsualTaskName(std::string_view text, TaskNameParts& parts) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t size = text.size();
    size_t at = 0;
    while (at < size && digit(text[at])) ++at;
    if (at == 0 || at == size || text[at] != '.') return false;
    const size_t stamp = at + 1;
    if (size < stamp + 14) return false;
    for (at = stamp; at < stamp + 14; ++at)
        if (!digit(text[at])) return false;
    parts = TaskNameParts();
    parts.priority = text.substr(0, stamp - 1);
    parts.stamp = text.substr(stamp, 14);
    if (at < size && text[at] == '_') {
        const size_t retry = ++at;
        while (at < size && digit(text[at])) ++at;
        parts.hasRetry = true;
        parts.retry = text.substr(retry, at - retry);
    }
    if (at == size) return true;
    if (text[at] != '.') return false;
    SplitRest(text.substr(at + 1), parts);
    return true;
}

inline bool SplitTaskName(std::string_view text, TaskNameParts& parts) {
    if (SplitUsualTaskName(text, parts)) return true;
    parts = TaskNameParts();
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    parts.priority = text.substr(0, dot);
    std::string_view middle = text.substr(dot + 1);
    std::string_view rest;
    bool hasRest = false;
    size_t next = middle.find('.');
    if (next != std::string_view::npos) {
        rest = middle.substr(next + 1);
        hasRest = true;
        middle = middle.substr(0, next);
    }
    size_t underscore = middle.find('_');
    if (underscore != std::string_view::npos) {
        parts.hasRetry = true;
        parts.retry = middle.substr(underscore + 1);
        middle = middle.substr(0, underscore);
    }
    parts.stamp = middle;
    if (hasRest) SplitRest(rest, parts);
    return true;
}

inline bool SplitTaskName(const char* fileName, TaskNameParts& parts) {
    return SplitTaskName(std::string_view(fileName), parts);
}

// RETRY: digits only, and a value that fits an int.
inline bool ReadRetryText(std::string_view text, int& retry) {
    if (text.empty()) return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return false;
    }
    retry = static_cast<int>(value);
    return true;
}

// The length of the canonical name "%04d.STAMP_%d[.NAME].EXT" of a task with this retry number,
// free name (`hasName`, of `nameLength` bytes) and type, its priority being at most 9999.
inline size_t CanonicalTaskNameLength(int retry, bool hasName, size_t nameLength, int type) {
    char retryText[16];
    int retryLength = snprintf(retryText, sizeof retryText, "_%d", retry);
    size_t length = 4 + 1 + 14 + static_cast<size_t>(retryLength) + 1 + strlen(kTaskExtensions[type]);
    if (hasName) length += nameLength + 1;
    return length;
}

}  // namespace korven
