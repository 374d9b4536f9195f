// operlog.h - the operator log: messages to the operators in syslog, and on standard error
// where the operators are watching it.
//
// Every message goes to syslog with identity "korvend", LOG_PID, LOG_ERR and the facility named
// by LOG_OPER_FACILITY (local0 to local7, local0 when unset or unknown). Every message is
// escaped whole by the one rule of common/escape.h: the names in it are outside input.
#pragma once

#include <string>

// Where the operator log goes besides syslog: set at start when the machine has no syslog socket.
void SetOperatorLogToStderr(bool on);
// A message every operator must see at once: on standard error and in the operator log.
void operatorWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One line (a line feed is added) on standard error: a start-up detail, such as a line of the
// configuration that builds no queue.
void stderrLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From HoldStderrLines() to ReleaseStderrLines(), the lines of stderrLine and the standard-error
// copies of operator messages are held back, then written in their order. Start-up holds them
// while it reads the configuration, so that a start-up that fails writes its reason and the usage
// text first (straight to standard error) and these details after them.
void HoldStderrLines();
void ReleaseStderrLines();

// One message to the operators in syslog (identity "korvend", LOG_PID, LOG_ERR, facility from
// LOG_OPER_FACILITY). Calls from several threads are serialised.
void errorLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a text that may hold any byte, NUL included (a line of a program's output).
void errorLogText(const std::string& text);
