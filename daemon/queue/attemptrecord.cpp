// attemptrecord.cpp - the attempt record of one queue, in Q/.korvend/attempts.
//
// Record forms, each field ended by a NUL byte:
//   "A" attempt inode name      attempt n of the file has begun
//   "N" attempts inode name     n deaths of the daemon count against the file; it is not running
//   "C" inode name              the file's task took the daemon down (written by the fault handler)
//   "K"                         the daemon's death has a known cause: a culprit in some queue
//   "G" pgid boot start [cgroup] a shell task's process group began: the boot's id and the start
//                               time of its leader, and the control group it runs in when it has
//                               one (a path beginning with '/', which no record kind does, so
//                               that a reader that knows no cgroup skips it); an older form has
//                               the pgid alone
//   "g" pgid                    it ended
//   "M" dir inode name target   the task ended; its file must move to dir/target (or go)
//   "E" inode name              the file left .scheduled; earlier records of it no longer count
// The last record of a name and inode wins. The file lives in the daemon's own directory of the
// queue (statedir.h) as "attempts". A record that does not read as one of these (a file cut short
// by hand, say) is skipped field by field until the next one that does.
//
// Operators may write that directory: a record is believed only from a regular file of root or
// the daemon's user that no group or other user may write. Any other file at its name is moved
// aside ("attempts.untrusted") unread, and a fresh record begins: a forged record could otherwise
// delete or fail other tasks' files. The daemon's own files are created exclusively,
// never through a link and never waiting on a FIFO, and checked to be regular files.
#include "attemptrecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "operlog.h"
#include "queuetrust.h"
#include "writeall.h"

namespace {

const char kFileName[] = "attempts";
const char kRewriteName[] = "attempts.new";
const char kAsideName[] = "attempts.untrusted";
// Opening one of the daemon's own files never follows a link nor waits for a FIFO's writer.
constexpr int kOwnFileFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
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

std::string BegunGroupRecord(const korven::GroupMark& mark) {
    std::string record = GroupRecord("G", mark.pgid);
    if (!mark.bootId.empty()) record += Field(mark.bootId) + Field(std::to_string(mark.leaderStart));
    if (!mark.bootId.empty() && !mark.cgroup.empty()) record += Field(mark.cgroup);
    return record;
}

korven::GroupMark MarkOf(pid_t pgid, const std::string& cgroup = "") {
    korven::GroupMark mark;
    mark.pgid = pgid;
    if (korven::ProcessStartTime(pgid, mark.leaderStart)) mark.bootId = korven::BootId();
    mark.cgroup = cgroup;
    return mark;
}

// A boot id as the kernel writes it: 36 characters of hex digits and dashes.
bool IsBootId(const std::string& text) {
    if (text.size() != 36) return false;
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
    return true;
}

std::string MoveRecord(const std::string& name, ino_t ino, int dir, const std::string& target) {
    return Field("M") + Field(std::to_string(dir)) + Field(std::to_string(ino)) + Field(name) + Field(target);
}

// Why a record file with status `st` is not believed; empty when it is.
std::string Distrust(const struct stat& st, uid_t daemonUser) {
    char text[128];
    switch (TrustOfOwnState(st, false, daemonUser)) {
        case StateTrust::Trusted: return "";
        case StateTrust::WrongKind: return "it is no regular file";
        case StateTrust::ForeignOwner:
            snprintf(text, sizeof text, "it belongs to user %u", static_cast<unsigned>(st.st_uid));
            return text;
        case StateTrust::OthersMayWrite:
        case StateTrust::Linked:
            snprintf(text, sizeof text, "others may write it (mode %04o, %u links)",
                     static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_nlink));
            return text;
    }
    return "";
}

// Creates `path` as a new regular file for writing (appends). Whatever is in the way (a file left
// by a death half-way, a FIFO or link someone planted) is removed first, once; -1 with errno set
// when the path still cannot be had.
int CreateOwnFile(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | kOwnFileFlags, 0600);
        if (fd >= 0) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
            close(fd);
            errno = EINVAL;
            return -1;
        }
        if (errno != EEXIST) return -1;
        struct stat in;
        if (lstat(path.c_str(), &in) == 0 && !S_ISREG(in.st_mode))
            errorLog("%s is no regular file (mode %06o); it is removed", path.c_str(), static_cast<unsigned>(in.st_mode));
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

