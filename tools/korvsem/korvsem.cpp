// korvsem.cpp - operator tool for the System V objects behind producers' task identifiers.
//
// Producers (parvex) draw task identifiers from a 4-byte counter in shared memory keyed by
// SHARED_KORVEND_TASKID, under a semaphore keyed by SEMAPHORE_KORVEND_TASKID. A semaphore that
// nobody set to 1 keeps every producer waiting, so operators provision both here before producers
// run, look at them, reset them, or remove them. The keys come from the same environment
// variables that producers read, so the tool always acts on the producers' objects.
//
// Exit codes: 0 done; 1 a key missing or an operation refused; 2 a command line that cannot be
// understood, told in one line (--help prints the usage).
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "QVMemSemaphore.h"
#include "installhome.h"
#include "ipcowner.h"

namespace {

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

const char kUsage[] =
    "Usage: korvsem create|show|reset|remove\n"
    "  create  create the task-counter semaphore (SEMAPHORE_KORVEND_TASKID) if absent and set it\n"
    "          to 1 (free); create the 4-byte counter (SHARED_KORVEND_TASKID) if absent\n"
    "  show    print the semaphore's value and waiters and the counter's last task identifier\n"
    "  reset   set the semaphore to 1 and the counter to 0 (only while no producer runs); run as\n"
    "          root, it removes objects of a foreign owner (neither root, the daemon's user nor a\n"
    "          member of the daemon's group) and makes them anew for the daemon's account\n"
    "  remove  remove both from the system\n"
    "Both are created with mode 0660 and belong to the group of the process that creates them: run\n"
    "'korvsem create' as the producers' common group (for instance: sg <group> -c 'korvsem create');\n"
    "producers outside that group cannot draw task identifiers.\n"
    "  --help     this text\n"
    "  --version  the version\n";

int UsageError(const std::string& message) {
    fprintf(stderr, "korvsem: %s\nsee korvsem --help\n", message.c_str());
    return 2;
}

// The same rule producers apply: a nonzero decimal (0 would be the private key).
bool keyFrom(const char* variable, int& key) {
    const char* text = getenv(variable);
    if (!text) {
        fprintf(stderr, "korvsem: %s is not set\n", variable);
        return false;
    }
    if (!QVParseIpcKey(text, key)) {
        fprintf(stderr, "korvsem: %s is not a nonzero decimal key: %s\n", variable, text);
        return false;
    }
    return true;
}

bool failed(const char* what, int key) {
    fprintf(stderr, "korvsem: %s for key %d failed: %s\n", what, key, strerror(errno));
    return false;
}

// Attaches the counter segment, runs `use` on it and detaches.
template <typename Use>
bool withCounter(int id, int key, int flags, Use use) {
    void* mem = shmat(id, nullptr, flags);
    if (mem == reinterpret_cast<void*>(-1)) return failed("attaching the counter", key);
    use(static_cast<int32_t*>(mem));
    shmdt(mem);
    return true;
}

bool create(int semKey, int shmKey) {
    QVMemSemaphore semaphore(semKey, false);
    if (semaphore.id() < 0) return failed("creating the semaphore", semKey);
    if (!semaphore.init()) return failed("setting the semaphore to 1", semKey);
    if (shmget(shmKey, sizeof(int32_t), IPC_CREAT | kIpcMode) < 0) return failed("creating the 4-byte counter", shmKey);
    printf("semaphore key %d: set to 1 (free)\ncounter key %d: present\n", semKey, shmKey);
    return true;
}

// One line per object of a foreign owner; false when there is one.
bool showForeign(int semKey, int shmKey) {
    const ipcowner::Account daemon = ipcowner::DaemonAccount();
    std::string sem = ipcowner::ForeignOwnerNote("semaphore", semKey, ipcowner::SemaphoreOwners(semKey), daemon);
    std::string shm = ipcowner::ForeignOwnerNote("counter", shmKey, ipcowner::CounterOwners(shmKey), daemon);
    if (!sem.empty()) printf("%s\n", sem.c_str());
    if (!shm.empty()) printf("%s\n", shm.c_str());
    return sem.empty() && shm.empty();
}

bool show(int semKey, int shmKey) {
    bool complete = showForeign(semKey, shmKey);
    int semId = semget(semKey, 0, 0);
    if (semId < 0) {
        printf("semaphore key %d: absent\n", semKey);
        complete = false;
    } else {
        int value = semctl(semId, 0, GETVAL);
        int waiting = semctl(semId, 0, GETNCNT);
        int lastPid = semctl(semId, 0, GETPID);
        printf("semaphore key %d: id %d, value %d (%s), %d waiting, last operation by pid %d\n", semKey, semId, value,
               value > 0 ? "free" : "taken", waiting, lastPid);
    }
    int shmId = shmget(shmKey, 0, 0);
    if (shmId < 0) {
        printf("counter key %d: absent\n", shmKey);
        return false;
    }
    struct shmid_ds ds;
    if (shmctl(shmId, IPC_STAT, &ds) != 0) return failed("reading the counter's state", shmKey);
    if (ds.shm_segsz < sizeof(int32_t)) {
        printf("counter key %d: id %d, only %zu bytes: not a task counter\n", shmKey, shmId, size_t(ds.shm_segsz));
        return false;
    }
    return withCounter(shmId, shmKey, SHM_RDONLY, [&](int32_t* counter) {
               printf("counter key %d: id %d, last task identifier %d, %zu bytes, %lu attached\n", shmKey, shmId,
                      int(*counter), size_t(ds.shm_segsz), static_cast<unsigned long>(ds.shm_nattch));
           }) &&
           complete;
}

// Gives the semaphore's (or counter's) owner and group to the daemon's account (root only).
bool handOverSemaphore(int id, int key, const ipcowner::Account& daemon) {
    struct semid_ds ds;
    semun arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) return failed("reading the semaphore's owner", key);
    ds.sem_perm.uid = daemon.uid;
    ds.sem_perm.gid = daemon.gid;
    ds.sem_perm.mode = kIpcMode;
    if (semctl(id, 0, IPC_SET, arg) != 0) return failed("handing the semaphore to the daemon's account", key);
    return true;
}

