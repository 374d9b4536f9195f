// journaltotals.cpp - the running totals of an outcome journal (see journaltotals.h).
#include "journaltotals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "closers.h"

const char* const kOutcomeNames[kOutcomes] = {"done", "retry", "failed", "cancelled"};

namespace {

// The event word of a journal line ("start", "end", "totals"), or empty.
std::string EventOf(const std::string& line) {
    size_t first = line.find(' ');
    if (first == std::string::npos) return "";
    size_t second = line.find(' ', first + 1);
    return line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// The value of the word "<key>=<value>" of a line; false when the line has none. Values hold no
// blank (the journal escapes them), so words are split at blanks.
bool FieldOf(const std::string& line, const char* key, std::string& value) {
    const std::string prefix = " " + std::string(key) + "=";
    size_t at = line.find(prefix);
    if (at == std::string::npos) return false;
    size_t start = at + prefix.size();
    size_t end = line.find(' ', start);
    value = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

long long NumberOf(const std::string& line, const char* key) {
    std::string value;
    return FieldOf(line, key, value) ? atoll(value.c_str()) : 0;
}

int BucketOf(long long ms) {
    for (int b = 0; b + 1 < kDurationBuckets; ++b)
        if (ms <= kDurationBoundsMs[b]) return b;
    return kDurationBuckets - 1;
}

void ReadTotalsLine(const std::string& line, JournalTotals& totals) {
    JournalTotals read;
    read.running = static_cast<long>(NumberOf(line, "running"));
    for (int o = 0; o < kOutcomes; ++o) read.outcomes[o] = NumberOf(line, kOutcomeNames[o]);
    read.msSum = NumberOf(line, "ms_sum");
    read.hooksDropped = NumberOf(line, "hooks_dropped");
    std::string buckets;
    if (FieldOf(line, "ms_buckets", buckets)) {
        const char* p = buckets.c_str();
        for (int b = 0; b < kDurationBuckets && *p; ++b) {
            char* end;
            read.buckets[b] = strtoll(p, &end, 10);
            p = *end == ',' ? end + 1 : end;
        }
    }
    totals = read;
}

// Reads `length` bytes at `offset`; false on a read error (errno set).
bool ReadAt(int fd, off_t offset, size_t length, std::string& text) {
    text.resize(length);
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, &text[done], length - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    text.resize(done);
    return true;
}

// Applies the complete lines of `text` from `from` on.
void ApplyLines(const std::string& text, size_t from, JournalTotals& totals) {
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        totals.Apply(text.substr(from, end - from));
}

// Where the last totals line of `text` begins, or npos. `whole`: text begins at a line's start.
size_t LastTotalsLine(const std::string& text, bool whole) {
    size_t end = text.rfind('\n');   // what follows the last line feed is a line still being written
    while (end != std::string::npos && end > 0) {
        size_t start = text.rfind('\n', end - 1);
        size_t begin = start == std::string::npos ? 0 : start + 1;
        if (start == std::string::npos && !whole) return std::string::npos;   // a piece of a line
        if (EventOf(text.substr(begin, end - begin)) == "totals") return begin;
        if (start == std::string::npos) return std::string::npos;
        end = start;
    }
    return std::string::npos;
}

enum class FileTotals { Missing, Unreadable, WithTotalsLine, WithoutTotalsLine };

// The totals of one file: from its last totals line on, or (without one) its every line added to
// `totals` as given.
FileTotals CountFile(const std::string& path, JournalTotals& totals, std::string& error) {
    // O_NONBLOCK: a FIFO put at a journal's path never holds the reader up.
    FdCloser file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        if (errno == ENOENT) return FileTotals::Missing;
        error = "cannot read " + path + ": " + strerror(errno);
        return FileTotals::Unreadable;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read " + path + ": not a regular file";
        return FileTotals::Unreadable;
    }
    // Windows growing from the end: a totals line stands within the last kTotalsEveryBytes and a
    // line, unless the file is older than totals lines or was written by hand.
    const off_t size = st.st_size;
    std::string text;
    for (off_t window = 2 * kTotalsEveryBytes;; window *= 4) {
        const off_t from = window >= size ? 0 : size - window;
        if (!ReadAt(file.fd, from, static_cast<size_t>(size - from), text)) {
            error = "cannot read " + path + ": " + strerror(errno);
            return FileTotals::Unreadable;
        }
        size_t at = LastTotalsLine(text, from == 0);
        if (at != std::string::npos) {
            ApplyLines(text, at, totals);
            return FileTotals::WithTotalsLine;
        }
        if (from == 0) {
            ApplyLines(text, 0, totals);
            return FileTotals::WithoutTotalsLine;
        }
    }
}

}  // namespace

bool JournalTotals::Empty() const { return Attempts() == 0 && running == 0 && hooksDropped == 0; }

void JournalTotals::Add(const JournalTotals& later) {
    for (int o = 0; o < kOutcomes; ++o) outcomes[o] += later.outcomes[o];
    for (int b = 0; b < kDurationBuckets; ++b) buckets[b] += later.buckets[b];
    msSum += later.msSum;
    running += later.running;
    hooksDropped += later.hooksDropped;
}

long JournalTotals::Running() const { return running > 0 ? running : 0; }

long long JournalTotals::Attempts() const {
    long long sum = 0;
    for (long long n : outcomes) sum += n;
    return sum;
}

void JournalTotals::Apply(const std::string& line) {
    const std::string event = EventOf(line);
    if (event == "totals") {
        ReadTotalsLine(line, *this);
    } else if (event == "start") {
        ++running;
    } else if (event == "hookdropped") {
        ++hooksDropped;
    } else if (event == "end") {
        --running;   // may go below 0 in a file whose start line is in its predecessor (Add)
        std::string to;
        if (!FieldOf(line, "to", to)) return;
        // A cancelled task's file goes to .failed; its detail ends with the word "cancelled".
        if (to == kOutcomeNames[kOutcomeFailed] && line.find(" cancelled ") != std::string::npos)
            to = kOutcomeNames[kOutcomeCancelled];
        for (int o = 0; o < kOutcomes; ++o)
            if (to == kOutcomeNames[o]) {
                ++outcomes[o];
                long long ms = NumberOf(line, "ms");
                if (ms < 0) ms = 0;
                msSum += ms;
                ++buckets[BucketOf(ms)];
            }
    }
}

std::string TotalsLineBody(const JournalTotals& totals, const std::string& queueDirectory, long pid) {
    std::string body = "totals queue=" + queueDirectory + " pid=" + std::to_string(pid) +
                       " running=" + std::to_string(totals.running);
    for (int o = 0; o < kOutcomes; ++o)
        body += std::string(" ") + kOutcomeNames[o] + "=" + std::to_string(totals.outcomes[o]);
    body += " ms_sum=" + std::to_string(totals.msSum) + " ms_buckets=";
    for (int b = 0; b < kDurationBuckets; ++b) body += (b ? "," : "") + std::to_string(totals.buckets[b]);
    return body + " hooks_dropped=" + std::to_string(totals.hooksDropped);
}

bool ReadJournalTotals(const std::string& path, JournalTotals& totals, std::string& error, bool* sawTotals) {
    if (sawTotals) *sawTotals = false;
    JournalTotals current;
    FileTotals state = CountFile(path, current, error);
    if (state == FileTotals::Unreadable) return false;
    if (state == FileTotals::WithTotalsLine) {
        if (sawTotals) *sawTotals = true;
        totals = current;
        return true;
    }
    // No totals line in the current file: its lines count on top of what its predecessor ended with.
    JournalTotals counted;
    if (CountFile(path + ".1", counted, error) == FileTotals::Unreadable) return false;
    counted.Add(current);
    totals = counted;
    return true;
}

bool ReadFirstTotals(const std::string& path, JournalTotals& totals, bool& exists) {
    totals = JournalTotals();
    exists = false;
    FdCloser file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) return errno == ENOENT;
    exists = true;
    struct stat st;
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string text;
    if (!ReadAt(file.fd, 0, 4096, text)) return false;
    size_t end = text.find('\n');
    if (end != std::string::npos && EventOf(text.substr(0, end)) == "totals") totals.Apply(text.substr(0, end));
    return true;
}
