// QVSemaphore.cpp - the lock-file semaphore.
//
// Exclusion rests entirely on O_CREAT|O_EXCL being atomic in the file system. Waiters back off by
// random pauses of 10 to 989 ms so that contenders spread out; only the pauses are charged to the
// wait budget.
#include "QVSemaphore.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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
}  // namespace

QVSemaphore::QVSemaphore(const std::string& n, const std::string& dir, bool release)
    : name(n), directory(dir.empty() ? lockVarOr(".") : dir), releaseOnDestroy(release), locked(false) {}

QVSemaphore::QVSemaphore(const std::string& n, bool release)
    : name(n), directory(lockVarOr(".")), releaseOnDestroy(release), locked(false) {}

QVSemaphore::~QVSemaphore() {
    if (!releaseOnDestroy) return;
    try {
        unlock();
    } catch (...) {
        // A destructor must not throw; the lock file stays and blocks later waits, exactly as a
        // holder that died would leave it.
    }
}

std::string QVSemaphore::path() const { return directory + "/semaphore_" + name; }

int QVSemaphore::pauseMillis(int r) {
    // 64-bit product: r * 980 overflows a 32-bit int for most r, which would give negative pauses
    // and a wait that never expires.
    return static_cast<int>(static_cast<int64_t>(r) * 980 / 2147483648LL) + 10;
}

bool QVSemaphore::lockResource() {
    std::string file = path();
    errno = 0;
    int fd = open(file.c_str(), O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, 0660);
    if (fd >= 0) {
        close(fd);
        locked = true;
        return true;
    }
    int err = errno;
    if (err == EEXIST) return false;
    throw QVIOException(err, "Creating semaphore failed: " + name + " [" + errorText(err) + "]");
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
    locked = false;
}
