/* syslog_spy.c - records openlog/syslog/closelog calls of a process, for tests only.
 *
 * Preloaded (LD_PRELOAD) into a program, or linked into a test executable, it replaces the
 * C library's system-log calls. Each call appends one line to the file named by
 * SYSLOG_SPY_FILE (nothing is recorded when it is unset):
 *   open <ident>|<option>|<facility>
 *   log <priority>|<message>
 *   close
 * Lines are written with one O_APPEND write each, so threads and processes may share a file.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void spy_append(const char* line, size_t len) {
    const char* path = getenv("SYSLOG_SPY_FILE");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, len);
    (void)ignored;
    close(fd);
}

void openlog(const char* ident, int option, int facility) {
    char line[1024];
    int n = snprintf(line, sizeof line, "open %s|%d|%d\n", ident ? ident : "(null)", option, facility);
    if (n > (int)sizeof line - 1) n = (int)sizeof line - 1;
    if (n > 0) spy_append(line, (size_t)n);
}

void vsyslog(int priority, const char* format, va_list ap) {
    char* message = NULL;
    if (vasprintf(&message, format, ap) < 0) return;
    size_t len = strlen(message) + 32;
    char* line = malloc(len);
    if (line) {
        int n = snprintf(line, len, "log %d|%s\n", priority, message);
        if (n > 0) spy_append(line, (size_t)n);
        free(line);
    }
    free(message);
}

void syslog(int priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
    (void)flag;
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list ap) {
    (void)flag;
    vsyslog(priority, format, ap);
}

void closelog(void) { spy_append("close\n", 6); }
