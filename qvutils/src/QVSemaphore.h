// QVSemaphore.h - a named lock shared by unrelated processes, held by owning a lock file.
//
// Holding the lock means having created <directory>/semaphore_<name> exclusively; releasing it
// means deleting that file. While it holds the lock, this class keeps an flock on the file and
// names its holder in it (holderRecord: pid, boot id, process start time). A contender deletes
// that very file and takes the lock only when nobody holds its flock and the holder it names is
// provably gone (another boot, no such process, a zombie, or a process started at another time).
// A file that names no holder (left by a plain exclusive creator, or cut short) is never taken
// over, nor is one whose holder still runs. Not re-entrant; one object must not be used by
// several threads at once.
#ifndef QVSEMAPHORE_H
#define QVSEMAPHORE_H

#include <sys/types.h>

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

    // One attempt: true when taken, false when the lock file exists and its holder is not
    // provably gone; QVIOException otherwise.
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

    // The line that names a holder in its lock file, and that line for process `pid` as it runs
    // now (empty when its boot or start time cannot be read).
    static std::string holderRecord(pid_t pid, const std::string& bootId, unsigned long long startTime);
    static std::string holderRecordOf(pid_t pid);

private:
    static void nameHolder(int fd);

    std::string name;
    std::string directory;
    bool releaseOnDestroy;
    bool locked;
    int holdFd = -1;   // the created lock file, flock-ed while the lock is held
};

#endif
