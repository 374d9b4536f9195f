// parvex.cpp - job identifiers, the priority map and task-file creation for producers.
//
// A task file is written under TMP and moved into VAR/taskqueue by one rename that refuses to
// replace, so the daemon never sees a half-written file and a queued task is never overwritten.
// Job numbers come from DATA/korvend/jobid under the file lock "korvend_jobid"; task numbers from
// a 4-byte counter in System V shared memory under a System V semaphore. Every log line opens and
// closes the system log itself: the library lives inside other programs' processes.
#include "parvex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "QVException.h"
#include "QVMemSemaphore.h"
#include "QVProperties.h"
#include "QVSemaphore.h"
#include "closers.h"
#include "controlchars.h"
#include "fileparser.h"
#include "movenoreplace.h"
#include "syslogline.h"
#include "taskname.h"
#include "writeall.h"

namespace {

const int kPathSize = 1024;     // names and paths
const mode_t kTaskFileMode = 0644;   // the umask may take read bits away, never add write bits
const size_t kMaxJobIdLength = 127;
const int kLastJobNumber = 999999;
const size_t kMaxQueueName = 255;   // a file name on the queue's file systems
const mode_t kJobCounterMode = 0660;   // producers of the group count; nobody else may reset it

QVProperties g_priorities;
bool g_priorityCreated = false;
// The map is built on the first call and read by every call; producers may call from threads.
std::mutex g_priorityMutex;

void logLine(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logLine(int priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    korven::SyslogLineV("CreateTaskFile", LOG_PID, LOG_LOCAL3, priority, format, ap);
    va_end(ap);
}

void logErrno(int err) {
    char buf[256];
    logLine(LOG_ERR, "Errno: %d Strerror: %s\n", err, strerror_r(err, buf, sizeof buf));
}

// snprintf into a fixed buffer; false when the text does not fit (nothing beyond it is written).
bool formatInto(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool formatInto(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Reads a leading decimal integer as "%d" does (blanks, optional sign, digits), saturating at the
// ends of the int range instead of overflowing. False when no digits follow.
bool scanInt(const char* text, int& out) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX + int64_t(1)) value = INT32_MAX + int64_t(1);  // saturate early
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    out = static_cast<int>(value);
    return true;
}


// Writes all of the `count` parts and closes the file, whatever happens; false with `err` set to
// the first failure, the close included (a full disk may only show there).
bool writeAndClose(FdCloser& out, struct iovec* parts, int count, int& err) {
    bool written = korven::WriteAll(out.fd, parts, count);
    err = errno;
    int fd = out.release();
    if (close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    return written;
}

// Length of the name the daemon gives a file of this producer's name when it takes it, read by
// the daemon's own name grammar (the retry text "_0" joins the stamp, the priority is written
// with four digits, a type the daemon does not know stays in the name with ".sh" after it).
size_t canonicalLength(const char* name) {
    korven::TaskNameParts parts;
    int retry = 0;
    if (!korven::SplitTaskName(name, parts) || (parts.hasRetry && !korven::ReadRetryText(parts.retry, retry)))
        return strlen(name);
    return korven::CanonicalTaskNameLength(retry, parts.hasName, parts.name.size(), parts.type);
}

// Whether the daemon runs a file whose name ends in `taskType` as a Java task: the type is the
// text after the name's last dot.
bool isClassType(const char* taskType) {
    std::string_view type(taskType ? taskType : "sh");
    size_t dot = type.rfind('.');
    return korven::TaskTypeOfExtension(dot == std::string_view::npos ? type : type.substr(dot + 1)) == TASK_CLASS;
}

// A Java task file is sent as one line: after the first line feed only line feeds may follow.
bool holdsOneLine(const std::string& content) {
    size_t end = content.find('\n');
    return end == std::string::npos || content.find_first_not_of('\n', end) == std::string::npos;
}

char* copyText(const std::string& text) {
    char* out = new char[text.size() + 1];
    memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Logs and refuses a name part that holds a control character; `context` and `what` name it.
// The byte is named, not the text: the text would carry the control into the log.
bool refusedForControls(const char* context, const char* what, const char* value) {
    long at = value ? FirstControlCharacter(value) : -1;
    if (at < 0) return false;
    logLine(LOG_ERR, "%s%s must not contain control characters: byte 0x%02x at %ld\n", context, what,
            static_cast<unsigned char>(value[at]), at);
    return true;
}

// Opens the temporary job-counter file for writing with the counter's own mode, whatever the
// umask. Only a regular file that the name itself holds gets that mode: the target of a link,
// or a device, keeps its own.
int openCounterFile(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kJobCounterMode);
    struct stat opened, named;
    if (fd >= 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && lstat(path, &named) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino && fchmod(fd, kJobCounterMode) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The server identity for job identifiers, from CONF/serverid.cfg; empty `prefix` and true when
// none is configured. False when the configured identity cannot be part of a file name.
bool serverPrefix(std::string& prefix, bool& present) {
    present = false;
    const char* conf = getenv("CONF");
    if (!conf) return true;
    try {
        QVProperties server;
        std::string file = std::string(conf) + "/serverid.cfg";
        if (server.load(file.c_str())) {
            const char* id = server.getProperty("SELF_SERVER_ID");
            if (id) {
                prefix = id;
                present = true;
            }
        }
    } catch (QVException& e) {
        logLine(LOG_ERR, "Exception at adding servername: %s\n", e.message.c_str());
        present = false;
        return true;
    }
    if (present && prefix.find('/') != std::string::npos) {
        logLine(LOG_ERR, "CreateTaskFile::generateJobID server identity must not contain '/': %s\n", prefix.c_str());
        return false;
    }
    if (present && refusedForControls("", "CreateTaskFile::generateJobID server identity", prefix.c_str())) return false;
    return true;
}

// The priority number for `priority` adjusted by `delta` (may be null), from the map.
int64_t computePriority(const char* priority, const char* delta) {
    std::lock_guard<std::mutex> guard(g_priorityMutex);
    const char* value = g_priorities.getProperty(priority);
    if (!value) {
        logLine(LOG_ERR, "Korvend unknown priority:%s", priority);
        return 9999;
    }
    int number = 0;
    if (!scanInt(value, number)) number = 0;
    if (!delta) return number;
    const char* deltaValue = g_priorities.getProperty(delta);
    if (!deltaValue) {
        logLine(LOG_ERR, "Korvend unknown delta priority:%s", delta);
        return number;
    }
    int adjustment = 0;
    if (!scanInt(deltaValue, adjustment)) adjustment = 0;
    if (adjustment == 0) return number;
    int64_t sum = int64_t(number) + adjustment;
    return sum < 0 ? 0 : sum > 9999 ? 9999 : sum;
}

// Draws the next task identifier from the shared counter; -1 result on failure (logged).
int drawTaskId(int shmKey, int semKey, int& taskId) {
    // A semaphore this call creates starts taken; raise it at once so that no producer waits for
    // a provisioning that nobody will do. An existing one, the usual case, is used as it is and
    // costs one look-up.
    int semId = semget(semKey, 1, kIpcMode);
    int created = -1;
    if (semId < 0 && errno == ENOENT) {
        created = semId = semget(semKey, 1, IPC_CREAT | IPC_EXCL | kIpcMode);
        if (semId < 0 && errno == EEXIST) semId = semget(semKey, 1, kIpcMode);   // made by another meanwhile
    }
    if (created >= 0) {
        union semun {
            int val;
            struct semid_ds* buf;
            unsigned short* array;
        } arg;
        arg.val = 1;
        if (semctl(created, 0, SETVAL, arg) < 0) {
            logLine(LOG_ERR, "createTaskFile couldn't set the new semaphore for key %d to 1", semKey);
            return -1;
        }
        logLine(LOG_DEBUG, "createTaskFile created the semaphore for key %d and set it to 1", semKey);
    }

    QVMemSemaphore semaphore(semKey, semId, false);
    // Bounded like the job-counter lock: a semaphore left taken fails the call, not the producer.
    if (!semaphore.lock(CreateTaskFile::kTaskIdLockWait)) {
        logLine(LOG_ERR, "Couldn't lock the semaphore");
        return -1;
    }
    logLine(LOG_DEBUG, "createTaskFile semaphore locked");

    bool counted = false;
    int shmId = shmget(shmKey, sizeof(int32_t), IPC_CREAT | kIpcMode);
    if (shmId < 0) {
        logLine(LOG_ERR, "createTaskFile shmget error");
    } else {
        void* mem = shmat(shmId, nullptr, 0);
        if (mem == reinterpret_cast<void*>(-1)) {
            logLine(LOG_ERR, "createTaskFile shmat error");
        } else {
            int32_t* counter = static_cast<int32_t*>(mem);
            // The semaphore serialises this read and write. They are relaxed atomics only because
            // ThreadSanitizer cannot see a System V semaphore and would call them a race.
            int64_t next = int64_t(__atomic_load_n(counter, __ATOMIC_RELAXED)) + 1;
            if (next >= INT32_MAX) next = 0;  // identifiers run 1 .. 2147483646, 0, 1, ...
            __atomic_store_n(counter, static_cast<int32_t>(next), __ATOMIC_RELAXED);
            taskId = static_cast<int>(next);
            logLine(LOG_DEBUG, "Task ID generated:%d", taskId);
            if (shmdt(mem) != 0)
                logLine(LOG_ERR, "createTaskFile shmdt error");
            else
                counted = true;
        }
    }
    if (!semaphore.unlock()) {
        logLine(LOG_ERR, "Couldn't unlock the semaphore");
        return -1;
    }
    if (!counted) return -1;
    logLine(LOG_DEBUG, "semaphore unlocked");
    return 0;
}

bool holdsSlash(const char* text) { return text && strchr(text, '/'); }

}  // namespace

CreateTaskFile::CreateTaskFile() {}

CreateTaskFile::~CreateTaskFile() {}

char* CreateTaskFile::generateJobID() { return generateJobID(kJobIdLockWait); }

char* CreateTaskFile::generateJobID(int lockWaitSeconds) {
    logLine(LOG_DEBUG, "generateJobID Runs");
    const char* data = getenv("DATA");
    if (!data) {
        logLine(LOG_ERR, "CreateTaskFile::generateJobID getenv(DATA) is NULL");
        return nullptr;
    }
    char counterPath[kPathSize];
    char tmpPath[kPathSize];
    if (!formatInto(counterPath, sizeof counterPath, "%s/korvend/jobid", data) ||
        !formatInto(tmpPath, sizeof tmpPath, "%s/korvend/jobid_tmp", data)) {
        logLine(LOG_ERR, "CreateTaskFile::generateJobID path too long under DATA: %s", data);
        return nullptr;
    }
    // The identity is checked before the counter moves, so a refused identity consumes no number.
    std::string prefix;
    bool hasPrefix = false;
    if (!serverPrefix(prefix, hasPrefix)) return nullptr;

    QVSemaphore lock("korvend_jobid", true);  // released by its destructor on every return
    try {
        lock.lock(lockWaitSeconds);
    } catch (QVException& e) {
        logLine(LOG_ERR, "CreateTaskFile::generateJobID exception: %s", e.message.c_str());
        logLine(LOG_ERR, "CreateTaskFile::generateJobID the jobid file: %s couldn't be locked\n", counterPath);
        return nullptr;
    }
    logLine(LOG_DEBUG, "CreateTaskFile::generateJobID the jobid file: %s was locked\n", counterPath);

    int next = 0;
    {
        FdCloser in{open(counterPath, O_RDONLY | O_CLOEXEC)};
        if (in.fd >= 0) {
            char text[4096];
            ssize_t n = read(in.fd, text, sizeof text - 1);
            text[n > 0 ? n : 0] = '\0';
            int stored = 0;
            if (n > 0 && scanInt(text, stored)) {
                int64_t sum = int64_t(stored) + 1;
                next = sum <= kLastJobNumber ? static_cast<int>(sum) : 0;
            } else {
                logLine(LOG_ERR, "Job ID file cannot be parsed\n");
            }
        }
    }

    char number[32];
    snprintf(number, sizeof number, "%d", next);
    {
        errno = 0;
        FdCloser out{openCounterFile(tmpPath)};
        if (out.fd < 0) {
            int err = errno;
            logLine(LOG_ERR, "Job ID file cannot be created!\n");
            logErrno(err);
            return nullptr;
        }
        // A counter that is not stored would hand the same number out again: fail instead.
        int err = 0;
        struct iovec text = {number, strlen(number)};
        bool written = writeAndClose(out, &text, 1, err);
        if (!written) {
            logLine(LOG_ERR, "Job ID file cannot be written!\n");
            logErrno(err);
            unlink(tmpPath);
            return nullptr;
        }
    }
    if (rename(tmpPath, counterPath) != 0) {
        int err = errno;
        logLine(LOG_ERR, "Job ID file cannot be renamed!\n");
        logErrno(err);
        unlink(tmpPath);
        return nullptr;
    }

    std::string id = std::string("J") + number;
    if (hasPrefix) id = prefix + "-" + id;
    return copyText(id);
}

int CreateTaskFile::createPriorityMap() {
    std::lock_guard<std::mutex> guard(g_priorityMutex);
    if (g_priorityCreated) return 1;
    g_priorityCreated = true;

    const char* home = getenv("KORVEND_HOME");
    const char* conf = getenv("CONF");
    std::string homeFile = home ? std::string(home) + "/priorities.cfg" : "(KORVEND_HOME unset)/priorities.cfg";
    bool loaded = false;
    if (home) {
        try {
            loaded = g_priorities.load(homeFile.c_str());
        } catch (QVException&) {
            loaded = false;
        }
    }
    if (!loaded) logLine(LOG_ERR, "No file in CreateTaskFile::createPriorityMap(), :%s", homeFile.c_str());
    if (conf) {
        std::string confFile = std::string(conf) + "/priorities.cfg";
        try {
            g_priorities.load(confFile.c_str());
        } catch (QVException&) {
            // the configuration directory's file is optional
        }
    }
    return 1;
}

int CreateTaskFile::createFile(const char* priority, const char* command, const char* taskType,
                               const char* deltaPriority, const char* jobId, const char* step,
                               const char* jobInfo, int rNumber) {
    logLine(LOG_DEBUG, "createTaskFile runs");
    if (!priority || !*priority) {
        logLine(LOG_ERR, "Priority type must be given!\n");
        return 1;
    }
    if (!command || !*command) {
        logLine(LOG_ERR, "Command must be given! (priority type:%s)\n", priority);
        return 1;
    }
    // These become part of a file name: a "/" would place the file outside TMP and the queue.
    const struct {
        const char* what;
        const char* value;
    } nameParts[] = {{"jobId", jobId}, {"step", step}, {"taskType", taskType}};
    for (const auto& part : nameParts) {
        if (holdsSlash(part.value)) {
            logLine(LOG_ERR, "createTaskFile %s must not contain '/': %s\n", part.what, part.value);
            return 1;
        }
        if (refusedForControls("createTaskFile ", part.what, part.value)) return 1;
    }
    if (jobId && strlen(jobId) > kMaxJobIdLength) {
        logLine(LOG_ERR, "createTaskFile jobId longer than %d characters: %s\n", int(kMaxJobIdLength), jobId);
        return 1;
    }
    // The daemon sends a Java task's one line and fails a file of more lines for good: a second
    // line would be queued as a success and then never run.
    if (isClassType(taskType) &&
        !holdsOneLine(std::string(command) + "\n" + (jobInfo ? std::string(jobInfo) + "\n" : ""))) {
        logLine(LOG_ERR, "createTaskFile a class task is one line: job information or a line feed in the command is refused\n");
        return 1;
    }
    const char* var = getenv("VAR");
    const char* tmp = getenv("TMP");
    if (!var) {
        logLine(LOG_ERR, "createTaskFile getenv(VAR) is NULL");
        return 1;
    }
    if (!tmp) {
        logLine(LOG_ERR, "createTaskFile getenv(TMP) is NULL");
        return 1;
    }

    createPriorityMap();

    // The caller's text is only read during the call: it needs no copy.
    const char* job = jobId;
    std::unique_ptr<char[]> drawn;
    if (!job || !*job) {
        drawn.reset(generateJobID());
        job = drawn ? drawn.get() : "EMPTYJOB";
        if (strlen(job) > kMaxJobIdLength) {
            logLine(LOG_ERR, "createTaskFile jobId longer than %d characters: %s\n", int(kMaxJobIdLength), job);
            return 1;
        }
    }

    const char* shmText = getenv("SHARED_KORVEND_TASKID");
    if (!shmText) {
        logLine(LOG_ERR, "createTaskFile getenv(SHARED_KORVEND_TASKID) is NULL");
        return -1;
    }
    int shmKey = 0;
    if (!QVParseIpcKey(shmText, shmKey)) {
        logLine(LOG_ERR, "createTaskFile SHARED_KORVEND_TASKID is not a nonzero decimal key: %s", shmText);
        return -1;
    }
    const char* semText = getenv("SEMAPHORE_KORVEND_TASKID");
    if (!semText) {
        logLine(LOG_ERR, "createTaskFile getenv(SEMAPHORE_KORVEND_TASKID) is NULL");
        return -1;
    }
    int semKey = 0;
    if (!QVParseIpcKey(semText, semKey)) {
        logLine(LOG_ERR, "createTaskFile SEMAPHORE_KORVEND_TASKID is not a nonzero decimal key: %s", semText);
        return -1;
    }

    int taskId = 0;
    if (drawTaskId(shmKey, semKey, taskId) != 0) return -1;

    int64_t number = computePriority(priority, deltaPriority);
    if (number < 0) {
        // The daemon never accepts a name with a negative priority; refuse instead of queueing it.
        logLine(LOG_ERR, "createTaskFile priority below 0: %lld (priority type:%s)\n",
                static_cast<long long>(number), priority);
        return 1;
    }

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    char name[kPathSize];
    char finalPath[kPathSize];
    char tmpPath[kPathSize];
    if (!formatInto(name, sizeof name, "%04d.%s.%s.S%s.T%s-%d.R%04d.%s", static_cast<int>(number), stamp,
                    job, step ? step : "0", stamp, taskId, rNumber, taskType ? taskType : "sh") ||
        !formatInto(finalPath, sizeof finalPath, "%s/taskqueue/%s", var, name) ||
        !formatInto(tmpPath, sizeof tmpPath, "%s/%s", tmp, name)) {
        logLine(LOG_ERR, "createTaskFile task file name or path longer than %d characters\n", kPathSize - 1);
        return 1;
    }
    // The daemon moves a file under its own form of the name; a name that form cannot hold
    // would sit in the queue for ever, so it is refused here, where the producer still learns of it.
    if (canonicalLength(name) > kMaxQueueName) {
        logLine(LOG_ERR, "createTaskFile task file name longer than %d bytes in the queue: %s\n", int(kMaxQueueName),
                name);
        return 1;
    }
    logLine(LOG_DEBUG, "Create task file, Filename: %s\n", finalPath);
    logLine(LOG_DEBUG, "Create task file, Jobinfo: %s\n", jobInfo ? jobInfo : "(null)");

    char newline[] = "\n";
    struct iovec content[] = {{const_cast<char*>(command), strlen(command)}, {newline, 1},
                              {const_cast<char*>(jobInfo ? jobInfo : ""), jobInfo ? strlen(jobInfo) : 0},
                              {newline, jobInfo ? size_t{1} : 0}};
    {
        errno = 0;
        // Exclusive and without following links: the name is predictable and TMP may be shared.
        // No write bit for group or others whatever the umask: the daemon may run the content
        // as root, and refuses a task file that others may write.
        FdCloser out{open(tmpPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTaskFileMode)};
        if (out.fd < 0) {
            int err = errno;
            logLine(LOG_ERR, "File cannot be created: %s\n", tmpPath);
            logErrno(err);
            return 1;
        }
        int err = 0;
        bool written = writeAndClose(out, content, 4, err);
        if (!written) {
            // A truncated task must never reach the queue.
            logLine(LOG_ERR, "File cannot be written: %s\n", tmpPath);
            logErrno(err);
            unlink(tmpPath);
            return 1;
        }
    }

    if (korven::MoveNoReplace(tmpPath, finalPath) != 0) {
        if (errno == EEXIST)
            logLine(LOG_ERR, "CreateTaskFile error: %s already existed! (possibly same task ID)\n", finalPath);
        else
            logLine(LOG_ERR, "CreateTaskFile error: couldn't rename file: %s to file %s\n", tmpPath, finalPath);
        return 1;  // the temporary file stays in TMP
    }
    return 0;
}

extern "C" char* generateJobID() {
    try {
        CreateTaskFile creator;
        return creator.generateJobID();
    } catch (...) {
        logLine(LOG_ERR, "generateJobID failed: out of memory");
        return nullptr;
    }
}

extern "C" int createFile(const char* priority, const char* command, const char* taskType, const char* deltaPriority,
                          const char* jobId, const char* step, const char* jobInfo, int rNumber) {
    try {
        CreateTaskFile creator;
        return creator.createFile(priority, command, taskType, deltaPriority, jobId, step, jobInfo, rNumber);
    } catch (...) {
        logLine(LOG_ERR, "createTaskFile failed: out of memory");
        return 1;
    }
}
