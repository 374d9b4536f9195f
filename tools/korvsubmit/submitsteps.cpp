// submitsteps.cpp - looking at the steps of a submission (see submitsteps.h).
#include "submitsteps.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "QVMemSemaphore.h"
#include "closers.h"
#include "ipcowner.h"

namespace {

// What keeps files from being created in `directory` (named `what`), or empty.
std::string DirectoryProblem(const std::string& what, const std::string& directory, struct stat& st) {
    // stat fills `st` for the caller, and DirectoryStepProblem later compares st_dev from two of
    // these calls, so `st` only holds something usable when the returned text is empty.
    if (stat(directory.c_str(), &st) != 0) return "cannot use " + what + " " + directory + ": " + strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "cannot use " + what + " " + directory + ": Not a directory";
    // Creating an entry in a directory needs both write and search permission on it, so both are
    // asked for together.
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        return "cannot create files in " + what + " " + directory + ": " + strerror(errno);
    return "";
}

std::string UserName(unsigned long uid) {
    struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
    // Gives "1001 (ann)" when the password database knows the uid, and only "1001" when it does
    // not.
    return std::to_string(uid) + (pw ? " (" + std::string(pw->pw_name) + ")" : "");
}

std::string GroupName(unsigned long gid) {
    struct group* gr = getgrgid(static_cast<gid_t>(gid));
    return std::to_string(gid) + (gr ? " (" + std::string(gr->gr_name) + ")" : "");
}

// "owner uid 1001 (ann), group 1001 (ann), mode 0660" of the object of `key` as /proc/sysvipc
// lists it (readable by everyone, also where the object itself is not); empty when not listed.
// `uidColumn` is where the owner stands in the file's lines (key first, then the id, the mode).
std::string OwnerAndMode(const char* file, int key, size_t uidColumn) {
    const std::vector<std::string> words = ipcowner::SysvipcLine(file, key);
    // The line must reach the group column, which comes right after the owner. A key that is not
    // listed, or a line that is too short, gives an empty text, and Refused then leaves the owner
    // part out.
    if (words.size() <= uidColumn + 1) return "";
    // Column 2 is the mode, written in octal. Masking keeps only the permission bits, so 01666
    // becomes 0666 and is shown as "0666".
    unsigned long mode = strtoul(words[2].c_str(), nullptr, 8) & 0777;
    char octal[8];
    // After the mask the value is at most 0777, so "%04lo" writes four digits and a NUL, which fit
    // in the 8 bytes.
    snprintf(octal, sizeof octal, "%04lo", mode);
    return "owner uid " + UserName(strtoul(words[uidColumn].c_str(), nullptr, 10)) + ", group " +
           GroupName(strtoul(words[uidColumn + 1].c_str(), nullptr, 10)) + ", mode " + octal;
}

std::string Refused(const std::string& object, int key, const char* file, size_t uidColumn) {
    // errno is saved first because the lookups in OwnerAndMode, UserName and GroupName may
    // overwrite it before strerror reads it.
    int error = errno;
    std::string owner = OwnerAndMode(file, key, uidColumn);
    return "cannot use the " + object + " (key " + std::to_string(key) + "): " + strerror(error) +
           (owner.empty() ? "" : "; " + owner) + "; this process runs as uid " + UserName(geteuid()) + ", gid " +
           GroupName(getegid());
}

}  // namespace

std::string DirectoryStepProblem(const std::string& var, const std::string& tmp) {
    struct stat tmpStat, queueStat;
    std::string queue = var + "/taskqueue";
    std::string problem = DirectoryProblem("the temporary directory ($TMP)", tmp, tmpStat);
    if (problem.empty()) problem = DirectoryProblem("the queue directory ($VAR/taskqueue)", queue, queueStat);
    if (problem.empty() && tmpStat.st_dev != queueStat.st_dev)
        problem = "cannot move " + tmp + "/… to " + queue + "/…: $TMP and $VAR/taskqueue are on different file "
                  "systems (rename needs one)";
    return problem;
}

std::string IpcStepProblem(const char* semaphoreKey, const char* counterKey) {
    int semKey = 0, shmKey = 0;
    if (!QVParseIpcKey(semaphoreKey, semKey))
        return std::string("SEMAPHORE_KORVEND_TASKID is not a nonzero decimal key: ") + semaphoreKey;
    if (!QVParseIpcKey(counterKey, shmKey))
        return std::string("SHARED_KORVEND_TASKID is not a nonzero decimal key: ") + counterKey;
    // Asking for read and write is what parvex's own semget and shmget ask for. Either object may
    // be missing: parvex creates it (a semaphore it creates, it frees).
    if (semget(semKey, 0, 0600) < 0 && errno != ENOENT)
        return Refused("task-counter semaphore", semKey, "/proc/sysvipc/sem", 4);
    int shmId = shmget(shmKey, 0, 0600);
    // The same lookup for the counter's segment, whose owner stands in column 7 of
    // /proc/sysvipc/shm.
    if (shmId < 0 && errno != ENOENT) return Refused("task counter's shared memory", shmKey, "/proc/sysvipc/shm", 7);
    struct shmid_ds ds;
    // The size is judged only when the segment exists and IPC_STAT succeeds. A segment of, say, 2
    // bytes yields "has 2 bytes, not 4".
    if (shmId >= 0 && shmctl(shmId, IPC_STAT, &ds) == 0 && ds.shm_segsz < 4)
        return "the task counter's shared memory (key " + std::to_string(shmKey) + ") has " +
               std::to_string(ds.shm_segsz) + " bytes, not 4";
    return "";
}

std::string IpcForeignOwner(const char* semaphoreKey, const char* counterKey) {
    int semKey = 0, shmKey = 0;
    // A key that cannot be parsed is reported by IpcStepProblem, so here it only yields an empty
    // text.
    if (!QVParseIpcKey(semaphoreKey, semKey) || !QVParseIpcKey(counterKey, shmKey)) return "";
    return ipcowner::ForeignObjects(semKey, shmKey);
}

std::string IpcAfterwards(const char* semaphoreKey) {
    int semKey = 0;
    if (!QVParseIpcKey(semaphoreKey, semKey)) return "";
    int id = semget(semKey, 0, 0600);
    if (id < 0) return "";
    // A value of 0 means the semaphore is held. Any other value, including -1 from a failed
    // semctl, gives nothing to report.
    int value = semctl(id, 0, GETVAL);
    if (value != 0) return "";
    return "the task-counter semaphore (key " + std::to_string(semKey) + ") stayed taken (value 0; last used by pid " +
           std::to_string(semctl(id, 0, GETPID)) + "); when no producer holds it, korvsem reset frees it";
}

std::string LeftInTmp(const std::string& tmp, const std::string& jobId, const std::string& step, time_t since) {
    // DirCloser closes the directory on every return. A tmp that cannot be opened yields an empty
    // text.
    std::unique_ptr<DIR, DirCloser> dir(opendir(tmp.c_str()));
    if (!dir) return "";
    // For job "42" and step "1" the mark is ".42.S1.T", the part of a task file's name that
    // carries the job and step.
    const std::string mark = "." + jobId + ".S" + step + ".T";
    std::string found;
    while (struct dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        struct stat st;
        // fstatat takes the name relative to the open directory's descriptor, so no path is built.
        // Files older than `since` are skipped. When several match, the last one in readdir's
        // order is kept.
        if (name.find(mark) != std::string::npos && fstatat(dirfd(dir.get()), entry->d_name, &st, 0) == 0 &&
            st.st_mtime >= since)
            found = name;
    }
    return found;
}
