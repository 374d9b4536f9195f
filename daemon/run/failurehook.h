// failurehook.h - the command korvend.rc names in ON_FAILURE, run when a task is failed for good.
//
// Whoever files a task into .failed calls Notify, which only queues the call: the hook runs on
// threads of its own, never on a worker thread or the main loop. Each call runs the command
// without a shell, with three arguments more: the queue's name, the task file's name in .failed
// and the detail of the task's last attempt. A few run at once; further calls wait in a bounded
// queue, and beyond that they are dropped with one operator-log line each. A hook gets a time
// limit, after which its process group is killed. Its output (standard output and error) goes
// to the operator log line by line, escaped and capped. A hook that cannot start, exits other than
// 0, is killed or runs out of time is told in one operator-log line; the task is not touched.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FailureHookLimits {
    int timeLimitMs = 30000;      // then the hook's process group gets SIGKILL
    int maxRunning = 4;           // hooks running at once
    size_t maxWaiting = 64;       // calls waiting for a free runner; more are dropped
    size_t maxOutputLines = 20;   // lines of a hook's output logged; the rest is counted
    size_t maxLineBytes = 400;    // bytes of one output line logged
};

class FailureHook {
public:
    // `command`: the program (a path) and its first arguments; must not be empty.
    explicit FailureHook(std::vector<std::string> command, FailureHookLimits limits = {});
    // Hooks running finish (within their limit); calls still waiting are dropped and counted in
    // one operator-log line.
    ~FailureHook();
    FailureHook(const FailureHook&) = delete;
    FailureHook& operator=(const FailureHook&) = delete;

    // Queues one run of the hook for a task filed into .failed; returns at once. False when the call
    // is dropped because maxWaiting calls wait already (told in one operator-log line).
    bool Notify(const std::string& queue, const std::string& file, const std::string& detail);

    const std::vector<std::string>& Command() const { return m_command; }

private:
    struct Call {
        std::string queue, file, detail;
    };
    void Runner();
    void Run(const Call& call);

    const std::vector<std::string> m_command;
    const FailureHookLimits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Call> m_waiting;   // under m_mutex
    bool m_stopping = false;      // under m_mutex
    std::vector<std::thread> m_runners;
};