AttemptRecord::~AttemptRecord() {
    if (m_fd >= 0) close(m_fd);
}

void AttemptRecord::SetAside(const std::string& why) {
    const std::string aside = m_path.substr(0, m_path.size() - strlen(kFileName)) + kAsideName;
    unlink(aside.c_str());   // an earlier one: the latest is the one to look at
    const bool kept = rename(m_path.c_str(), aside.c_str()) == 0;
    if (!kept) unlink(m_path.c_str());
    errorLog("Attempt record %s is not trusted: %s; it is %s and a new one begins", m_path.c_str(), why.c_str(),
             kept ? ("moved to " + aside).c_str() : "removed");
}

int AttemptRecord::OpenForAppends() {
    int fd = open(m_path.c_str(), O_WRONLY | O_APPEND | kOwnFileFlags);
    if (fd < 0 && errno == ELOOP) {
        SetAside("it is a symbolic link");
    } else if (fd < 0 && errno == ENXIO) {
        SetAside("it is no regular file");   // a FIFO without a reader
    } else if (fd >= 0) {
        struct stat st;
        const std::string why = fstat(fd, &st) == 0 ? Distrust(st, m_daemonUser) : "it cannot be examined";
        if (why.empty()) return fd;
        close(fd);
        SetAside(why);
    } else if (errno != ENOENT) {
        return -1;
    }
    return CreateOwnFile(m_path);
}

