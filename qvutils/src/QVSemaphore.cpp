// QVSemaphore.cpp - the lock-file semaphore.
//
// Exclusion rests on O_CREAT|O_EXCL being atomic in the file system. Waiters back off by random
// pauses of 10 to 989 ms so that contenders spread out; only the pauses are charged to the wait
// budget. A lock file is only ever deleted by whoever holds its flock: its holder when releasing,
// or a contender that found the holder gone.
#include "QVSemaphore.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

// A lock file whose flock is free and that is at least this old was left by a holder that is
// gone. A live holder takes the flock right after creating the file; the age covers that moment.
constexpr time_t kAbandonedAfterSeconds = 3;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open file `fd` is still the one at `file`.
bool stillNamed(int fd, const std::string& file) {
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && lstat(file.c_str(), &named) == 0 && sameFile(opened, named);
}

// Takes the flock of the lock file just created; false when a contender deleted the file before
// (possible only if this process stalled for seconds between creating and locking it).
bool holdCreated(int fd, const std::string& file) {
    int rc;
    do {
        rc = flock(fd, LOCK_EX);   // a contender looking at the file holds it for a moment only
    } while (rc != 0 && errno == EINTR);
    // Without flock support the lock works as a plain lock file, and nobody can take it over.
    return rc != 0 || stillNamed(fd, file);
}

// Deletes the lock file at `file` when its holder is gone; true when the lock may be tried again
// at once (deleted here, or released meanwhile). Whatever cannot be examined counts as held.
bool removeAbandoned(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    bool removed = false;
    struct stat held;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        time(nullptr) - held.st_mtime >= kAbandonedAfterSeconds && stillNamed(fd, file))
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
        int fd = open(file.c_str(), O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, 0660);
        if (fd >= 0) {
            if (!holdCreated(fd, file)) {
                close(fd);
                return false;
            }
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
