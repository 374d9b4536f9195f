// testutil.h - small helpers for tests that drive real processes and real directories.
//
// TempDir is removed with everything in it when it goes out of scope; Process kills and reaps
// its child if the test did not; WaitFor polls a condition until a deadline instead of sleeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace testutil {

// A path that joins with "/": dir / "q" / ".scheduled".
struct Path : std::string {
    Path(std::string text) : std::string(std::move(text)) {}
    Path operator/(const std::string& name) const { return Path(*this + "/" + name); }
};

class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/korven-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
        m_path = buffer.data();
    }
    ~TempDir() {
        nftw(m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    Path operator/(const std::string& name) const { return Path(m_path + "/" + name); }

private:
    std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + path);
        out << content;
    }
    chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the minute of a retry name's due stamp ("PPPP.YYYYmmddHHMM...", UTC) lies between
// the minutes of `from` and `to`: a run between two clock readings may straddle a minute.
inline bool DueMinuteWithin(const std::string& name, time_t from, time_t to) {
    auto minute = [](time_t t) {
        char text[32];
        struct tm parts;
        strftime(text, sizeof text, "%Y%m%d%H%M", gmtime_r(&t, &parts));
        return std::string(text);
    };
    if (name.size() < 17) return false;
    std::string due = name.substr(5, 12);
    return minute(from) <= due && due <= minute(to);
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names in a directory, sorted, without ".", ".." and the daemon's own directory.
inline std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The daemon's directory in a queue directory (its lock, record and requests) is its
            // own state, never a task.
            if (name != "." && name != ".." && name != ".korvend") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A child process with its standard output and error in files.
class Process {
public:
    Process() = default;
    ~Process() { Kill(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // env entries are "NAME=value"; they replace the whole environment.
    void Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& stdoutPath, const std::string& stderrPath, const std::string& cwd = "") {
        Kill();   // one left running by a failed check would otherwise outlive the test
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0) _exit(120);
            dup2(out, 1);
            dup2(err, 2);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(121);
            execve(argv[0], argv.data(), envp.data());
            _exit(122);
        }
    }
    void Signal(int signalNumber) {
        if (m_pid > 0) kill(m_pid, signalNumber);
    }
    // The wait status, or -1 when the process did not end in time.
    int Wait(int timeoutMs = 20000) {
        int status = -1;
        bool done = WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs);
        if (!done) return -1;
        m_pid = -1;
        return status;
    }
    bool Running() const { return m_pid > 0 && kill(m_pid, 0) == 0; }
    pid_t pid() const { return m_pid; }

private:
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    pid_t m_pid = -1;
};

// The environment of this process with the given changes, applied in order: "NAME=value" sets
// NAME, "NAME" alone removes it.
inline std::vector<std::string> EnvWith(const std::vector<std::string>& changes) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = ::environ; *e; ++e) env.push_back(*e);
    for (const std::string& change : changes) {
        const std::string name = nameOf(change);
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return nameOf(e) == name; }),
                  env.end());
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

}  // namespace testutil
