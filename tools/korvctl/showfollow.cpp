// showfollow.cpp - korvctl show --follow: the output of a running shell task as the reference
// wrapper writes it (KORVEND_TASK_OUTPUT/<file>.out, named by the attempt's journal lines), until
// the journal has the attempt's end line.
//
// Only reads. The journal is followed by a descriptor kept open from before the running attempt
// is looked up, so that an end line written meanwhile, or across a rotation (the old file is read
// to its end first), is never missed. Output goes out as written when standard output is not a
// terminal; on a terminal control bytes other than line feed and tab are shown escaped.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <thread>

#include "ctlutil.h"
#include "escape.h"
#include "journalreader.h"
#include "queuejournal.h"
#include "queuetree.h"
#include "runningattempts.h"
#include "showfollow.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr int kExitInterrupted = 130;

// The complete lines appended to a journal from the moment it is opened on.
class JournalFollower {
public:
    explicit JournalFollower(std::string path) : m_path(std::move(path)) {
        Open();
        m_offset = m_size;   // what is there already is read by the caller's own look
    }
    ~JournalFollower() {
        if (m_fd >= 0) close(m_fd);
    }
    JournalFollower(const JournalFollower&) = delete;
    JournalFollower& operator=(const JournalFollower&) = delete;

    // The records written since the last call, oldest first.
    std::vector<JournalRecord> Poll() {
        std::vector<JournalRecord> records;
        ReadAppended(records);
        struct stat st;
        const bool rotated = stat(m_path.c_str(), &st) == 0 ? (m_fd < 0 || st.st_ino != m_inode || st.st_dev != m_device)
                                                             : false;
        if (rotated) {
            ReadAppended(records);   // the rest of the old file, now <path>.1
            Open();
            m_offset = 0;
            ReadAppended(records);
        }
        return records;
    }

private:
    void Open() {
        if (m_fd >= 0) close(m_fd);
        m_fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (m_fd >= 0 && fstat(m_fd, &st) == 0) {
            m_inode = st.st_ino;
            m_device = st.st_dev;
            m_size = st.st_size;
        }
    }
    void ReadAppended(std::vector<JournalRecord>& records) {
        if (m_fd < 0) return;
        std::string error;   // a journal that cannot be read shows nothing new; the wait goes on
        m_offset = ReadJournalLines(m_fd, m_offset, records, error, m_path);
    }

    std::string m_path;
    int m_fd = -1;
    ino_t m_inode = 0;
    dev_t m_device = 0;
    off_t m_size = 0;
    off_t m_offset = 0;   // after the last complete line read
};

}  // namespace

// How many bytes at the end of `bytes` begin a UTF-8 sequence that the next read completes.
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

namespace {

// Copies what the output file at `path` gained since `offset`; a file cut short (the wrapper
// empties it as an attempt begins) is read again from its start. On a terminal a character cut
// by the read waits for its remaining bytes, so that it is not shown as undecodable.
void CopyGrowth(const std::string& path, off_t& offset, bool terminal) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    FdCloser owner(fd);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (st.st_size < offset) offset = 0;
    char buffer[65536];
    for (;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        std::string bytes(buffer, static_cast<size_t>(got));
        if (terminal) bytes.resize(bytes.size() - IncompleteUtf8Tail(bytes));
        offset += static_cast<off_t>(bytes.size());
        std::cout << (terminal ? korven::TerminalOutput(bytes) : bytes);
        if (bytes.empty()) break;
    }
    std::cout.flush();
}

}  // namespace

const RunningAttempt* AttemptOf(const std::vector<RunningAttempt>& running, const TaskHandle& handle) {
    const RunningAttempt* best = nullptr;
    HandleMatch bestMatch = HandleMatch::None;
    for (const RunningAttempt& attempt : running) {
        HandleMatch match = MatchHandle(handle, attempt.file);
        if (match > bestMatch) {
            best = &attempt;
            bestMatch = match;
        }
    }
    return best;
}

