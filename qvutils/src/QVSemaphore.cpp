// QVSemaphore.cpp - the lock-file semaphore.
//
// Exclusion rests on O_CREAT|O_EXCL being atomic in the file system. Waiters back off by random
// pauses of 10 to 989 ms so that contenders spread out; only the pauses are charged to the wait
// budget. A lock file is only ever deleted by whoever holds its flock: its holder when releasing,
// or a contender that found the holder the file names gone. The holder's flock covers the whole
// hold, from before its record is written until after the file is deleted, so a contender that
// gets the flock reads a record that no live holder of ours is writing.
#include "QVSemaphore.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QVException.h"

namespace {
std::string lockVarOr(const char* fallback) {
    const char* env = getenv("LOCK_VAR");
    return env ? env : fallback;
}

std::string errorText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

void pause(int millis) {
    struct timespec ts;
    ts.tv_sec = 0;
    ts.tv_nsec = static_cast<long>(millis) * 1000000L;
    nanosleep(&ts, nullptr);  // a signal may cut it short; the budget is charged all the same
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open file `fd` is still the one at `file`.
bool stillNamed(int fd, const std::string& file) {
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && lstat(file.c_str(), &named) == 0 && sameFile(opened, named);
}

// Takes the flock of the lock file just created; false when someone deleted the file before.
// Nobody takes over a file that names no holder yet, so that happens only by hand.
bool holdCreated(int fd, const std::string& file, bool& flocked) {
    int rc;
    do {
        rc = flock(fd, LOCK_EX);   // a contender looking at the file holds it for a moment only
    } while (rc != 0 && errno == EINTR);
    flocked = rc == 0;
    // Without flock support the lock works as a plain lock file, and nobody can take it over.
    return !flocked || stillNamed(fd, file);
}

// The boot this machine runs in; empty when it cannot be told.
std::string currentBootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return in ? id : std::string();
}

// State letter and start time (in clock ticks since boot) of process `pid`, from
// /proc/<pid>/stat; false when they cannot be read.
bool processState(pid_t pid, char& state, unsigned long long& startTime) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name may hold blanks and parentheses: the fields follow its last ')'.
    size_t close = text.rfind(')');
    if (!in || close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    std::string skipped;
    fields >> state;                                   // field 3
    for (int field = 4; field < 22; ++field) fields >> skipped;
    fields >> startTime;                               // field 22
    return !fields.fail();
}

// The holder named in a lock file: "holder <pid> <boot id> <start time>" and a line feed.
struct HolderRecord {
    pid_t pid = 0;
    std::string bootId;
    unsigned long long startTime = 0;
};

constexpr size_t kMaxRecord = 128;

// Parses a whole record; false for anything else: an empty file (a holder that names no one), a
// record cut short by a holder that died while writing it, or text of unknown form.
bool parseRecord(const std::string& text, HolderRecord& record) {
    if (text.empty() || text.size() >= kMaxRecord || text.back() != '\n') return false;
    int pid = 0, used = 0;
    char boot[kMaxRecord] = "";
    unsigned long long start = 0;
    if (sscanf(text.c_str(), "holder %d %127[0-9a-f-] %llu\n%n", &pid, boot, &start, &used) != 3) return false;
    if (static_cast<size_t>(used) != text.size() || pid <= 0) return false;
    record.pid = pid;
    record.bootId = boot;
    record.startTime = start;
    return true;
}

// Whether the holder named by `record` provably no longer runs: it ran in another boot, its
// process is gone or a zombie, or its pid now belongs to a process started at another time.
// Whatever cannot be told counts as running.
bool holderGone(const HolderRecord& record) {
    const std::string boot = currentBootId();
    if (boot.empty()) return false;
    if (record.bootId != boot) return true;
    char state = 0;
    unsigned long long start = 0;
    if (processState(record.pid, state, start)) return state == 'Z' || state == 'X' || start != record.startTime;
    return kill(record.pid, 0) != 0 && errno == ESRCH;
}

std::string readRecordText(int fd) {
    char buf[kMaxRecord];
    ssize_t n;
    do {
        n = pread(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Deletes the lock file at `file` when it names a holder that is gone and nobody holds its flock;
// true when the lock may be tried again at once (deleted here, or released meanwhile). Whatever
// cannot be examined counts as held, and a file that names no holder is never taken over.
bool removeAbandoned(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    bool removed = false;
    struct stat held;
    HolderRecord record;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        parseRecord(readRecordText(fd), record) && holderGone(record) && stillNamed(fd, file))
        removed = unlink(file.c_str()) == 0;   // the very file locked here: no holder can own it now
    close(fd);
    return removed;
}
}  // namespace

QVSemaphore::QVSemaphore(const std::string& n, const std::string& dir, bool release)
    : name(n), directory(dir.empty() ? lockVarOr(".") : dir), releaseOnDestroy(release), locked(false) {}

QVSemaphore::QVSemaphore(const std::string& n, bool release)
    : name(n), directory(lockVarOr(".")), releaseOnDestroy(release), locked(false) {}

QVSemaphore::~QVSemaphore() {
    if (releaseOnDestroy) {
        try {
            unlock();
        } catch (...) {
            // A destructor must not throw; the lock file stays, exactly as a holder that died
            // would leave it.
        }
    }
    if (holdFd >= 0) close(holdFd);
}

std::string QVSemaphore::path() const { return directory + "/semaphore_" + name; }

int QVSemaphore::pauseMillis(int r) {
    // 64-bit product: r * 980 overflows a 32-bit int for most r, which would give negative pauses
    // and a wait that never expires.
    return static_cast<int>(static_cast<int64_t>(r) * 980 / 2147483648LL) + 10;
}

bool QVSemaphore::lockResource() {
    std::string file = path();
    for (bool retried = false;; retried = true) {
        errno = 0;
        int fd = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0660);
        if (fd >= 0) {
            bool flocked = false;
            if (!holdCreated(fd, file, flocked)) {
                close(fd);
                return false;
            }
            if (flocked) nameHolder(fd);
            if (holdFd >= 0) close(holdFd);   // a hold whose file someone else removed
            holdFd = fd;
            locked = true;
            return true;
        }
        int err = errno;
        if (err != EEXIST) throw QVIOException(err, "Creating semaphore failed: " + name + " [" + errorText(err) + "]");
        if (retried || !removeAbandoned(file)) return false;
    }
}

std::string QVSemaphore::holderRecord(pid_t pid, const std::string& bootId, unsigned long long startTime) {
    return "holder " + std::to_string(pid) + " " + bootId + " " + std::to_string(startTime) + "\n";
}

std::string QVSemaphore::holderRecordOf(pid_t pid) {
    const std::string boot = currentBootId();
    char state = 0;
    unsigned long long start = 0;
    if (boot.empty() || !processState(pid, state, start)) return std::string();
    return holderRecord(pid, boot, start);
}

void QVSemaphore::nameHolder(int fd) {
    // One write, so that the file holds either nothing, the whole record or (if this process dies
    // in the middle) a piece without its line feed, which nobody takes for a holder that is gone.
    // A process that cannot name itself leaves the file empty: a plain lock file, never taken over.
    const std::string record = holderRecordOf(getpid());
    if (!record.empty() && write(fd, record.data(), record.size()) < 0) {
        // Nothing to do: an empty or partial record only means the lock is never taken over.
    }
}

bool QVSemaphore::lock(int timeout) {
    if (timeout < 0) {
        if (lockResource()) return true;
        throw QVTimeoutException(1, "Semaphore timed out");
    }
    int64_t budget = static_cast<int64_t>(timeout) * 1000;
    for (;;) {
        if (lockResource()) return true;
        int millis = pauseMillis(rand());
        pause(millis);
        if (timeout == 0) continue;
        budget -= millis;
        if (budget <= 0) break;
    }
    if (lockResource()) return true;
    throw QVTimeoutException(1, "Semaphore timed out");
}

void QVSemaphore::unlock() {
    if (!locked) return;
    std::string file = path();
    errno = 0;
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
        int err = errno;
        throw QVIOException(err, "Releasing semaphore failed: " + name + " [" + errorText(err) + "]");
    }
    // The flock goes only after the file: nobody may take the file for abandoned while it exists.
    if (holdFd >= 0) close(holdFd);
    holdFd = -1;
    locked = false;
}
