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
//   <time> start queue=<dir> pid=<daemon pid> slot=<n> kind=sh|so|class retry=<n> file=<name> [out=<path>]
//   <time> end queue=<dir> pid=<n> slot=<n> kind=<kind> retry=<n> file=<name> result=<n>
//        <detail> ms=<duration> [out=<path>] to=done|retry|failed [due=<time>] [as=<name>]
//   <time> hookdropped queue=<dir> pid=<n> file=<name>
//        (the ON_FAILURE hook is not run for the task <name> filed into .failed: too many calls waited)
// <time> is UTC with milliseconds, 2026-12-13T19:41:45.123Z. <name> is the task file's name in
// .scheduled while it ran; `as` names the file in .retry or .failed when the name changed. The
// detail is one of exit=<code> (shell wrapper; followed by user=<name> when a root daemon ran
// another user's task as that user), signal=<n> (wrapper killed), plugin=<n>,
// reply=<text> (Java server answer), noreply (Java server unreachable or silent), error=<word>.
// `out` is where the reference wrapper keeps a shell task's output; the start line carries it too,
// so that a reader can follow the output while the attempt runs. Readers skip keys they do not
// know, so later fields can be added.
//
// The journal also counts what it writes and carries the totals in totals lines of its own
// (journaltotals.h), so that counters read from it never fall: not when it rotates, not when the
// daemon starts again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "journaltotals.h"

class Journal {
public:
    // Opens (creating) `path` for appending; IsOpen() tells whether that worked. The totals are
    // taken up from what the file (and its predecessor) hold; `queueDirectory` is named in the
    // totals lines.
    Journal(std::string path, off_t maxBytes, std::string queueDirectory = "");
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // Why the file was not opened, when it stood at the path but was not to be trusted
    // (JournalDistrust); empty otherwise, errno then tells.
    const std::string& Distrust() const { return m_distrust; }
    const std::string& Path() const { return m_path; }
    // Appends one line (a line feed is added), rotating first when the cap would be passed, and
    // counts it (journaltotals.h).
    void Append(const std::string& line);

private:
    void Rotate();
    // A totals line with line feed, as of now.
    std::string TotalsLine() const;
    // Writes all of `text`; the caller holds m_mutex.
    void Write(const std::string& text);

    std::string m_path;
    off_t m_maxBytes;
    std::mutex m_mutex;   // the descriptor and the size, across a rotation
    int m_fd;
    off_t m_size;
    std::string m_queueDirectory;
    std::string m_distrust;
    JournalTotals m_totals;     // everything counted, up to the last line written
    off_t m_sinceTotals = 0;    // bytes written since the last totals line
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

// The start line of an attempt begun at `startMs`; with `outputDir` (shell tasks), where its output
// is kept.
std::string JournalStartLine(int64_t startMs, const JournalSubject& subject, const char* outputDir = nullptr);
// The end line of an attempt ended at `nowMs` with `result`, up to where its file went: the
// runner's `detail` (may be empty), the duration since `startMs` (-1 unknown), and, when
// `outputDir` is given (shell tasks), where the task's output is kept.
std::string JournalEndLine(int64_t nowMs, const JournalSubject& subject, int result, const char* detail,
                           int64_t startMs, const char* outputDir);
// The line telling that the ON_FAILURE hook was dropped for the task `file` of the queue in
// `queueDirectory`, at `nowMs`, by the daemon `pid`.
std::string JournalHookDroppedLine(int64_t nowMs, const std::string& queueDirectory, pid_t pid,
                                   const std::string& file);
// Ends an end line with where the file went ("done", "retry" or "failed"), the due time of a
// retry (`dueMs`, -1 for none) and the file's new name when it changed (null when not).
void EndJournalLine(std::string& line, const char* to, int64_t dueMs, const char* newName);

// The journal file of a queue: "<queue name>.journal" when the name is a plain file name
// (letters, digits, '.', '_', '-', not beginning with a dot, at most 200 bytes) and no other queue
// line of the configuration has it (`nameShared`); else the name made from its directory
// (JournalFileNameOfDirectory).
std::string JournalFileName(const std::string& queueName, const std::string& queueDirectory, bool nameShared);

// The name journals had before they were named after their queues, still read and taken over:
// the queue's directory (as configured, after joining to HOME) without its leading "/", with "%"
// written as "%25" and "/" as "%2F", and ".journal". Names too long for a directory entry keep
// their end and a hash of the whole path.
std::string JournalFileNameOfDirectory(const std::string& queueDirectory);

// Gives the journal at `olderPath` (and its predecessor <olderPath>.1) the name `path` when no file
// has that name yet, so that a daemon goes on counting where the older file left off. Nothing
// happens when the names are the same or either file is missing/present accordingly.
void AdoptOlderJournal(const std::string& olderPath, const std::string& path);

// Why a journal directory (`directory`) or journal file with the status `st` (from stat or fstat)
// may not be used, or empty when it may: it must be a directory or a regular file, owned by root
// or `daemonUser`, and writable by no group or other user. Anyone else could forge the lines that
// the operators read, or have the daemon append to a file of theirs.
std::string JournalDistrust(const struct stat& st, bool directory, uid_t daemonUser);

// A value for a journal line: bytes up to 0x20, 0x7f and backslash as \xNN.
std::string JournalEscape(const std::string& text);
// The reverse of JournalEscape.
std::string JournalUnescape(const std::string& text);

// UTC time with milliseconds, as the journal writes it; and its reading (false if malformed).
std::string JournalTime(int64_t unixMs);
bool ParseJournalTime(const std::string& text, int64_t& unixMs);

constexpr off_t kDefaultJournalMaxBytes = 10 * 1024 * 1024;