std::string OutputOf(const RunningAttempt& attempt) {
    if (!attempt.output.empty()) return attempt.output;
    const char* outputDir = getenv("KORVEND_TASK_OUTPUT");
    if (attempt.kind == "sh" && outputDir && *outputDir) return std::string(outputDir) + "/" + attempt.file + ".out";
    return "";
}

std::string LastOutput(const std::string& journalPath, const TaskHandle& handle) {
    JournalBackward journal(journalPath);
    for (JournalRecord r; journal.Next(r);)
        if (r.event == "end" && MatchHandle(handle, r.Get("file")) != HandleMatch::None) return r.Get("out");
    return "";
}

namespace {

int FollowAttempt(const RunningAttempt& attempt, JournalFollower& journal) {
    const std::string output = OutputOf(attempt);
    if (output.empty())
        return Fail(Printable(attempt.file) + (attempt.kind == "sh"
                                                   ? ": where its output goes is not known (KORVEND_TASK_OUTPUT is not set)"
                                                   : " is a plug-in or Java task; it has no output file"));
    const bool terminal = isatty(STDOUT_FILENO);
    off_t offset = 0;
    for (;;) {
        CopyGrowth(output, offset, terminal);
        for (const JournalRecord& r : journal.Poll())
            if (r.event == "end" && r.Get("file") == attempt.file && r.Get("slot") == attempt.slot &&
                atol(r.Get("pid").c_str()) == attempt.pid) {
                CopyGrowth(output, offset, terminal);
                return kExitOk;
            }
        if (!ProcessAlive(attempt.pid)) {
            CopyGrowth(output, offset, terminal);
            return Fail("the daemon (pid " + std::to_string(attempt.pid) + ") ended before " + Printable(attempt.file));
        }
        if (g_interrupted) return kExitInterrupted;
        std::this_thread::sleep_for(kPoll);
        if (g_interrupted) return kExitInterrupted;
    }
}

}  // namespace

int FollowTask(const Context& ctx, const QueueConfig& queue, const TaskHandle& handle) {
    std::string note;
    const std::string journalPath = QueueJournalFile(ctx, queue, note);
    if (journalPath.empty()) return Fail("cannot follow a task: " + note);
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);

    JournalFollower journal(journalPath);
    bool told = false;
    for (;;) {
        std::string error;
        std::vector<RunningAttempt> running = AttemptsRunningNow(journalPath, error);
        if (!error.empty()) return Fail(Printable(error));
        QueueScan scan = ScanQueue(queue.directory);
        std::vector<std::string> waiting;
        for (const TaskEntry* entry : FindTasks(scan, handle))
            if (entry->state == TaskState::New || entry->state == TaskState::Scheduled ||
                entry->state == TaskState::Retry)
                waiting.push_back(entry->file);
        std::set<std::string> distinct(waiting.begin(), waiting.end());
        if (distinct.size() > 1) {
            std::string names;
            for (const std::string& name : distinct) names += " " + Printable(name);
            return Fail(Printable(handle.text) + " stands for " + std::to_string(distinct.size()) +
                        " tasks; follow one of them by its file name:" + names);
        }
        if (const RunningAttempt* attempt = AttemptOf(running, handle)) return FollowAttempt(*attempt, journal);
        if (waiting.empty()) {
            const std::string output = LastOutput(journalPath, handle);
            if (output.empty())
                return Fail(Printable(handle.text) + " neither runs nor waits in " + Printable(queue.directory) +
                            ", and the journal keeps no output of it");
            off_t offset = 0;
            CopyGrowth(output, offset, isatty(STDOUT_FILENO));
            return kExitOk;
        }
        if (!told) std::cerr << "korvctl: " << Printable(waiting.front()) << " has not started yet; waiting\n";
        told = true;
        if (g_interrupted) return kExitInterrupted;
        std::this_thread::sleep_for(kPoll);
        if (g_interrupted) return kExitInterrupted;
    }
}
