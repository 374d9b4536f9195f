// mythread.cpp - detached worker threads and the worker routine.
//
// A worker runs its task, reports the result to the queue, and runs whatever task the queue
// hands back, so a busy queue does not create a thread per task. In debug mode it writes one
// PROFILE line per task with clock ticks from times().
#include "mythread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clock.h"
#include "culprit.h"
#include "korvend.h"
#include "scheduler.h"
#include "task.h"

namespace {

// Threads made by BeginMyThread that have not yet counted themselves out.
std::atomic<int> g_nLiveThreads{0};

// Threads that have counted themselves out and may still be on their way out of the kernel's
// list of this process's threads (the C library's own thread exit follows the routine's end).
// Never destroyed: a thread may still note itself while the process's statics are torn down.
struct LeavingThreads {
    std::mutex mutex;
    std::vector<pid_t> tids;
};
LeavingThreads& Leaving() {
    static LeavingThreads* leaving = new LeavingThreads;
    return *leaving;
}

bool ThreadStillListed(pid_t tid) {
    struct stat entry;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &entry) == 0;
}

}  // namespace

void NoteThreadLeaving() {
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    LeavingThreads& leaving = Leaving();
    std::lock_guard<std::mutex> lock(leaving.mutex);
    std::vector<pid_t>& tids = leaving.tids;
    tids.erase(std::remove_if(tids.begin(), tids.end(), [](pid_t tid) { return !ThreadStillListed(tid); }), tids.end());
    tids.push_back(self);
}

MyThread* BeginMyThread(MyThreadRoutine routine, void* arg) {
    MyThread* record = new (std::nothrow) MyThread;
    if (!record) return nullptr;
    record->m_pfnRoutine = routine;
    record->m_pArg = arg;
    pthread_attr_init(&record->m_attr);
    pthread_attr_setdetachstate(&record->m_attr, PTHREAD_CREATE_DETACHED);
    ++g_nLiveThreads;
    if (pthread_create(&record->m_thread, &record->m_attr, Thread, record) != 0) {
        --g_nLiveThreads;
        pthread_attr_destroy(&record->m_attr);
        delete record;
        return nullptr;
    }
    return record;
}

void* Thread(void* arg) {
    MyThread* record = static_cast<MyThread*>(arg);
    void* result = nullptr;
    try {
        result = record->m_pfnRoutine(record->m_pArg);
    } catch (...) {
        result = nullptr;
    }
    Cleanup(record);
    korven::ReleaseThreadAltStack();
    NoteThreadLeaving();
    --g_nLiveThreads;
    return result;
}

bool WaitForMyThreadsToEnd(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto waitUntil = [&](auto done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    if (!waitUntil([] { return g_nLiveThreads == 0; })) return false;
    // Gone from the routine is not yet gone from the process: an emulator in particular may
    // still be tearing the thread down, and must not meet the process's end meanwhile.
    LeavingThreads& leaving = Leaving();
    std::lock_guard<std::mutex> lock(leaving.mutex);
    for (pid_t tid : leaving.tids)
        if (!waitUntil([tid] { return !ThreadStillListed(tid); })) return false;
    leaving.tids.clear();
    return true;
}

void Cleanup(void* arg) {
    MyThread* record = static_cast<MyThread*>(arg);
    if (!record) return;
    pthread_attr_destroy(&record->m_attr);
    delete record;
}

namespace {

// The PROFILE label: the first word of the task file's first 64 bytes, after its last "/".
std::string ProfileLabel(CTask* task) {
    if (!task->m_strPath) return "";
    // "e": close-on-exec, as every descriptor of the daemon is, so that no task inherits it.
    FILE* file = fopen(task->m_strPath.get(), "rte");
    if (!file) return "";
    char buffer[65];
    size_t n = fread(buffer, 1, 64, file);
    fclose(file);
    buffer[n] = '\0';
    if (char* blank = strchr(buffer, ' ')) *blank = '\0';
    if (char* lineFeed = strrchr(buffer, '\n')) *lineFeed = '\0';
    const char* slash = strrchr(buffer, '/');
    return slash ? slash + 1 : buffer;
}

// A task's result; an exception escaping a runner is a permanent failure of that attempt,
// so the slot is freed and the file filed like any other failed task.
int RunTask(CTask* task) {
    try {
        return task->Run();
    } catch (...) {
        return -1;
    }
}

}  // namespace

void* RunningThread(void* arg) {
    CTask* task = static_cast<CTask*>(arg);
    struct tms unused;
    clock_t previous = g_isProfile ? times(&unused) : 0;
    while (task) {
        task->m_pScheduler->PrepareRun(task);
        std::string label;
        struct tms startTimes;
        clock_t start = 0;
        if (g_isProfile) {
            label = ProfileLabel(task);
            start = times(&startTimes);
        }

        AttemptDetail& attempt = CurrentAttempt();
        attempt.startMs = korven::NowMs();
        attempt.text[0] = '\0';
        int result = -1;
        if (!task->m_bUntrusted) {
            task->m_pScheduler->JournalStart(task);
            // Durably before the run: a task that takes the daemon down is known at the next start.
            task->m_pScheduler->RecordAttempt(task);
            result = RunTask(task);
            korven::DisarmTaskThread();
        }
        task->SetRunInputs(nullptr, nullptr);

        if (g_isProfile) {
            struct tms endTimes;
            clock_t end = times(&endTimes);
            printf("PROFILE: %ld %ld %ld %ld %ld %ld %s %d\n", static_cast<long>(end - start),
                   static_cast<long>(end - previous),
                   static_cast<long>(endTimes.tms_utime - startTimes.tms_utime),
                   static_cast<long>(endTimes.tms_stime - startTimes.tms_stime),
                   static_cast<long>(endTimes.tms_cutime - startTimes.tms_cutime),
                   static_cast<long>(endTimes.tms_cstime - startTimes.tms_cstime), label.c_str(), result);
            fflush(stdout);
            previous = end;
        }

        // The starting thread stores the record after creating this thread; it may not have yet.
        MyThread* record;
        while (!(record = task->m_pThread.exchange(nullptr)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        task = task->m_pScheduler->TaskFinished(task, record, result);
    }
    return nullptr;
}
