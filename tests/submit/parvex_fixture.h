// parvex_fixture.h - a producer's world in a temporary directory, with the real parvex.so loaded.
//
// DATA, VAR, TMP, CONF, KORVEND_HOME and LOCK_VAR point into a fresh tree; the task counter and
// its semaphore get keys of their own (the semaphore provisioned at 1 unless a test says not to).
// The library is loaded with dlopen and unloaded at the end, so every test starts with a fresh
// priority map.
#ifndef PARVEX_FIXTURE_H
#define PARVEX_FIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "qvtest_support.h"

using GenerateFn = char* (*)();
using CreateFn = int (*)(const char*, const char*, const char*, const char*, const char*, const char*,
                         const char*, int);

using testutil::ListDir;

// Local time as 14 digits YYYYMMDDhhmmss; tm_year counts from 1900 and tm_mon from 0, hence the
// +1900 and +1.
inline std::string localStamp(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    return buf;
}

// Creates the one-semaphore set with mode 0666, or reuses it, then sets its value; glibc does not
// declare union semun, so it is declared here. A failed ASSERT returns from this helper only.
inline void provisionSemaphore(int key, int value = 1) {
    int id = semget(key, 1, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    union semun {
        int val;
        struct semid_ds* buf;
        unsigned short* array;
    } arg;
    arg.val = value;
    ASSERT_EQ(semctl(id, 0, SETVAL, arg), 0);
}

// Creates the 4-byte task-counter segment holding `value`.
inline void presetCounter(int key, int32_t value) {
    // IPC_CREAT reuses an existing segment, so this also overwrites a counter that is already
    // there.
    int id = shmget(key, sizeof(int32_t), IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    void* mem = shmat(id, nullptr, 0);
    ASSERT_NE(mem, reinterpret_cast<void*>(-1));
    *static_cast<int32_t*>(mem) = value;
    shmdt(mem);
}

// Attaches read-only; -999 means no segment and -998 a failed attach, two values that tell the
// failures apart in a test's output.
inline int32_t readCounter(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return -999;
    void* mem = shmat(id, nullptr, SHM_RDONLY);
    if (mem == reinterpret_cast<void*>(-1)) return -998;
    int32_t value = *static_cast<int32_t*>(mem);
    shmdt(mem);
    return value;
}

// Permission bits of the semaphore set and the segment of a key; -1 when absent.
inline int semMode(int key) {
    int id = semget(key, 0, 0);
    struct semid_ds ds;
    union semun {
        int val;
        struct semid_ds* buf;
        unsigned short* array;
    } arg;
    arg.buf = &ds;
    return id < 0 || semctl(id, 0, IPC_STAT, arg) != 0 ? -1 : ds.sem_perm.mode & 0777;
}

inline int shmMode(int key) {
    int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    return id < 0 || shmctl(id, IPC_STAT, &ds) != 0 ? -1 : ds.shm_perm.mode & 0777;
}

class ParvexWorld : public ::testing::Test {
protected:
    // Builds the tree and sets the variables first, then loads the library last, so that every
    // path and key is in place before any entry point is looked up.
    void SetUp() override {
        for (const char* d : {"data", "data/korvend", "var", "var/taskqueue", "tmp", "conf", "home", "locks"})
            ASSERT_EQ(mkdir((root / d).c_str(), 0755), 0) << d;
        setenv("DATA", (root / "data").c_str(), 1);
        setenv("VAR", (root / "var").c_str(), 1);
        setenv("TMP", (root / "tmp").c_str(), 1);
        setenv("CONF", (root / "conf").c_str(), 1);
        setenv("KORVEND_HOME", (root / "home").c_str(), 1);
        setenv("LOCK_VAR", (root / "locks").c_str(), 1);
        setenv("SHARED_KORVEND_TASKID", shmKey.text().c_str(), 1);
        setenv("SEMAPHORE_KORVEND_TASKID", semKey.text().c_str(), 1);
        // Two priorities, normal and high; tests submit with "normal".
        qvtest::writeFile(root / "home/priorities.cfg", "normal=100\nhigh=5\n");
        if (provision) provisionSemaphore(semKey.key());
        load();
    }
    void TearDown() override {
        // Unloads before the variables are removed.
        unload();
        for (const char* v : {"DATA", "VAR", "TMP", "CONF", "KORVEND_HOME", "LOCK_VAR", "SHARED_KORVEND_TASKID",
                              "SEMAPHORE_KORVEND_TASKID"})
            unsetenv(v);
    }

    // A failed ASSERT returns from load only, leaving generate or create null.
    void load() {
        handle = dlopen(PARVEX_SO, RTLD_LAZY);
        ASSERT_NE(handle, nullptr) << dlerror();
        generate = reinterpret_cast<GenerateFn>(dlsym(handle, "generateJobID"));
        create = reinterpret_cast<CreateFn>(dlsym(handle, "createFile"));
        ASSERT_NE(generate, nullptr);
        ASSERT_NE(create, nullptr);
    }
    // Resets the handle, so a second unload does nothing.
    void unload() {
        if (handle) dlclose(handle);
        handle = nullptr;
    }

    std::string jobId() {
        // The caller owns the returned string, which unique_ptr<char[]> frees with delete[]; a
        // null result shows as "(null)".
        std::unique_ptr<char[]> id(generate());
        return id ? id.get() : "(null)";
    }
    int submit(const char* priority, const char* command, const char* jobId = "job1", const char* jobInfo = nullptr) {
        // Fills createFile's other arguments with null and the last one with 0.
        return create(priority, command, nullptr, nullptr, jobId, nullptr, jobInfo, 0);
    }

    std::vector<std::string> queued() const { return ListDir(root / "var/taskqueue"); }
    std::vector<std::string> temporary() const { return ListDir(root / "tmp"); }
    std::string counterFile() const { return root / "data/korvend/jobid"; }

    // Declared before spy, which is built from it, so the directory exists first.
    qvtest::TempDir root;
    qvtest::SyslogSpy spy{root};
    qvtest::IpcKey shmKey;
    qvtest::IpcKey semKey;
    // Read in SetUp; a derived fixture clears it before calling ParvexWorld::SetUp to start
    // without a semaphore.
    bool provision = true;
    void* handle = nullptr;
    GenerateFn generate = nullptr;
    CreateFn create = nullptr;
};

#endif
