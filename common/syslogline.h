// syslogline.h - one log entry under an identity of its own: open the system log, write, close.
//
// The system log keeps one identity per process, so a program that logs under its own name
// keeps it, and our entries carry ours. Two threads doing this at once would swap identities
// between open and write; the lock below makes each open-write-close one step. It is one lock
// per linked module (the daemon, parvex, submitbridge, a producer's program): header-only and
// hidden, so that parvex and the installed object modules gain no exported symbol.
#pragma once

#include <stdarg.h>
#include <syslog.h>

#include <mutex>

namespace korven {

__attribute__((visibility("hidden"))) inline std::mutex g_syslogLineMutex;

inline void SyslogLineV(const char* identity, int option, int facility, int priority, const char* format,
                        va_list args) __attribute__((format(printf, 5, 0)));
inline void SyslogLineV(const char* identity, int option, int facility, int priority, const char* format,
                        va_list args) {
    std::lock_guard<std::mutex> lock(g_syslogLineMutex);
    openlog(identity, option, facility);
    vsyslog(priority, format, args);
    closelog();
}

inline void SyslogLine(const char* identity, int option, int facility, int priority, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
inline void SyslogLine(const char* identity, int option, int facility, int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    SyslogLineV(identity, option, facility, priority, format, args);
    va_end(args);
}

}  // namespace korven
