// createtasklog.h - the producer side's log channel, shared by the loader and the JNI unit.
//
// Producers run inside other programs, which may use syslog under their own identity; so every
// entry opens the log as "CreateTaskFile", writes one line and closes it again.
#pragma once

#include <stdarg.h>
#include <syslog.h>

#include "syslogline.h"

namespace {

void logCreateTaskFile(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

void logCreateTaskFile(int priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    korven::SyslogLineV("CreateTaskFile", LOG_PID, LOG_LOCAL3, priority, format, ap);
    va_end(ap);
}

// Log entries show a missing text as "(null)" rather than passing null to printf.
inline const char* textOrNull(const char* text) { return text ? text : "(null)"; }

}  // namespace
