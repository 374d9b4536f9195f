// QVSemaphore.h - a named lock shared by unrelated processes, held by owning a lock file.
//
// Holding the lock means having created <directory>/semaphore_<name> exclusively; releasing it
// means deleting that file. The holder also keeps an flock on the file it created until it has
// deleted it, so a file whose flock is free was left by a holder that is gone: once it is a few
// seconds old (older than the moment between creating and flock-ing), the next contender
// deletes that very file and takes the lock. A live holder is never overtaken. Not re-entrant;
// one object must not be used by several threads at once.
#ifndef QVSEMAPHORE_H
#define QVSEMAPHORE_H

#include <string>

class QVSemaphore {
public:
    // Directory: `directory` if not empty, else $LOCK_VAR if set (even if empty), else ".".
    QVSemaphore(const std::string& name, const std::string& directory, bool releaseOnDestroy);
    // Directory: $LOCK_VAR if set, else ".".
    QVSemaphore(const std::string& name, bool releaseOnDestroy);
    // Releases when `releaseOnDestroy`; a failing release is swallowed here, never fatal. Without
    // `releaseOnDestroy` a held lock file stays, as a holder that is gone leaves it.
    ~QVSemaphore();
    QVSemaphore(const QVSemaphore&) = delete;
    QVSemaphore& operator=(const QVSemaphore&) = delete;

    // One attempt: true when taken, false when the lock file exists and its holder lives (or is
    // gone for less than a few seconds); QVIOException otherwise.
    bool lockResource();
    // timeout > 0: wait about that many seconds of pauses, then QVTimeoutException;
    // timeout == 0: wait without limit; timeout < 0: one attempt, then QVTimeoutException.
    // Returns true or throws.
    bool lock(int timeout);
    // Removes the lock file if this object holds it; QVIOException (still holding) on failure.
    void unlock();

    bool isLocked() const { return locked; }
    std::string path() const;

    // Pause in milliseconds between attempts for a rand() value r: 10 to 989 inclusive.
    static int pauseMillis(int r);

private:
    std::string name;
    std::string directory;
    bool releaseOnDestroy;
    bool locked;
    int holdFd = -1;   // the created lock file, flock-ed while the lock is held
};

#endif
