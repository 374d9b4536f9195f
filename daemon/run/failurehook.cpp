// failurehook.cpp - running the ON_FAILURE command: the queue of calls, its runner threads, one
// run with its time limit, and its output into the operator log.
#include "failurehook.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "closers.h"
#include "mythread.h"
#include "operlog.h"
#include "runscript.h"

namespace {

constexpr int kPollMs = 50;

// The hook's output, line by line into the operator log: each line escaped and cut to
// `maxLineBytes`, at most `maxLines` of them; what is left over is counted and told at the end.
class OutputLog {
public:
    OutputLog(const std::string& about, const FailureHookLimits& limits) : m_about(about), m_limits(limits) {}

    void Feed(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                EndLine();
                continue;
            }
            if (m_line.size() < m_limits.maxLineBytes) m_line += data[i];
            else m_cut = true;
            m_open = true;
        }
    }

    void Finish() {
        if (m_open) EndLine();
        if (m_dropped > 0)
            errorLog("ON_FAILURE output for %s: %zu further line%s not logged", m_about.c_str(), m_dropped,
                     m_dropped == 1 ? "" : "s");
    }

private:
    void EndLine() {
        if (m_logged < m_limits.maxOutputLines) {
            // Any byte of the line shows, NUL too: the operator log escapes the whole text.
            errorLogText("ON_FAILURE output for " + m_about + ": " + m_line + (m_cut ? " [cut]" : ""));
            ++m_logged;
        } else {
            ++m_dropped;
        }
        m_line.clear();
        m_cut = m_open = false;
    }

    const std::string m_about;
    const FailureHookLimits& m_limits;
    std::string m_line;
    bool m_cut = false, m_open = false;
    size_t m_logged = 0, m_dropped = 0;
};

bool HasExited(pid_t pid) {
    siginfo_t info;
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Reads what is there on `fd` (non-blocking) into `output`; false at its end.
bool Drain(int fd, OutputLog& output) {
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            output.Feed(buffer, static_cast<size_t>(got));
            continue;
        }
        return got < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Forwards the output of the hook `pid` from `fd` until the hook has ended or `deadline` has
// passed; true when it is still running then. A process the hook left behind may keep the pipe
// open: reading stops when the hook itself has ended.
bool ForwardUntilEnd(int fd, pid_t pid, std::chrono::steady_clock::time_point deadline, OutputLog& output) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    bool open = true;
    for (;;) {
        if (HasExited(pid)) {
            if (open) Drain(fd, output);
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        const int waitMs = static_cast<int>(std::min<long long>(left.count(), kPollMs));
        if (!open) {
            usleep(static_cast<useconds_t>(std::min(waitMs, 10)) * 1000);
            continue;
        }
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, waitMs) > 0) open = Drain(fd, output);
    }
}

// Posix spawn file actions, released on every path.
struct SpawnActions {
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t actions;
};

}  // namespace

FailureHook::FailureHook(std::vector<std::string> command, FailureHookLimits limits)
    : m_command(std::move(command)), m_limits(limits) {
    for (int i = 0; i < m_limits.maxRunning; ++i) {
        m_runners.emplace_back([this] {
            Runner();
            NoteThreadLeaving();   // joined, it may still be on its way out when the daemon ends
        });
    }
}

FailureHook::~FailureHook() {
    size_t dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        dropped = m_waiting.size();
        m_waiting.clear();
    }
    m_wake.notify_all();
    for (std::thread& runner : m_runners) runner.join();
    if (dropped > 0)
        errorLog("korvend stops: the ON_FAILURE hook is not run for %zu failed task%s still waiting for it", dropped,
                 dropped == 1 ? "" : "s");
}

bool FailureHook::Notify(const std::string& queue, const std::string& file, const std::string& detail) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return true;
        if (m_waiting.size() < m_limits.maxWaiting) {
            m_waiting.push_back({queue, file, detail});
            m_wake.notify_one();
            return true;
        }
    }
    errorLog("ON_FAILURE hook is not run for task %s of queue %s: %zu calls wait for it already", file.c_str(),
             queue.c_str(), m_limits.maxWaiting);
    return false;
}

void FailureHook::Runner() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || !m_waiting.empty(); });
        if (m_stopping) return;
        Call call = std::move(m_waiting.front());
        m_waiting.pop_front();
        lock.unlock();
        Run(call);
        lock.lock();
    }
}

void FailureHook::Run(const Call& call) {
    std::vector<std::string> words = m_command;
    words.insert(words.end(), {call.queue, call.file, call.detail});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const std::string about = "task " + call.file + " of queue " + call.queue;
    const std::string hook = "ON_FAILURE hook " + m_command[0] + " for " + about;

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        errorLog("%s cannot be started: %s", hook.c_str(), strerror(errno));
        return;
    }
    FdCloser readEnd{ends[0]};
    FdCloser writeEnd{ends[1]};
    korven::ScriptSpawnAttributes attributes;
    attributes.SetOwnGroup();
    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.fd, STDERR_FILENO);
    pid_t pid;
    const int error = korven::StartScript(argv.data(), &spawn.actions, attributes, pid);
    close(writeEnd.release());   // the hook holds the only writer: its end ends the output
    if (error != 0) {
        errorLog("%s cannot be started: %s", hook.c_str(), strerror(error));
        return;
    }

    OutputLog output(about, m_limits);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_limits.timeLimitMs);
    // The group is killed while its leader is not yet reaped, so its number is still ours.
    const bool overTime = ForwardUntilEnd(readEnd.fd, pid, deadline, output);
    if (overTime) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    output.Finish();
    if (overTime)
        errorLog("%s ran longer than %d ms; its process group is killed", hook.c_str(), m_limits.timeLimitMs);
    else if (WIFSIGNALED(status))
        errorLog("%s was ended by signal %d", hook.c_str(), WTERMSIG(status));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        errorLog("%s exited with %d", hook.c_str(), WEXITSTATUS(status));
}
