// attemptrecord.cpp - the attempt record of one queue, in Q/.attempts.
//
// Record forms, each field ended by a NUL byte:
//   "A" attempt inode name      attempt n of the file has begun
//   "N" attempts inode name     n deaths of the daemon count against the file; it is not running
//   "C" inode name              the file's task took the daemon down (written by the fault handler)
//   "K"                         the daemon's death has a known cause: a culprit in some queue
//   "G" pgid / "g" pgid         a shell task's process group began / ended
//   "M" dir inode name target   the task ended; its file must move to dir/target (or go)
//   "E" inode name              the file left .scheduled; earlier records of it no longer count
// The last record of a name and inode wins. The file lives in the queue directory as
// ".attempts": a dot-name, which no scan takes for a task. A record that does not read as one of
// these (a file cut short by hand, say) is skipped field by field until the next one that does.
#include "attemptrecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "writeall.h"

namespace {

const char kFileName[] = ".attempts";
const char kRewriteName[] = ".attempts.new";
constexpr long long kMaxLoadBytes = 64LL << 20;   // the file is compacted long before this
// Blocks set aside beyond the file's end, so that its appends (and with them the record of a
// move that a full file system refused) still find room when the file system fills up.
constexpr long long kReserveBytes = 64 << 10;

bool ReadNumber(const std::string& text, long long& value) {
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    value = strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= 0;
}

std::string Field(const std::string& text) { return text + '\0'; }

std::string BegunRecord(const std::string& name, ino_t ino, int attempt) {
    return Field("A") + Field(std::to_string(attempt)) + Field(std::to_string(ino)) + Field(name);
}

std::string CountRecord(const std::string& name, ino_t ino, int attempts) {
    return Field("N") + Field(std::to_string(attempts)) + Field(std::to_string(ino)) + Field(name);
}

std::string GroupRecord(const char* kind, pid_t pgid) { return Field(kind) + Field(std::to_string(pgid)); }

std::string MoveRecord(const std::string& name, ino_t ino, int dir, const std::string& target) {
    return Field("M") + Field(std::to_string(dir)) + Field(std::to_string(ino)) + Field(name) + Field(target);
}

}  // namespace

AttemptRecord::~AttemptRecord() {
    if (m_fd >= 0) close(m_fd);
}

bool AttemptRecord::Load(const std::string& directory) {
    m_path = directory + "/" + kFileName;
    m_loaded.clear();
    m_causeKnown = false;
    m_leftGroups.clear();
    int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    std::string content;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Read in pieces and bounded: the file is ours, but its size is whatever it is.
        char chunk[65536];
        ssize_t n;
        while (static_cast<long long>(content.size()) < kMaxLoadBytes && (n = read(fd, chunk, sizeof chunk)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            content.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);

    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t end; (end = content.find('\0', start)) != std::string::npos; start = end + 1)
        fields.emplace_back(content, start, end - start);

    for (size_t i = 0; i < fields.size();) {
        const std::string& kind = fields[i];
        long long a = 0, b = 0;
        if ((kind == "A" || kind == "N") && i + 3 < fields.size() && ReadNumber(fields[i + 1], a) && ReadNumber(fields[i + 2], b) &&
            !fields[i + 3].empty()) {
            Record record;
            record.attempts = a > 1000000 ? 1000000 : static_cast<int>(a);
            record.ino = static_cast<ino_t>(b);
            record.running = kind == "A";
            m_loaded[fields[i + 3]] = record;
            i += 4;
        } else if (kind == "M" && i + 4 < fields.size() && ReadNumber(fields[i + 1], a) && a <= 3 &&
                   ReadNumber(fields[i + 2], b) && !fields[i + 3].empty()) {
            Record record;
            record.moving = true;
            record.movingTo = static_cast<int>(a);
            record.ino = static_cast<ino_t>(b);
            record.target = fields[i + 4];
            m_loaded[fields[i + 3]] = record;
            i += 5;
        } else if (kind == "C" && i + 2 < fields.size() && ReadNumber(fields[i + 1], b) && !fields[i + 2].empty()) {
            auto found = m_loaded.find(fields[i + 2]);
            if (found != m_loaded.end() && found->second.ino == static_cast<ino_t>(b)) found->second.culprit = true;
            m_causeKnown = true;
            i += 3;
        } else if (kind == "K") {
            m_causeKnown = true;
            ++i;
        } else if ((kind == "G" || kind == "g") && i + 1 < fields.size() && ReadNumber(fields[i + 1], a) && a > 1 &&
                   a <= 0x7fffffff) {
            pid_t pgid = static_cast<pid_t>(a);
            m_leftGroups.erase(std::remove(m_leftGroups.begin(), m_leftGroups.end(), pgid), m_leftGroups.end());
            if (kind == "G") m_leftGroups.push_back(pgid);
            i += 2;
        } else if (kind == "E" && i + 2 < fields.size() && ReadNumber(fields[i + 1], b) && !fields[i + 2].empty()) {
            auto found = m_loaded.find(fields[i + 2]);
            if (found != m_loaded.end() && found->second.ino == static_cast<ino_t>(b)) m_loaded.erase(found);
            i += 3;
        } else {
            ++i;
        }
    }
    return true;
}

