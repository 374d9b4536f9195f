// reliability.h - the world the reliability tests run korvend in: a home with a recording wrapper
// script, queue directories, task files dropped the way producers drop them, and the daemon as a
// real process that can be stopped, killed and started again.
//
// The test process makes itself a child subreaper: wrapper scripts orphaned by a killed daemon
// become its children, so a test can wait for every one of them before it counts runs, and leaves
// no process behind.
#pragma once

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "syslog_record.h"
#include "testutil.h"

namespace reliability {

using testutil::Exists;
using testutil::ListDir;
using testutil::Process;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

// Smaller loads under the sanitizers, whose daemon is several times slower.
#ifdef KORVEN_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A wrapper that appends the task file's path to runs.log, then runs the task file: its "exit N"
// is the wrapper's exit code, and "$last" is the task file's path.
constexpr const char* kRunLogWrapper =
    "#!/bin/sh\n"
    "for f; do last=$f; done\n"
    "echo \"$last\" >> \"$KORVEND_HOME/runs.log\"\n"
    ". \"$last\"\n";

inline int EnvInt(const char* name, int fallback) {
    const char* value = getenv(name);
    return value && *value ? atoi(value) : fallback;
}

// Reaps every child that has ended, without waiting; returns how many are still alive.
inline int ReapEnded() {
    int alive = 0;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) continue;
        if (pid == 0) alive = 1;   // at least one child is still running
        return alive;
    }
}

// Waits until no child (orphaned wrapper scripts included) is left.
inline bool ReapAll(int timeoutMs = 60000) {
    return WaitFor([] { return ReapEnded() == 0; }, timeoutMs);
}

// A task file arrives complete: written under a staging directory, then renamed into the queue.
inline void Drop(const std::string& stage, const std::string& queue, const std::string& name,
                 const std::string& content) {
    std::string staged = stage + "/" + name;
    WriteFile(staged, content);
    if (rename(staged.c_str(), (queue + "/" + name).c_str()) != 0)
        throw std::runtime_error("cannot drop " + name + ": " + strerror(errno));
}

// Lines of a file, without their line feeds.
inline std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = ReadFile(path), line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

inline int CountLines(const std::string& path) { return static_cast<int>(Lines(path).size()); }

// A queue directory's entries; the daemon's own directory, ".korvend", which holds its attempt
// record, is left out (ListDir).
inline std::vector<std::string> QueueEntries(const std::string& queue) { return ListDir(queue); }

class DaemonWorld : public ::testing::Test {
protected:
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        mkdir(home().c_str(), 0755);
        mkdir(stage().c_str(), 0755);
    }
    void TearDown() override {
        if (daemon.Running()) {
            daemon.Signal(SIGKILL);
            daemon.Wait();
        }
        ReapAll();
        // A sanitizer report from any daemon run fails the test, killed runs included.
        for (int start = 1; start <= m_starts; ++start) {
            std::string text = ReadFile(dir / ("err." + std::to_string(start)));
            for (const char* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
                                     "runtime error:"}) {
                size_t at = text.find(mark);
                if (at != std::string::npos)
                    ADD_FAILURE() << "daemon run " << start << " reported: " << text.substr(at, 2000);
            }
        }
    }

    std::string home() const { return dir / "home"; }
    std::string stage() const { return dir / "stage"; }
    std::string config() const { return dir / "korvend.rc"; }
    std::string runLog() const { return home() + "/runs.log"; }
    std::string syslogFile() const { return dir / "syslog"; }
    std::string out() const { return dir / ("out." + std::to_string(m_starts)); }
    std::string err() const { return dir / ("err." + std::to_string(m_starts)); }

    void WriteConfig(const std::string& content) { WriteFile(config(), content); }
    void WriteWrapper(const std::string& script) { WriteFile(home() + "/runshellcmd.sh", script, 0755); }

    // Starts korvend on the configuration; each start writes its output to files of its own.
    void Start(const std::vector<std::string>& extraEnv = {}, std::vector<std::string> args = {}) {
        ++m_starts;
        std::vector<std::string> env = {"HOME=" + dir.path(), "KORVEND_HOME=" + home(), "TZ=UTC",
                                        "SYSLOG_SPY_FILE=" + syslogFile(), "LD_PRELOAD=" SYSLOG_SPY_LIB};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        args.insert(args.begin(), {KORVEND_BIN, "-c", config()});
        args.insert(args.begin(), startAs.begin(), startAs.end());
        daemon.Start(args, testutil::EnvWith(env), out(), err(), dir.path());
    }
    bool Started(int timeoutMs = 60000) {
        return WaitFor([&] { return ReadFile(out()).find("Korvend started") != std::string::npos; }, timeoutMs);
    }
    // Stops with a signal and returns the wait status (-1 when the daemon did not end in time).
    int Stop(int signalNumber = SIGTERM, int timeoutMs = 60000) {
        daemon.Signal(signalNumber);
        return daemon.Wait(timeoutMs);
    }
    bool OutHas(const std::string& text) const { return ReadFile(out()).find(text) != std::string::npos; }
    // Operator-log messages korvend wrote (through the syslog recorder).
    std::vector<std::string> OperatorLog() const {
        std::vector<std::string> messages;
        for (const auto& record : testutil::ReadSyslogRecords(syslogFile()))
            if (record.kind == "log") messages.push_back(record.text);
        return messages;
    }
    bool OperatorLogHas(const std::string& text) const { return OperatorLogCount(text) > 0; }
    int OperatorLogCount(const std::string& text) const {
        int count = 0;
        for (const auto& m : OperatorLog())
            if (m.find(text) != std::string::npos) ++count;
        return count;
    }

    TempDir dir;
    Process daemon;
    int m_starts = 0;
    std::vector<std::string> startAs;   // a command that runs korvend as another user (setpriv)
};

}  // namespace reliability
