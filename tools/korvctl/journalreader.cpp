// journalreader.cpp - reading korvend's outcome journals.
#include "journalreader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "escape.h"
#include "journal.h"

namespace {

// A backward read prepends at most this many bytes to the window at a time.
constexpr off_t kBackwardChunk = 64 * 1024;

// lstat, so that a symbolic link counts as existing without being followed.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// A linear search in line order, so when a key repeats, its first value wins.
std::string JournalRecord::Get(const std::string& key, const std::string& fallback) const {
    for (const auto& field : fields)
        if (field.first == key) return field.second;
    return fallback;
}

bool JournalRecord::Has(const std::string& key) const {
    for (const auto& field : fields)
        if (field.first == key) return true;
    return false;
}

// A line is the time, the event, then words of the form key or key=value, separated by single
// spaces. The record is built apart and moved in only at the end, so a line that does not parse
// leaves `record` untouched.
bool ParseJournalLine(const std::string& line, JournalRecord& record) {
    JournalRecord parsed;
    size_t first = line.find(' ');
    if (first == std::string::npos || !ParseJournalTime(line.substr(0, first), parsed.timeMs)) return false;
    size_t second = line.find(' ', first + 1);
    parsed.event = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (parsed.event.empty()) return false;
    // When the event is the last word, `second` is npos and no fields are read.
    for (size_t at = second; at != std::string::npos && at < line.size();) {
        size_t start = at + 1;
        at = line.find(' ', start);
        std::string word = line.substr(start, at == std::string::npos ? std::string::npos : at - start);
        // Doubled or trailing spaces give empty words, which are skipped.
        if (word.empty()) continue;
        size_t equals = word.find('=');
        std::string key = equals == std::string::npos ? word : word.substr(0, equals);
        // A bare word such as "noreply" becomes a key with an empty value.
        std::string value = equals == std::string::npos ? "" : JournalUnescape(word.substr(equals + 1));
        // The detail is the field right after result=: exit=, signal=, plugin=, reply=, noreply, error=;
        // an attempt the queue stopped ends with cancelled or timeout after it, which then tells.
        if (key == "exit" || key == "signal" || key == "plugin" || key == "reply" || key == "noreply" ||
            key == "error" || key == "cancelled" || key == "timeout")
            parsed.detail = equals == std::string::npos ? key : key + "=" + value;
        parsed.fields.emplace_back(key, value);
    }
    record = std::move(parsed);
    return true;
}

std::string JournalReadDistrust(const std::string& path, const std::string& queueDirectory) {
    struct stat st;
    // When the queue directory cannot be stat'ed, root (uid 0) stands as the daemon's user.
    const uid_t daemonUser = stat(queueDirectory.c_str(), &st) == 0 ? st.st_uid : 0;
    const size_t slash = path.rfind('/');
    // For example, "/var/j/q.journal" gives "/var/j", "/q.journal" gives "/", and "q.journal"
    // gives ".".
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string why;
    if (stat(directory.c_str(), &st) == 0 && !(why = JournalDistrust(st, true, daemonUser)).empty())
        return "the journal directory " + korven::HexEscaped(directory, korven::Blank::Kept) + " " + why + "; its journals are not read";
    // The directory is checked through stat and the files through lstat. A file that does not
    // exist is not checked, and an empty result lets the journal be read.
    for (const std::string& file : {path, path + ".1"})
        if (lstat(file.c_str(), &st) == 0 && !(why = JournalDistrust(st, false, daemonUser)).empty())
            return "the journal " + korven::HexEscaped(file, korven::Blank::Kept) + " " + why + "; it is not read";
    return "";
}

std::string JournalPathFor(const std::string& journalDir, const std::string& queueDirectory) {
    return journalDir + "/" + JournalFileNameOfDirectory(queueDirectory);
}

std::string QueueJournalPath(const std::string& journalDir, const QueueConfig& queue,
                             const std::vector<QueueConfig>& configured) {
    std::string name = queue.name;
    if (queue.name.find('/') != std::string::npos) {   // given as a path: its configured name, if any
        name.clear();
        // If no configured line has this directory, the name stays empty. If several do, the last
        // one wins.
        for (const QueueConfig& q : configured)
            if (q.directory == queue.directory) name = q.name;
    }
    long lines =
        std::count_if(configured.begin(), configured.end(), [&](const QueueConfig& q) { return q.name == name; });
    // The count tells JournalFileName whether the name belongs to more than one configured line.
    std::string path = journalDir + "/" + JournalFileName(name, queue.directory, lines > 1);
    std::string older = JournalPathFor(journalDir, queue.directory);
    // The older name is taken only when neither the new file nor its .1 exists and the older one
    // or its .1 does.
    if (path != older && !Exists(path) && !Exists(path + ".1") && (Exists(older) || Exists(older + ".1")))
        return older;
    return path;
}

JournalBackward::JournalBackward(std::string path) : m_path(std::move(path)) {}

JournalBackward::~JournalBackward() {
    if (m_fd >= 0) close(m_fd);
}

bool JournalBackward::ReadChunk() {
    // For example, position 100000 reads 65536 bytes at 34464, and the next call reads the
    // remaining 34464 bytes at 0.
    off_t chunk = std::min(kBackwardChunk, m_position);
    std::string piece(static_cast<size_t>(chunk), '\0');
    ssize_t got = pread(m_fd, &piece[0], piece.size(), m_position - chunk);
    // A short read ends the whole reader (Done), so Next keeps returning false afterwards.
    if (got != chunk) {
        m_error = "cannot read " + m_file + ": " + (got < 0 ? strerror(errno) : "it shrank while read");
        m_stage = Stage::Done;
        return false;
    }
    m_bytesRead += got;
    m_position -= chunk;
    m_window.insert(0, piece);
    return true;
}

// The stages go NotOpened, then Current (the path), then Older (path.1), then Done. A file that
// does not exist is passed over, so a journal with only its .1 is still read.
bool JournalBackward::OpenNext() {
    for (;;) {
        if (m_stage == Stage::NotOpened) {
            m_stage = Stage::Current;
            m_file = m_path;
        } else if (m_stage == Stage::Current) {
            m_stage = Stage::Older;
            m_file = m_path + ".1";
        } else {
            m_stage = Stage::Done;
            return false;
        }
        if (m_fd >= 0) close(m_fd);
        m_fd = open(m_file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (m_fd < 0 || fstat(m_fd, &st) != 0) {
            if (errno == ENOENT) continue;
            m_error = "cannot read " + m_file + ": " + strerror(errno);
            m_stage = Stage::Done;
            return false;
        }
        m_position = st.st_size;
        m_window.clear();
        // What follows the last line feed is a line still being written: skipped.
        while (m_position > 0 && m_window.find('\n') == std::string::npos)
            if (!ReadChunk()) return false;
        // For example, "a\nb" keeps "a\n". A file with no line feed at all leaves an empty window
        // at position 0 and yields nothing.
        size_t last = m_window.rfind('\n');
        m_window.resize(last == std::string::npos ? 0 : last + 1);
        return true;
    }
}

bool JournalBackward::NextLine(std::string& line) {
    for (;;) {
        if (m_stage == Stage::Done) return false;
        // The window either ends with a line feed or is empty with nothing before it, and only the
        // latter moves on to the next file.
        if (m_stage == Stage::NotOpened || (m_window.empty() && m_position == 0)) {
            if (!OpenNext()) return false;
            continue;
        }
        // The window ends with a line feed; the line before it ends there.
        size_t end = m_window.size() - 1;
        // For example, the window "x\nyz\n" has end 4 and finds the line feed at 1, so it gives
        // "yz" and keeps "x\n". A window of just "\n" gives an empty line, which Next skips
        // because it does not parse.
        size_t start = end == 0 ? std::string::npos : m_window.rfind('\n', end - 1);
        // Without an earlier line feed, the line starts in bytes not yet read, unless the window
        // already begins at offset 0.
        if (start != std::string::npos || m_position == 0) {
            size_t begin = start == std::string::npos ? 0 : start + 1;
            line = m_window.substr(begin, end - begin);
            m_window.resize(begin);
            return true;
        }
        if (!ReadChunk()) return false;
    }
}

bool JournalBackward::Next(JournalRecord& record) {
    for (std::string line; NextLine(line);)
        if (ParseJournalLine(line, record)) return true;
    return false;
}

AttemptKey AttemptKeyOf(const JournalRecord& record) {
    // Missing fields read as empty, so records lacking them share those parts of the key.
    return AttemptKey{record.Get("pid"), record.Get("slot"), record.Get("file")};
}

// Records come newest first: an end is remembered, and a start consumes a remembered end of its
// key. Only a start with none returns true, and an end line itself is never reported.
bool UnendedStarts::Take(const JournalRecord& record) {
    if (record.event == "end") m_ended.insert(AttemptKeyOf(record));
    return record.event == "start" && m_ended.erase(AttemptKeyOf(record)) == 0;
}

std::vector<JournalRecord> RunningAttempts(const std::vector<JournalRecord>& records) {
    std::map<AttemptKey, size_t> open;
    for (size_t i = 0; i < records.size(); ++i) {
        const JournalRecord& r = records[i];
        // Reading in file order, a later start of the same key replaces an earlier one, and an end
        // removes the key.
        if (r.event == "start") open[AttemptKeyOf(r)] = i;
        else if (r.event == "end") open.erase(AttemptKeyOf(r));
    }
    std::vector<size_t> order;
    for (const auto& entry : open) order.push_back(entry.second);
    // The map is ordered by key; sorting the indices gives the running attempts back in file
    // order.
    std::sort(order.begin(), order.end());
    std::vector<JournalRecord> running;
    for (size_t i : order) running.push_back(records[i]);
    return running;
}

// pread leaves the descriptor's offset alone and EINTR is retried. `from` advances only past
// complete lines, whether they parse or not. For example, with from 0 and the file "L1\nL2\npar",
// the result is 6, and "par" is read again on the next call. On a read error, the records already
// taken stay.
off_t ReadJournalLines(int fd, off_t from, std::vector<JournalRecord>& records, std::string& error, const std::string& path) {
    std::string pending;
    char buffer[65536];
    off_t at = from;
    for (;;) {
        ssize_t got = pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = "cannot read " + path + ": " + strerror(errno);
            break;
        }
        if (got == 0) break;
        at += got;
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            JournalRecord record;
            if (ParseJournalLine(pending.substr(start, end - start), record)) records.push_back(std::move(record));
        }
        from += static_cast<off_t>(start);
        pending.erase(0, start);
    }
    return from;
}
