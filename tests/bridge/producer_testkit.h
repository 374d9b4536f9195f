// producer_testkit.h - helpers for the producer-side tests: temporary homes, child processes,
// the syslog recorder's file and job-file times.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syslog_record.h"
#include "testutil.h"

namespace testkit {

using testutil::TempDir;

inline std::string readFile(const std::string& path) { return testutil::ReadFile(path); }

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

inline bool exists(const std::string& path) { return testutil::Exists(path); }

// A new file (a new inode), so that a library replaced this way is never one still mapped.
inline void copyFile(const std::string& from, const std::string& to) {
    unlink(to.c_str());
    writeFile(to, readFile(from));
}

// A KORVEND_HOME with lib/parvex.so copied from the given build of the stand-in (none when empty).
inline void makeHome(const std::string& home, const std::string& library) {
    ASSERT_EQ(0, mkdir((home + "/lib").c_str(), 0755));
    if (!library.empty()) copyFile(library, home + "/lib/parvex.so");
}

inline time_t modificationTime(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtime;
}

inline void setModificationTime(const std::string& path, time_t when) {
    struct utimbuf times = {when, when};
    ASSERT_EQ(0, utime(path.c_str(), &times)) << path;
}

// The two priorities the producer side logs at.
constexpr int kDebug = LOG_DEBUG;
constexpr int kError = LOG_ERR;

// A log entry of the producer side, as (priority, message).
struct LogEntry {
    int priority;
    std::string text;
    bool operator==(const LogEntry& other) const { return priority == other.priority && text == other.text; }
};
inline std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
    return out << "{" << entry.priority << ", \"" << entry.text << "\"}";
}

// The log entries in the recorder's file, checking that each was written with its own
// openlog("CreateTaskFile", LOG_PID, LOG_LOCAL3) and closelog().
inline std::vector<LogEntry> producerLog(const std::string& path) {
    std::vector<testutil::SyslogRecord> records = testutil::ReadSyslogRecords(path);
    std::vector<LogEntry> entries;
    const std::string expectedOpen = "CreateTaskFile|1|152";  // LOG_PID, LOG_LOCAL3
    for (size_t i = 0; i < records.size(); i += 3) {
        if (i + 2 >= records.size() || records[i].kind != "open" || records[i + 1].kind != "log" ||
            records[i + 2].kind != "close" || records[i].text != expectedOpen) {
            ADD_FAILURE() << "log entry " << entries.size() << " is not one open, one line and one close";
            break;
        }
        entries.push_back({records[i + 1].priority, records[i + 1].text});
    }
    return entries;
}

struct ProcessResult {
    int status = -1;  // exit code, or -1 when the process did not exit normally
    std::string out;
};

// Runs a program with extra environment entries ("NAME=value"; "NAME" alone removes NAME) and
// collects its standard output; standard error passes through to the test's.
inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ProcessResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    const std::vector<std::string> environment = testutil::EnvWith(env);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.out.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Runs body until it ran within one second of the clock, so that times set by the test and the
// "now" the code under test takes are the same second. Returns false if that never happened.
template <typename Body>
bool withinOneSecond(Body body) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        time_t before = time(nullptr);
        body(before);
        if (time(nullptr) == before) return true;
    }
    return false;
}

}  // namespace testkit
