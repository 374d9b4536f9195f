// journal.h - the outcome journal of one queue: a text file outside the queue tree with one line
// when an attempt starts and one when it ends.
//
// Each line goes out with one write() on a descriptor opened with O_APPEND, so lines of several
// threads (or of a second daemon) never mix. The file is capped: when a line would take it past
// its limit it becomes <file>.1 (replacing the previous one) and a new file begins. The journal is
// an aid to the operators: a line that cannot be written is dropped, and no task waits for it.
//
// Line format (one line, fields separated by one blank, values escaped so that none holds a blank,
// control byte or backslash: such bytes are written as \xNN):
//   <time> start queue=<dir> pid=<daemon pid> slot=<n> kind=sh|so|class retry=<n> file=<name>
//   <time> end queue=<dir> pid=<n> slot=<n> kind=<kind> retry=<n> file=<name> result=<n>
//        <detail> ms=<duration> [out=<path>] to=done|retry|failed [due=<time>] [as=<name>]
// <time> is UTC with milliseconds, 2026-12-13T19:41:45.123Z. <name> is the task file's name in
// .scheduled while it ran; `as` names the file in .retry or .failed when the name changed. The
// detail is one of exit=<code> (shell wrapper), signal=<n> (wrapper killed), plugin=<n>,
// reply=<text> (Java server answer), noreply (Java server unreachable or silent), error=<word>.
// `out` is where the reference wrapper keeps a shell task's output. Readers skip keys they do not
// know, so later fields can be added.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

class Journal {
public:
    // Opens (creating) `path` for appending; IsOpen() tells whether that worked.
    Journal(std::string path, off_t maxBytes);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }
    // Appends one line (a line feed is added), rotating first when the cap would be passed.
    void Append(const std::string& line);

private:
    void Rotate();

    std::string m_path;
    off_t m_maxBytes;
    std::mutex m_mutex;   // the descriptor and the size, across a rotation
    int m_fd;
    off_t m_size;
};

// What a journal line of a task says about it, as it ran.
struct JournalSubject {
    const char* queue;   // the queue directory
    pid_t pid;           // the daemon's
    int slot;
    const char* kind;    // "sh", "so" or "class"
    int retry;
    const char* file;    // the task file's name in .scheduled; null when it cannot be composed
};

// The start line of an attempt begun at `startMs`.
std::string JournalStartLine(int64_t startMs, const JournalSubject& subject);
// The end line of an attempt ended at `nowMs` with `result`, up to where its file went: the
// runner's `detail` (may be empty), the duration since `startMs` (-1 unknown), and, when
// `outputDir` is given (shell tasks), where the task's output is kept.
std::string JournalEndLine(int64_t nowMs, const JournalSubject& subject, int result, const char* detail,
                           int64_t startMs, const char* outputDir);
// Ends an end line with where the file went ("done", "retry" or "failed"), the due time of a
// retry (`dueMs`, -1 for none) and the file's new name when it changed (null when not).
void EndJournalLine(std::string& line, const char* to, int64_t dueMs, const char* newName);

// The journal file of the queue in `queueDirectory` (as configured, after joining to HOME):
// the path without its leading "/", with "%" written as "%25" and "/" as "%2F", and ".journal".
// Names too long for a directory entry keep their end and a hash of the whole path.
std::string JournalFileName(const std::string& queueDirectory);

// A value for a journal line: bytes up to 0x20, 0x7f and backslash as \xNN.
std::string JournalEscape(const std::string& text);
// The reverse of JournalEscape.
std::string JournalUnescape(const std::string& text);

// UTC time with milliseconds, as the journal writes it; and its reading (false if malformed).
std::string JournalTime(int64_t unixMs);
bool ParseJournalTime(const std::string& text, int64_t& unixMs);

constexpr off_t kDefaultJournalMaxBytes = 10 * 1024 * 1024;