bool AttemptRecord::Load(const std::string& directory, uid_t daemonUser) {
    m_path = directory + "/" + kFileName;
    m_daemonUser = daemonUser;
    m_loaded.clear();
    m_causeKnown = false;
    m_leftGroups.clear();
    int fd = open(m_path.c_str(), O_RDONLY | kOwnFileFlags);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) SetAside("it is a symbolic link");
        errno = error;
        return error == ENOENT || error == ELOOP;
    }
    struct stat st;
    std::string content;
    const std::string why = fstat(fd, &st) == 0 ? Distrust(st, daemonUser) : "it cannot be examined";
    if (!why.empty()) {
        close(fd);
        SetAside(why);
        return true;
    }
    {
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
            korven::GroupMark mark;
            mark.pgid = static_cast<pid_t>(a);
            m_leftGroups.erase(std::remove_if(m_leftGroups.begin(), m_leftGroups.end(),
                                              [&](const korven::GroupMark& m) { return m.pgid == mark.pgid; }),
                               m_leftGroups.end());
            i += 2;
            if (kind == "G" && i + 1 < fields.size() && IsBootId(fields[i]) && ReadNumber(fields[i + 1], b)) {
                mark.bootId = fields[i];
                mark.leaderStart = static_cast<unsigned long long>(b);
                i += 2;
                if (i < fields.size() && fields[i].size() > 1 && fields[i][0] == '/') mark.cgroup = fields[i++];
            }
            if (kind == "G") m_leftGroups.push_back(mark);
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
    for (const korven::GroupMark& mark : m_groups) content += BegunGroupRecord(mark);
    if (content.empty() && m_fd < 0 && m_groups.empty()) {
        // Nothing to keep: no file until the next attempt.
        if (unlink(m_path.c_str()) == 0 || errno == ENOENT) return true;
    }
    // Written beside the file and renamed over it: a death half-way leaves the old one whole. The
    // new file's descriptor takes the appends that follow.
    std::string fresh = m_path.substr(0, m_path.size() - strlen(kFileName)) + kRewriteName;
    int fd = CreateOwnFile(fresh);
    bool written = fd >= 0 && korven::WriteAll(fd, content);
    if (!written || rename(fresh.c_str(), m_path.c_str()) != 0) {
        int error = errno;
        if (fd >= 0) {
            close(fd);
            unlink(fresh.c_str());
        }
        // The old file stays in use: still right, only longer.
        if (m_fd < 0) {
            m_fd = OpenForAppends();
            struct stat st;
            m_size = m_fd >= 0 && fstat(m_fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
            m_reservedTo = m_size;
            Reserve();
        }
        errno = error;
        return false;
    }
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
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

bool AttemptRecord::OpenOnFirstUse() {
    if (m_fd < 0 && !m_path.empty()) {
        // Made at the first attempt: a queue that never ran a task has no such file.
        m_fd = OpenForAppends();
        struct stat st;
        m_size = m_fd >= 0 && fstat(m_fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
        m_reservedTo = m_size;
        Reserve();
    }
    return m_fd >= 0;
}

bool AttemptRecord::Append(const std::string& record) {
    if (!OpenOnFirstUse()) return false;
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
    m_groups.push_back(MarkOf(pgid));
    return Append(BegunGroupRecord(m_groups.back()));
}

bool AttemptRecord::RecordGroupEnded(pid_t pgid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_groups.erase(std::remove_if(m_groups.begin(), m_groups.end(),
                                  [&](const korven::GroupMark& m) { return m.pgid == pgid; }),
                   m_groups.end());
    return Append(GroupRecord("g", pgid));
}

pid_t AttemptRecord::StartRecordedGroup(const std::function<pid_t(int fd)>& start, const std::string& cgroup) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int fd = OpenOnFirstUse() ? m_fd : -1;
    const pid_t pid = start(fd);
    if (pid <= 0 || fd < 0) return pid;
    m_groups.push_back(MarkOf(pid, cgroup));
    // The child wrote (or, dying first, did not): the file tells its size.
    struct stat st;
    if (fstat(fd, &st) == 0) m_size = static_cast<long long>(st.st_size);
    Reserve();
    return pid;
}

namespace {

// Appends the decimal digits of `value` to `out` at `length`; no allocation, no locale.
void AppendDigits(char* out, size_t& length, unsigned long long value) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) out[length++] = digits[--count];
}

// Reads up to `size` - 1 bytes of `path` into `text`, NUL-terminated; the count, or -1.
ssize_t ReadSmallFile(const char* path, char* text, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    while ((n = read(fd, text, size - 1)) < 0 && errno == EINTR) {}
    close(fd);
    text[n > 0 ? n : 0] = '\0';
    return n;
}

// The calling process's start time (field 22 of /proc/self/stat), parsed by hand.
bool OwnStartTime(unsigned long long& ticks) {
    char stat[512];
    if (ReadSmallFile("/proc/self/stat", stat, sizeof stat) <= 0) return false;
    const char* p = stat;
    for (const char* q = stat; *q; ++q)
        if (*q == ')') p = q + 1;   // the fields follow the command name's last ')'
    if (p == stat) return false;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return false;
    ticks = 0;
    for (; *p >= '0' && *p <= '9'; ++p) ticks = ticks * 10 + static_cast<unsigned long long>(*p - '0');
    return true;
}

}  // namespace

void AttemptRecord::WriteGroupFromChild(int fd, const char* cgroup, const char* bootId) {
    // "G" NUL pid NUL boot NUL start NUL [cgroup NUL]; the older form "G" NUL pid NUL when the
    // boot or the start is unknown.
    char record[1280] = {'G', '\0'};
    size_t length = 2;
    AppendDigits(record, length, static_cast<unsigned long long>(getpid()));
    record[length++] = '\0';
    char boot[64] = {};
    const bool given = bootId && strlen(bootId) == 36;
    if (given) memcpy(boot, bootId, 36);
    unsigned long long start = 0;
    if ((given || ReadSmallFile("/proc/sys/kernel/random/boot_id", boot, sizeof boot) >= 36) && OwnStartTime(start)) {
        for (size_t i = 0; i < 36; ++i) record[length++] = boot[i];
        record[length++] = '\0';
        AppendDigits(record, length, start);
        record[length++] = '\0';
        const size_t room = sizeof record - length - 1;
        if (cgroup && cgroup[0] == '/' && strnlen(cgroup, room) < room) {
            for (const char* c = cgroup; *c; ++c) record[length++] = *c;
            record[length++] = '\0';
        }
    }
    while (write(fd, record, length) < 0 && errno == EINTR) {}
}

std::string AttemptRecord::CulpritRecord(const std::string& name, ino_t ino) {
    return Field("C") + Field(std::to_string(ino)) + Field(name);
}

long long AttemptRecord::Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_size;
}
