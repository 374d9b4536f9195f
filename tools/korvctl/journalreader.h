// journalreader.h - reading korvend's outcome journals (line format in korvend's journal.h and in
// korvctl(8)): one record per line, for show, history, metrics and live views.
//
// Only reads. A journal is the file <journal dir>/<JournalFileName(queue directory)> and, after a
// rotation, its predecessor <file>.1; both are read, oldest first. Lines that do not parse are
// skipped, and keys a record does not know are kept as they are, so a newer daemon's journal can
// be read by an older korvctl.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// The journal of the queue in `queueDirectory` under `journalDir`.
std::string JournalPathFor(const std::string& journalDir, const std::string& queueDirectory);

// Every record of the journal at `path` (its .1 first), oldest first; none when neither exists.
// `error` is set when a file exists but cannot be read.
std::vector<JournalRecord> ReadJournal(const std::string& path, std::string& error);

// The attempts that started and have not ended yet, as far as the journal knows: a start without
// a later end of the same daemon process, slot and file. A daemon killed while tasks ran leaves
// starts that never end; a reader can test whether the pid still lives.
std::vector<JournalRecord> RunningAttempts(const std::vector<JournalRecord>& records);
