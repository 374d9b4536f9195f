// operlog.cpp - the operator log: one syslog line per message, opened and closed around it,
// escaped, and a copy on standard error when asked for.
#include "operlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "escape.h"
#include "syslogline.h"

namespace {

int OperatorFacility() {
    static const struct { const char* name; int facility; } kFacilities[] = {
        {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
        {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
    };
    const char* value = getenv("LOG_OPER_FACILITY");
    if (value)
        for (const auto& f : kFacilities)
            if (strcmp(value, f.name) == 0) return f.facility;
    return LOG_LOCAL0;
}

std::atomic<bool> g_operatorLogToStderr{false};

// The whole line is escaped by the one rule of common/escape.h: names of files and directories
// in it are outside input, and a line feed or a terminal control in one must neither start a
// forged line of the log nor reach an operator's terminal.
void OperatorText(bool toStderr, const std::string& text) {
    const std::string message = korven::HexEscaped(text, korven::Blank::Kept);
    korven::SyslogLine("korvend", LOG_PID, OperatorFacility(), LOG_ERR, "%s", message.c_str());
    if (toStderr) fprintf(stderr, "korvend[%ld]: %s\n", static_cast<long>(getpid()), message.c_str());
}

void OperatorMessage(bool toStderr, const char* format, va_list args) {
    char formatted[4096];
    vsnprintf(formatted, sizeof formatted, format, args);
    OperatorText(toStderr, formatted);
}

}  // namespace

void errorLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    OperatorMessage(g_operatorLogToStderr, format, args);
    va_end(args);
}

void operatorWarning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    OperatorMessage(true, format, args);
    va_end(args);
}

void errorLogText(const std::string& text) { OperatorText(g_operatorLogToStderr, text); }

void SetOperatorLogToStderr(bool on) { g_operatorLogToStderr = on; }