bool AttemptRecord::Find(const std::string& name, ino_t ino, Record& record) const {
    auto found = m_loaded.find(name);
    if (found == m_loaded.end() || found->second.ino != ino) return false;
    record = found->second;
    return true;
}

bool AttemptRecord::Rewrite(const std::map<std::string, Record>& live) {
    m_loaded.clear();
    if (m_path.empty()) return false;
    std::string content;
    for (const auto& entry : live) {
        const Record& r = entry.second;
        if (r.moving)
            content += MoveRecord(entry.first, r.ino, r.movingTo, r.target);
        else if (r.attempts > 0 && r.running)
            content += BegunRecord(entry.first, r.ino, r.attempts);
        else if (r.attempts > 0)
            content += CountRecord(entry.first, r.ino, r.attempts);
    }
    for (pid_t pgid : m_groups) content += GroupRecord("G", pgid);
    if (content.empty() && m_fd < 0 && m_groups.empty()) {
        // Nothing to keep: no file until the next attempt.
        if (unlink(m_path.c_str()) == 0 || errno == ENOENT) return true;
    }
    // Written beside the file and renamed over it: a death half-way leaves the old one whole.
    std::string fresh = m_path.substr(0, m_path.size() - strlen(kFileName)) + kRewriteName;
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0 && korven::WriteAll(fd, content);
    if (fd >= 0 && close(fd) != 0) written = false;
    if (!written || rename(fresh.c_str(), m_path.c_str()) != 0) {
        int error = errno;
        unlink(fresh.c_str());
        // The old file stays in use: still right, only longer.
        if (m_fd < 0) {
            m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            struct stat st;
            m_size = m_fd >= 0 && fstat(m_fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
            m_reservedTo = m_size;
            Reserve();
        }
        errno = error;
        return false;
    }
    if (m_fd >= 0) close(m_fd);
    m_fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    m_size = static_cast<long long>(content.size());
    m_reservedTo = m_size;
    Reserve();
    return m_fd >= 0;
}

void AttemptRecord::Reserve() {
    if (m_fd < 0 || m_size + 4096 < m_reservedTo) return;
    // Not every file system can (some older ones say EOPNOTSUPP); appends then take blocks as usual.
    if (fallocate(m_fd, FALLOC_FL_KEEP_SIZE, m_size, kReserveBytes) == 0) m_reservedTo = m_size + kReserveBytes;
}

bool AttemptRecord::Append(const std::string& record) {
    if (m_fd < 0 && !m_path.empty()) {
        // Made at the first attempt: a queue that never ran a task has no such file.
        m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct stat st;
        m_size = m_fd >= 0 && fstat(m_fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
        m_reservedTo = m_size;
        Reserve();
    }
    if (m_fd < 0) return false;
    ssize_t n;
    do {
        n = write(m_fd, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(record.size())) {
        m_size += n;
        Reserve();
        return true;
    }
    // A record cut short (a full file system) is taken back, so the next one reads cleanly.
    if (n > 0) {
        int error = ENOSPC;
        if (ftruncate(m_fd, m_size) != 0) m_size += n;
        errno = error;
    }
    return false;
}

bool AttemptRecord::RecordAttempt(const std::string& name, ino_t ino, int attempt) {
    return Append(BegunRecord(name, ino, attempt));
}

bool AttemptRecord::RecordMove(const std::string& name, ino_t ino, int dir, const std::string& target) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Append(MoveRecord(name, ino, dir, target));
}

bool AttemptRecord::RecordEnded(const std::string& name, ino_t ino) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Append(Field("E") + Field(std::to_string(ino)) + Field(name));
}

bool AttemptRecord::RecordGroup(pid_t pgid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_groups.push_back(pgid);
    return Append(GroupRecord("G", pgid));
}

bool AttemptRecord::RecordGroupEnded(pid_t pgid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_groups.erase(std::remove(m_groups.begin(), m_groups.end(), pgid), m_groups.end());
    return Append(GroupRecord("g", pgid));
}

std::string AttemptRecord::CulpritRecord(const std::string& name, ino_t ino) {
    return Field("C") + Field(std::to_string(ino)) + Field(name);
}

long long AttemptRecord::Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_size;
}
