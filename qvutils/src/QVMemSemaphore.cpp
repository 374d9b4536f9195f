// QVMemSemaphore.cpp - the System V semaphore lock.
//
// Each log line opens and closes the system log itself, because the library runs inside producer
// programs whose own log settings it must not disturb for longer than one line.
#include "QVMemSemaphore.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sys/ipc.h>
#include <syslog.h>

#include "syslogline.h"

namespace {
// The caller defines this union for semctl's fourth argument; only `val` is used, by SETVAL.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Every format passed here holds one %d for `value`.
void logError(const char* format, int value) __attribute__((format(printf, 1, 0)));
void logError(const char* format, int value) {
    korven::SyslogLine("QVMemSemaphore", LOG_PID, LOG_LOCAL3, LOG_ERR, format, value);
}
}  // namespace

// Opens or creates a set of one semaphore. SEM_UNDO makes the kernel reverse this process's
// changes when it exits, so a crashed holder does not keep the lock. On failure semId stays
// negative and later calls fail and log.
QVMemSemaphore::QVMemSemaphore(int key, bool release) : semId(-1), operation(), releaseOnDestroy(release) {
    operation.sem_num = 0;
    operation.sem_flg = SEM_UNDO;
    semId = semget(key, 1, IPC_CREAT | kIpcMode);
    if (semId < 0) logError("Semaphore constructor - semget failed for key%d", key);
}

// Takes an id already obtained elsewhere; no semget is made, and `key` serves only the log line.
QVMemSemaphore::QVMemSemaphore(int key, int id, bool release) : semId(id), operation(), releaseOnDestroy(release) {
    operation.sem_num = 0;
    operation.sem_flg = SEM_UNDO;
    if (semId < 0) logError("Semaphore constructor - semget failed for key%d", key);
}

// With releaseOnDestroy set, 1 is added on destruction whether or not lock succeeded.
QVMemSemaphore::~QVMemSemaphore() {
    if (releaseOnDestroy) change(1, "Semaphore unlock - semop failed for id:%d");
}

// Value 1 means free: lock lowers it to 0, and unlock raises it back.
bool QVMemSemaphore::init() {
    semun arg;
    arg.val = 1;
    if (semctl(semId, 0, SETVAL, arg) < 0) {
        logError("Semaphore init - semctl failed for id:%d", semId);
        return false;
    }
    return true;
}

bool QVMemSemaphore::lock() { return change(-1, "Semaphore lock - semop failed for id:%d"); }

// The limit is relative; a negative value becomes 0, a single attempt without waiting. EAGAIN
// means the limit passed.
bool QVMemSemaphore::lock(int seconds) {
    operation.sem_op = -1;
    struct timespec limit;
    limit.tv_sec = seconds < 0 ? 0 : seconds;
    limit.tv_nsec = 0;
    if (semtimedop(semId, &operation, 1, &limit) == 0) return true;
    if (errno == EAGAIN) {
        korven::SyslogLine("QVMemSemaphore", LOG_PID, LOG_LOCAL3, LOG_ERR,
                           "Semaphore lock - not released within %d seconds for id:%d", seconds, semId);
    } else {
        logError("Semaphore lock - semop failed for id:%d", semId);
    }
    return false;
}

bool QVMemSemaphore::unlock() { return change(1, "Semaphore unlock - semop failed for id:%d"); }

bool QVMemSemaphore::close() {
    // Removes the set for every process using it.
    if (semctl(semId, 1, IPC_RMID) == -1) {
        logError("Semaphore close - semctl failed for id:%d", semId);
        return false;
    }
    return true;
}

// Every lock and unlock writes its delta into the one shared `operation` member before calling
// semop.
bool QVMemSemaphore::change(short delta, const char* failureFormat) {
    operation.sem_op = delta;
    if (semop(semId, &operation, 1) == -1) {
        logError(failureFormat, semId);
        return false;
    }
    return true;
}

// Accepts an optional sign, digits and trailing blanks. For example, " -42\n" yields -42, while
// "0", "12abc" and values outside the 32-bit range are refused.
bool QVParseIpcKey(const char* text, int& key) {
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(p, &end, 10);
    while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
    // errno was cleared before strtoll, so ERANGE from an overlong number is caught here.
    if (errno != 0 || *end != '\0' || value == 0 || value < INT32_MIN || value > INT32_MAX) return false;
    key = static_cast<int>(value);
    return true;
}
