// qvtest_support.h - helpers shared by the producer-side tests (utility library, parvex, korvsem).
//
// Every test gets its own temporary directory and its own System V key, so tests may run in
// parallel and repeatedly; the destructors remove what the test made, files and kernel objects.
#ifndef QVTEST_SUPPORT_H
#define QVTEST_SUPPORT_H

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "syslog_record.h"
#include "testutil.h"

namespace qvtest {

using testutil::TempDir;

inline std::string readFile(const std::string& path) { return testutil::ReadFile(path); }

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool exists(const std::string& path) { return testutil::Exists(path); }

// Sets SYSLOG_SPY_FILE for this process (and its children) and reads back what was recorded.
class SyslogSpy {
public:
    explicit SyslogSpy(const TempDir& dir) : m_file(dir / "syslog.txt") {
        setenv("SYSLOG_SPY_FILE", m_file.c_str(), 1);
    }
    ~SyslogSpy() { unsetenv("SYSLOG_SPY_FILE"); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(readFile(m_file));
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    // The messages logged, each as "<priority>|<message>", checking that every one was written
    // between its own open with `ident` (LOG_PID, LOG_LOCAL3) and a close ("UNFRAMED " marks one
    // that was not); entries opened under another identity are left out.
    std::vector<std::string> entries(const std::string& ident) const {
        const std::string framing = ident + "|" + std::to_string(LOG_PID) + "|" + std::to_string(LOG_LOCAL3);
        const std::vector<testutil::SyslogRecord> records = testutil::ReadSyslogRecords(m_file);
        std::vector<std::string> out;
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].kind != "log") continue;
            const testutil::SyslogRecord* before = i > 0 ? &records[i - 1] : nullptr;
            bool opened = before && before->kind == "open" && before->text == framing;
            bool closed = i + 1 < records.size() && records[i + 1].kind == "close";
            bool otherIdent = before && before->kind == "open" && before->text.rfind(ident + "|", 0) != 0;
            if (!otherIdent)
                out.push_back((opened && closed ? "" : "UNFRAMED ") + std::to_string(records[i].priority) + "|" +
                              records[i].text);
        }
        return out;
    }
    void clear() const { writeFile(m_file, ""); }
    const std::string& file() const { return m_file; }

private:
    std::string m_file;
};

inline std::string err(const std::string& message) { return std::to_string(LOG_ERR) + "|" + message; }
inline std::string dbg(const std::string& message) { return std::to_string(LOG_DEBUG) + "|" + message; }

// A System V key that no other test uses: nothing exists for it when the test starts, and the
// semaphore set and segment for it are removed when the test ends.
class IpcKey {
public:
    IpcKey() {
        static unsigned counter = 0;
        for (;;) {
            unsigned mix = static_cast<unsigned>(getpid()) * 2654435761u ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           (++counter * 40503u);
            m_key = static_cast<int>((mix & 0x3fffffff) | 0x40000000);
            if (semget(m_key, 0, 0) < 0 && shmget(m_key, 0, 0) < 0) break;
        }
    }
    ~IpcKey() { remove(); }
    IpcKey(const IpcKey&) = delete;
    IpcKey& operator=(const IpcKey&) = delete;
    void remove() const {
        int sem = semget(m_key, 0, 0);
        if (sem >= 0) semctl(sem, 0, IPC_RMID);
        int shm = shmget(m_key, 0, 0);
        if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    }
    int key() const { return m_key; }
    std::string text() const { return std::to_string(m_key); }

private:
    int m_key;
};

inline int semValue(int key) {
    int id = semget(key, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

inline int semWaiters(int key) {
    int id = semget(key, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETNCNT);
}

// Runs `body` in a forked child, which exits with its result; returns the child's pid.
inline pid_t spawn(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        _exit(rc);
    }
    return pid;
}

// The exit code of `pid`, or -1 when it did not exit normally.
inline int reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A one-way signal between processes: one side writes a byte, the other waits for it.
class Pipe {
public:
    Pipe() {
        if (pipe(m_fd) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        ::close(m_fd[0]);
        ::close(m_fd[1]);
    }
    void send(char c = 'x') const {
        ssize_t n = write(m_fd[1], &c, 1);
        (void)n;
    }
    // The byte, or '\0' when none comes within `timeoutMs` (a sender that died ends no wait
    // here: this side holds the writing end too).
    char receive(int timeoutMs = 30000) const {
        pollfd p{m_fd[0], POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return '\0';
        char c = 0;
        return read(m_fd[0], &c, 1) == 1 ? c : '\0';
    }

private:
    int m_fd[2];
};

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : m_name(name) {
        const char* old = getenv(name);
        m_had = old != nullptr;
        if (m_had) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    EnvVar(const char* name, const std::string& value) : EnvVar(name, value.c_str()) {}
    ~EnvVar() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string m_name;
    std::string m_old;
    bool m_had;
};

}  // namespace qvtest

#endif
