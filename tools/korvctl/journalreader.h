// journalreader.h - reading korvend's outcome journals (line format in korvend's journal.h and in
// korvctl(8)): one record per line, for show, history, metrics and live views.
//
// Only reads. A journal is the file <journal dir>/<QUEUE>.journal (journal.h: JournalFileName; a
// journal under its older name, made from the queue's directory, is read when there is no other)
// and, after a rotation, its predecessor <file>.1; both are read, oldest first. Lines that do not
// parse are skipped, and keys a record does not know are kept as they are, so a newer daemon's
// journal can be read by an older korvctl. Readers that need only the latest records read from
// the end (JournalBackward), so that what they cost does not grow with the journal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "queueconfig.h"

struct JournalRecord {
    int64_t timeMs = 0;        // when the line was written (start: when the attempt began)
    std::string event;         // "start" or "end"
    std::vector<std::pair<std::string, std::string>> fields;   // in line order, values unescaped
    std::string detail;        // end lines: the result detail as written, such as "exit=3" or "noreply"

    // The value of `key`, or `fallback` when the line has none.
    std::string Get(const std::string& key, const std::string& fallback = "") const;
    bool Has(const std::string& key) const;
};

// One journal line; false when it is not one.
bool ParseJournalLine(const std::string& line, JournalRecord& record);

// Takes the complete lines of the journal file open at `fd` from `from` on into `records`;
// returns the offset after the last of them, so that a line still being written is read whole
// by the next call. A read error is told in `error`, naming `path`.
off_t ReadJournalLines(int fd, off_t from, std::vector<JournalRecord>& records, std::string& error,
                       const std::string& path);

// The journal of the queue in `queueDirectory` under `journalDir`, by its older name.
std::string JournalPathFor(const std::string& journalDir, const std::string& queueDirectory);

// The journal of `queue` under `journalDir`: named after the queue, whose name is looked up in
// `configured` (every queue line of the configuration) by its directory when it was given as a
// path; the older name when only that exists.
std::string QueueJournalPath(const std::string& journalDir, const QueueConfig& queue,
                             const std::vector<QueueConfig>& configured);

// Why the journal at `path` is not read, or empty when it may be: its directory, the file and its
// predecessor (where they exist) must each be root's or the daemon's and writable by no group or
// other user (journal.h: JournalDistrust), or their lines could be anyone's. The daemon's user is
// the owner of the queue directory it serves, `queueDirectory`.
std::string JournalReadDistrust(const std::string& path, const std::string& queueDirectory);

// The records of a journal from its newest on: the current file read from its end, then its
// predecessor <file>.1. Memory holds one window of the file, whatever its size. A file that is
// rotated while it is read may give a record twice or miss one; a reader of a moment accepts that.
class JournalBackward {
public:
    explicit JournalBackward(std::string path);
    ~JournalBackward();
    JournalBackward(const JournalBackward&) = delete;
    JournalBackward& operator=(const JournalBackward&) = delete;

    // The next older record; false at the beginning of the older file or on a read error (`Error`).
    bool Next(JournalRecord& record);
    const std::string& Error() const { return m_error; }
    // Bytes read so far.
    off_t BytesRead() const { return m_bytesRead; }

private:
    enum class Stage { NotOpened, Current, Older, Done };
    bool OpenNext();          // the next file that exists: the current, then the .1
    bool ReadChunk();         // the chunk before the window
    bool NextLine(std::string& line);

    std::string m_path;
    std::string m_file;       // the file being read
    Stage m_stage = Stage::NotOpened;
    int m_fd = -1;
    off_t m_position = 0;     // bytes of the file before m_window
    std::string m_window;     // unread bytes ending at the file's last complete line
    std::string m_error;
    off_t m_bytesRead = 0;
};

// What a start line and the end line of the same attempt share: the daemon's pid, the slot and
// the task file.
using AttemptKey = std::tuple<std::string, std::string, std::string>;
AttemptKey AttemptKeyOf(const JournalRecord& record);

// Pairs start and end lines read from a journal's end backwards: a start whose end line was not
// met before it (later in the file) has not ended, as far as the journal knows.
class UnendedStarts {
public:
    // Takes the next older record; true when it is a start without its end.
    bool Take(const JournalRecord& record);

private:
    std::set<AttemptKey> m_ended;
};

// The attempts that started and have not ended yet, as far as the journal knows: a start without
// a later end of the same daemon process, slot and file. A daemon killed while tasks ran leaves
// starts that never end; a reader can test whether the pid still lives.
std::vector<JournalRecord> RunningAttempts(const std::vector<JournalRecord>& records);
