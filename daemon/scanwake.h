// scanwake.h - wakes a queue's scan when a file arrives in its root (SCAN_ON_CHANGE="1").
//
// One inotify descriptor watches every queue root for a file renamed into it (IN_MOVED_TO) or
// written and closed there (IN_CLOSE_WRITE). The main loop waits on it in place of a plain
// sleep, and scans a queue that had a file arrive with the very scan the timed one runs. Used
// by the main thread alone. Without inotify (no descriptor left, or the limit of watches
// reached) a queue is scanned by the timer only, and the operator is told once.
#pragma once

#include <map>
#include <string>
#include <vector>

class ScanWake {
public:
    // A wake for `queues` queues, numbered from 0; `enabled` false: no descriptor, Wait sleeps.
    ScanWake(size_t queues, bool enabled);
    ~ScanWake();
    ScanWake(const ScanWake&) = delete;
    ScanWake& operator=(const ScanWake&) = delete;

    // Watches the root `path` of queue `queue`, unless it is watched already. A root that
    // cannot be watched now is tried again at the next call.
    void Watch(size_t queue, const char* path);
    // Waits at most `timeoutMs` for a file to arrive in a watched root, and marks each queue
    // one arrived in; a lost event (queue overflow) marks every queue.
    void Wait(int timeoutMs);
    bool Woken(size_t queue) const { return m_woken[queue]; }
    // The queue is about to be scanned: what marked it is seen by that scan.
    void Clear(size_t queue) { m_woken[queue] = false; }

private:
    void ReadEvents();

    int m_fd = -1;
    std::vector<bool> m_woken;
    std::vector<int> m_watches;         // by queue; -1 when not watched
    std::map<int, size_t> m_queueOf;    // by watch descriptor
    std::vector<bool> m_told;           // the operator was told that the queue is not watched
};
