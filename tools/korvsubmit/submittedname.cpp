// submittedname.cpp - watching the queue directory for the file korvsubmit submits.
#include "submittedname.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SubmittedName::SubmittedName(const std::string& queueDirectory) {
    // The descriptor is non-blocking, so Find's read ends once no events are pending instead of
    // waiting for more.
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Only renames into the directory are reported. IN_ONLYDIR makes the watch fail unless the
    // path is a directory, and any failure leaves m_fd at -1.
    if (m_fd >= 0 && inotify_add_watch(m_fd, queueDirectory.c_str(), IN_MOVED_TO | IN_ONLYDIR) < 0) {
        close(m_fd);
        m_fd = -1;
    }
}

SubmittedName::~SubmittedName() {
    if (m_fd >= 0) close(m_fd);
}

std::string SubmittedName::Find(const std::string& jobId, const std::string& step) {
    if (m_fd < 0) return "";
    const std::string mark = "." + jobId + ".S" + step + ".T";
    std::string found;
    alignas(struct inotify_event) char buffer[65536];
    for (;;) {
        ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // Both EAGAIN (events drained) and 0 end the reading.
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // Each record is the fixed header followed by `len` bytes of NUL-padded name.
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->len == 0) continue;
            const std::string name(event->name, strnlen(event->name, event->len));
            if (name.find(mark) != std::string::npos) found = name;   // the last one is ours
        }
    }
    return found;
}
