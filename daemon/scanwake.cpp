// scanwake.cpp - the inotify wake of queue scans (see scanwake.h).
#include "scanwake.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "operlog.h"

namespace {

// A file renamed into the root (a producer's move) or written there and closed (a file dropped
// by hand); a root that is itself moved away is watched again under its path.
constexpr uint32_t kWatchedEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

ScanWake::ScanWake(size_t queues, bool enabled)
    : m_woken(queues, false), m_watches(queues, -1), m_told(queues, false) {
    if (!enabled) return;
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        operatorWarning("SCAN_ON_CHANGE: inotify cannot be used: %s; queues are scanned every 5 seconds only",
                        strerror(errno));
}

ScanWake::~ScanWake() {
    if (m_fd >= 0) close(m_fd);
}

void ScanWake::Watch(size_t queue, const char* path) {
    if (m_fd < 0 || m_watches[queue] >= 0 || !path) return;
    int watch = inotify_add_watch(m_fd, path, kWatchedEvents);
    if (watch < 0) {
        if (!m_told[queue])
            operatorWarning("SCAN_ON_CHANGE: queue directory %s cannot be watched: %s; it is scanned every 5 seconds "
                            "only until it can be",
                            path, strerror(errno));
        m_told[queue] = true;
        return;
    }
    m_told[queue] = false;
    m_watches[queue] = watch;
    m_queueOf[watch] = queue;
}

void ScanWake::Wait(int timeoutMs) {
    if (m_fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return;
    }
    struct pollfd wanted = {m_fd, POLLIN, 0};
    // A signal cuts the wait short (EINTR): the caller looks at the stop flags at once.
    if (poll(&wanted, 1, timeoutMs) > 0 && (wanted.revents & POLLIN)) ReadEvents();
}

void ScanWake::ReadEvents() {
    alignas(struct inotify_event) char buffer[16 * 1024];
    for (;;) {
        ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got <= 0) return;   // EAGAIN: all read
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(at);
            at += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                m_woken.assign(m_woken.size(), true);
                continue;
            }
            auto found = m_queueOf.find(event->wd);
            if (found == m_queueOf.end()) continue;
            const size_t queue = found->second;
            if (event->mask & (IN_MOVE_SELF | IN_IGNORED)) {
                // Watched again under its path at the next timed scan.
                if (event->mask & IN_MOVE_SELF) inotify_rm_watch(m_fd, event->wd);
                if (m_watches[queue] == event->wd) m_watches[queue] = -1;
                m_queueOf.erase(found);
                m_woken[queue] = true;
            } else if (!(event->mask & IN_ISDIR)) {
                m_woken[queue] = true;
            }
        }
    }
}
