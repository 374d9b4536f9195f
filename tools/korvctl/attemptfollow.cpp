// attemptfollow.cpp - following the outcome journal and a task's output (attemptfollow.h).
#include "attemptfollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "ctlutil.h"
#include "journal.h"

// Starting at the current size means Poll never returns records already present; if the open
// fails, size and offset stay 0.
JournalFollower::JournalFollower(std::string path) : m_path(std::move(path)) {
    Open();
    m_offset = m_size;   // what is there already is read by the caller's own look
}

JournalFollower::~JournalFollower() {
    if (m_fd >= 0) close(m_fd);
}

// If stat of the path fails, no rotation is assumed and the old descriptor keeps being read; a
// path with another inode or device, or a missing descriptor, counts as rotated.
std::vector<JournalRecord> JournalFollower::Poll() {
    std::vector<JournalRecord> records;
    ReadAppended(records);
    struct stat st;
    const bool rotated =
        stat(m_path.c_str(), &st) == 0 ? (m_fd < 0 || st.st_ino != m_inode || st.st_dev != m_device) : false;
    if (rotated) {
        ReadAppended(records);   // the rest of the old file, now <path>.1
        Open();
        m_offset = 0;
        ReadAppended(records);
    }
    return records;
}

// If the open fails, m_fd becomes -1 and the next Poll tries again; if fstat fails, the previous
// inode, device and size are kept.
void JournalFollower::Open() {
    if (m_fd >= 0) close(m_fd);
    m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (m_fd >= 0 && fstat(m_fd, &st) == 0) {
        m_inode = st.st_ino;
        m_device = st.st_dev;
        m_size = st.st_size;
    }
}

void JournalFollower::ReadAppended(std::vector<JournalRecord>& records) {
    if (m_fd < 0) return;
    // ReadJournalLines returns the offset to continue from, which becomes the new m_offset.
    std::string error;   // a journal that cannot be read shows nothing new; the wait goes on
    m_offset = ReadJournalLines(m_fd, m_offset, records, error, m_path);
}

// Looks back at most three bytes: an ASCII byte means nothing is cut, and a lead byte gives the
// sequence length. For a buffer ending in 0xE2 0x82, the lead byte is found at back 2, its length
// is 3 > 2, so 2 bytes are held back.
size_t IncompleteUtf8Tail(const std::string& bytes) {
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const unsigned char c = bytes[bytes.size() - back];
        if (c < 0x80) return 0;
        if (c >= 0xc0) {
            const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            return length > back ? back : 0;
        }
    }
    return 0;
}


std::string NotReadable(const std::string& path) {
    // Only EACCES yields a refusal; a missing file or any other error gives an empty string.
    if (access(path.c_str(), R_OK) == 0 || errno != EACCES) return "";
    return Printable(path) + ": not yours to read: a producer reads only their own tasks' output, the operator "
                             "group every one";
}

void CopyGrowth(const std::string& path, off_t& offset, bool terminal) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    FdCloser owner(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A file shorter than the offset was emptied, so reading starts again at 0.
    if (st.st_size < offset) offset = 0;
    char buffer[65536];
    for (;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string bytes(buffer, static_cast<size_t>(got));
        // Held-back bytes are not added to the offset, so the next pread reads them again together
        // with the bytes that complete them.
        if (terminal) bytes.resize(bytes.size() - IncompleteUtf8Tail(bytes));
        offset += static_cast<off_t>(bytes.size());
        std::cout << (terminal ? korven::TerminalOutput(bytes) : bytes);
        // A chunk made only of an incomplete tail leaves the offset unchanged, so without this
        // break the loop would read the same bytes forever.
        if (bytes.empty()) break;
    }
    std::cout.flush();
}

std::string AttemptOutputPath(const std::string& journalOut, const std::string& kind, const std::string& file) {
    if (!journalOut.empty()) return journalOut;
    const char* outputDir = getenv("KORVEND_TASK_OUTPUT");
    if (kind == "sh" && outputDir && *outputDir) return std::string(outputDir) + "/" + file + ".out";
    return "";
}

std::string AttemptResultText(const JournalRecord& end) {
    std::string text = end.detail.empty() ? "result " + end.Get("result", "?") : end.detail;
    const std::string to = end.Get("to", "?");
    text += " -> " + to;
    if (to == "retry") {
        const long retry = atol(end.Get("retry", "0").c_str());
        // The journal's retry count is shown plus one: retry=0 reads "retry 1".
        text += " " + std::to_string(retry + 1);
        int64_t dueMs = 0;
        // `due` is in milliseconds and is divided by 1000 to get seconds for LocalTime.
        if (ParseJournalTime(end.Get("due"), dueMs)) text += ", due " + LocalTime(static_cast<time_t>(dueMs / 1000));
    }
    if (end.Has("as")) text += " as " + Printable(end.Get("as"));
    return text;
}
