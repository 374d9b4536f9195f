// QVMemSemaphore.h - one System V semaphore used as a lock between processes (1 free, 0 taken).
//
// Every operation carries SEM_UNDO, so the kernel frees the lock of a process that dies holding
// it. Failures are reported by a false result and one system-log line (identity "QVMemSemaphore"),
// never by an exception. A freshly created semaphore starts taken: whoever provisions the key
// runs init() once. One object must not be used by several threads at once.
//
// A set this class creates gets mode 0660: only its owner and its group (the group of the process
// that creates it, which is to be the producers' common group) may take or raise it, so no other
// local user can hold every producer up.
#ifndef QVMEMSEMAPHORE_H
#define QVMEMSEMAPHORE_H

#include <sys/sem.h>

class QVMemSemaphore {
public:
    // Gets the set for `key`, creating it (one semaphore, mode kIpcMode) when absent.
    QVMemSemaphore(int key, bool releaseOnDestroy);
    // The set `id` that the caller got for `key` (a negative id is logged as a failed semget
    // is), for callers that look the set up themselves.
    QVMemSemaphore(int key, int id, bool releaseOnDestroy);
    // When `releaseOnDestroy`: one +1, whether or not this object took the lock.
    ~QVMemSemaphore();
    QVMemSemaphore(const QVMemSemaphore&) = delete;
    QVMemSemaphore& operator=(const QVMemSemaphore&) = delete;

    bool init();    // value := 1
    bool lock();    // -1, waiting without limit
    // -1, waiting at most `seconds` (semtimedop); false with one log line when the time runs out
    // or, as for lock(), when a signal interrupts the wait.
    bool lock(int seconds);
    bool unlock();  // +1
    bool close();   // removes the set from the system

    int id() const { return semId; }

private:
    bool change(short delta, const char* failureFormat);

    int semId;
    struct sembuf operation;
    bool releaseOnDestroy;
};

// Permission bits of the IPC objects that producers and korvsem create: owner and group.
constexpr int kIpcMode = 0660;

// Reads a System V key given as text: a nonzero decimal that fits 32 bits, blanks allowed around
// it. 0 is refused: it is IPC_PRIVATE, which would give every caller a fresh, unshared object.
bool QVParseIpcKey(const char* text, int& key);

#endif
