// attemptfollow.h - the pieces that follow a task's attempts as they happen: the outcome
// journal's lines as they are appended, and a shell task's output file as it grows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "journalreader.h"

// The complete lines appended to a journal from the moment it is opened on. Kept open from
// before a reader looks at the queue, so that no line written meanwhile, or across a rotation
// (the old file is read to its end first), is missed.
class JournalFollower {
public:
    explicit JournalFollower(std::string path);
    ~JournalFollower();
    JournalFollower(const JournalFollower&) = delete;
    JournalFollower& operator=(const JournalFollower&) = delete;

    // The records written since the last call, oldest first.
    std::vector<JournalRecord> Poll();

private:
    void Open();
    void ReadAppended(std::vector<JournalRecord>& records);

    std::string m_path;
    int m_fd = -1;
    ino_t m_inode = 0;
    dev_t m_device = 0;
    off_t m_size = 0;
    off_t m_offset = 0;   // after the last complete line read
};

// Copies what the output file at `path` gained since `offset` to standard output; a file cut
// short (the wrapper empties it as an attempt begins) is read again from its start. On a
// terminal control bytes other than line feed and tab are shown escaped, and a character cut by
// the read waits for its remaining bytes.
void CopyGrowth(const std::string& path, off_t& offset, bool terminal);
// How many bytes at the end of `bytes` begin a UTF-8 sequence that the next read completes.
size_t IncompleteUtf8Tail(const std::string& bytes);
// A refusal when the output file at `path` is there but not the caller's to read; empty otherwise.
std::string NotReadable(const std::string& path);

// Where the reference wrapper keeps the output of an attempt of `file` of `kind` ("sh", "so",
// "class"): the journal's `out` when it has one, else KORVEND_TASK_OUTPUT/<file>.out for a shell
// task; empty when nowhere known.
std::string AttemptOutputPath(const std::string& journalOut, const std::string& kind, const std::string& file);

// "exit=3 -> retry 1, due 2026-12-14 23:41:02 as <name>": what an end line says of its attempt.
std::string AttemptResultText(const JournalRecord& end);
