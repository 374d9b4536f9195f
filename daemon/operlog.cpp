// operlog.cpp - the operator log: one syslog line per message, opened and closed around it,
// escaped, and a copy on standard error when asked for; standard error's lines can be held back
// during start-up and written later in their order.
#include "operlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include <mutex>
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

std::mutex g_stderrMutex;
bool g_holdingStderr = false;   // guarded by g_stderrMutex, as is g_heldStderr
std::string g_heldStderr;

void StderrText(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_stderrMutex);
    if (g_holdingStderr) {
        g_heldStderr += line;
    } else {
        fwrite(line.data(), 1, line.size(), stderr);
    }
}

// The whole line is escaped by the one rule of common/escape.h: names of files and directories
// in it are outside input, and a line feed or a terminal control in one must neither start a
// forged line of the log nor reach an operator's terminal.
void OperatorText(bool toStderr, const std::string& text) {
    const std::string message = korven::HexEscaped(text, korven::Blank::Kept);
    korven::SyslogLine("korvend", LOG_PID, OperatorFacility(), LOG_ERR, "%s", message.c_str());
    if (toStderr) StderrText("korvend[" + std::to_string(getpid()) + "]: " + message + "\n");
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

void stderrLine(const char* format, ...) {
    char formatted[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(formatted, sizeof formatted, format, args);
    va_end(args);
    StderrText(std::string(formatted) + "\n");
}

void HoldStderrLines() {
    std::lock_guard<std::mutex> guard(g_stderrMutex);
    fflush(stderr);
    g_holdingStderr = true;
}

void ReleaseStderrLines() {
    std::lock_guard<std::mutex> guard(g_stderrMutex);
    fwrite(g_heldStderr.data(), 1, g_heldStderr.size(), stderr);
    fflush(stderr);
    g_heldStderr.clear();
    g_holdingStderr = false;
}

void errorLogText(const std::string& text) { OperatorText(g_operatorLogToStderr, text); }

void SetOperatorLogToStderr(bool on) { g_operatorLogToStderr = on; }
