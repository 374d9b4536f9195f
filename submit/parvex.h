// parvex.h - the task-submission unit: job identifiers, the priority map, task-file creation.
//
// Producers reach it only through the two plain-named entry points at the bottom, bound at run
// time from KORVEND_HOME/lib/parvex.so; everything else stays inside the library. Failures are
// reported by results (null, 1, -1) and system-log lines, never by exceptions.
#ifndef PARVEX_H
#define PARVEX_H

class CreateTaskFile {
public:
    // How long generateJobID waits for the job-counter lock, in seconds.
    static constexpr int kJobIdLockWait = 30;
    // How long createFile waits for the task-counter semaphore, in seconds.
    static constexpr int kTaskIdLockWait = 30;

    CreateTaskFile();
    ~CreateTaskFile();

    // A new[] job identifier ("J<n>" or "<server>-J<n>") that the caller frees with delete[];
    // null on failure.
    char* generateJobID();
    // The same with the lock wait given, so that tests need not sit out the product's 30 seconds.
    char* generateJobID(int lockWaitSeconds);

    // 0: the task file is in VAR/taskqueue; 1: rejected or not written; -1: no task identifier.
    int createFile(const char* priority, const char* command, const char* taskType, const char* deltaPriority,
                   const char* jobId, const char* step, const char* jobInfo, int rNumber);

    // Builds the process-wide priority map on the first call of the library's lifetime; always 1.
    int createPriorityMap();
};

extern "C" {
__attribute__((visibility("default"))) char* generateJobID();
__attribute__((visibility("default"))) int createFile(const char* priority, const char* command,
                                                      const char* taskType, const char* deltaPriority,
                                                      const char* jobId, const char* step, const char* jobInfo,
                                                      int rNumber);
}

#endif