bool handOverCounter(int id, int key, const ipcowner::Account& daemon) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return failed("reading the counter's owner", key);
    ds.shm_perm.uid = daemon.uid;
    ds.shm_perm.gid = daemon.gid;
    ds.shm_perm.mode = kIpcMode;
    if (shmctl(id, IPC_SET, &ds) != 0) return failed("handing the counter to the daemon's account", key);
    return true;
}

// Removes the objects of a foreign owner and makes them anew, free and at 0, for the daemon's
// account: a reset alone would leave them to their owner, who could take the semaphore again.
bool replaceForeign(int semKey, int shmKey, bool foreignSem, bool foreignShm) {
    if (geteuid() != 0) {
        fprintf(stderr, "korvsem: only root can remove objects of another user: run korvsem reset as root\n");
        return false;
    }
    const ipcowner::Account daemon = ipcowner::DaemonAccount();
    int semId = semget(semKey, 0, 0);
    int shmId = shmget(shmKey, 0, 0);
    if (foreignSem && semId >= 0 && semctl(semId, 0, IPC_RMID) != 0) return failed("removing the semaphore", semKey);
    if (foreignShm && shmId >= 0 && shmctl(shmId, IPC_RMID, nullptr) != 0)
        return failed("removing the counter", shmKey);
    if (foreignSem) printf("semaphore key %d: removed (foreign owner)\n", semKey);
    if (foreignShm) printf("counter key %d: removed (foreign owner)\n", shmKey);
    // Exclusively: an object the same user made again in between is not taken for ours.
    semId = semget(semKey, 1, IPC_CREAT | (foreignSem ? IPC_EXCL : 0) | kIpcMode);
    if (semId < 0) return failed("creating the semaphore", semKey);
    shmId = shmget(shmKey, sizeof(int32_t), IPC_CREAT | (foreignShm ? IPC_EXCL : 0) | kIpcMode);
    if (shmId < 0) return failed("creating the 4-byte counter", shmKey);
    if (foreignSem && !handOverSemaphore(semId, semKey, daemon)) return false;
    if (foreignShm && !handOverCounter(shmId, shmKey, daemon)) return false;
    return true;
}

bool reset(int semKey, int shmKey) {
    const ipcowner::Account daemon = ipcowner::DaemonAccount();
    uid_t foreign = 0;
    bool foreignSem = ipcowner::ForeignUser(ipcowner::SemaphoreOwners(semKey), daemon, foreign);
    bool foreignShm = ipcowner::ForeignUser(ipcowner::CounterOwners(shmKey), daemon, foreign);
    if ((foreignSem || foreignShm) && !replaceForeign(semKey, shmKey, foreignSem, foreignShm)) return false;
    int semId = semget(semKey, 0, 0);
    int shmId = shmget(shmKey, 0, 0);
    if (semId < 0) return failed("finding the semaphore", semKey);
    if (shmId < 0) return failed("finding the counter", shmKey);
    semun arg;
    arg.val = 1;
    if (semctl(semId, 0, SETVAL, arg) != 0) return failed("setting the semaphore to 1", semKey);
    if (!withCounter(shmId, shmKey, 0, [](int32_t* counter) { *counter = 0; })) return false;
    printf("semaphore key %d: set to 1 (free)\ncounter key %d: set to 0\n", semKey, shmKey);
    return true;
}

bool removeBoth(int semKey, int shmKey) {
    bool ok = true;
    int semId = semget(semKey, 0, 0);
    if (semId < 0)
        printf("semaphore key %d: absent\n", semKey);
    else if (semctl(semId, 0, IPC_RMID) != 0)
        ok = failed("removing the semaphore", semKey);
    else
        printf("semaphore key %d: removed\n", semKey);
    int shmId = shmget(shmKey, 0, 0);
    if (shmId < 0)
        printf("counter key %d: absent\n", shmKey);
    else if (shmctl(shmId, IPC_RMID, nullptr) != 0)
        ok = failed("removing the counter", shmKey);
    else
        printf("counter key %d: removed\n", shmKey);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    installhome::LoadInstalledEnvironment();
    if (argc < 2) return UsageError("which command? create, show, reset or remove");
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        puts("korvsem (korven) " KORVEN_VERSION);
        return 0;
    }
    if (command != "create" && command != "show" && command != "reset" && command != "remove")
        return UsageError("unknown command " + command + "; give create, show, reset or remove");
    if (argc > 2) return UsageError(command + " takes no arguments");
    int semKey = 0, shmKey = 0;
    if (!keyFrom("SEMAPHORE_KORVEND_TASKID", semKey) || !keyFrom("SHARED_KORVEND_TASKID", shmKey)) return 1;
    bool ok = command == "create" ? create(semKey, shmKey)
              : command == "show" ? show(semKey, shmKey)
              : command == "reset" ? reset(semKey, shmKey)
                                   : removeBoth(semKey, shmKey);
    return ok ? 0 : 1;
}
