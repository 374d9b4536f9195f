// ctlutil.h - the small pieces several korvctl commands share: escaping for terminals, JSON and
// Prometheus labels; local times and durations; the clock; a descriptor owner; writing all of a
// text; and the move that never replaces a file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>

struct FdOwner {
    int fd = -1;
    explicit FdOwner(int f) : fd(f) {}
    ~FdOwner() {
        if (fd >= 0) close(fd);
    }
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
};

// A file name for a terminal: control bytes and backslashes escaped.
std::string Printable(const std::string& text);

// A JSON string; bytes that are not UTF-8 become U+FFFD, since JSON cannot carry them.
std::string JsonString(const std::string& text);

// A Prometheus label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text);

// "2026-12-13 19:44:45" ("?" when it cannot be told) and "2026-12-13T19:44:45" (empty then), local time.
std::string LocalTime(time_t when);
std::string IsoLocalTime(time_t when);
std::string LocalTimeMs(int64_t ms);

// 45s, 5m12s, 2h05m, 3d04h: the two largest units are enough to judge a latency.
std::string Duration(long long seconds);

// Unix time in milliseconds.
int64_t NowMs();

// The whole text, across short writes and interruptions; false when the descriptor refuses it.
bool WriteAll(int fd, const std::string& text);

// One move that never replaces a file at the target; where the file system cannot refuse a
// replacement inside rename, a hard link followed by an unlink gives the same guarantee.
// 0, or -1 with errno set.
int MoveNoReplace(int fromFd, const std::string& from, int toFd, const std::string& to);
