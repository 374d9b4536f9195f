// mythread.h - the record of one detached worker thread.
//
// BeginMyThread creates the record and the thread; the thread frees its own record when its
// routine returns. Nothing joins a worker thread: the daemon's end waits until every thread
// made here has counted itself out (WaitForMyThreadsToEnd), so that none still runs while the
// process tears down.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

typedef void* (*MyThreadRoutine)(void*);

struct MyThread {
    pthread_t m_thread;
    pthread_attr_t m_attr;
    MyThreadRoutine m_pfnRoutine;
    void* m_pArg;
};

// A worker's record on its way from the thread that starts or hands over a task to the worker
// that runs it, which may finish the task before the record is stored: it then sleeps on a futex
// until the record arrives. Four bytes beside the pointer, since every waiting task carries one.
class ThreadRecordHandOver {
public:
    // Stores `record` and wakes the worker waiting for it.
    ThreadRecordHandOver& operator=(MyThread* record);
    // Waits until a record is stored and takes it; the hand-over is empty again.
    MyThread* Take();

private:
    std::atomic<MyThread*> m_record{nullptr};
    std::atomic<uint32_t> m_stored{0};   // the futex word: 1 once a record is stored
};

// Starts `routine(arg)` in a new detached thread. Returns its record, or null when the
// record cannot be allocated or the thread cannot be created (nothing then runs).
MyThread* BeginMyThread(MyThreadRoutine routine, void* arg);
// Entry of every thread made by BeginMyThread; `arg` is its record.
void* Thread(void* arg);
// Frees a record; null is ignored.
void Cleanup(void* record);
// Notes the calling thread as leaving; its last act. Threads of the daemon other than workers
// that the daemon's end must see gone (they are joined, but may still be on their way out) call it too.
void NoteThreadLeaving();
// Waits until every thread made by BeginMyThread has returned from its routine and let go of
// what it held, and every thread noted leaving is gone, at most `timeoutMs`. Returns whether
// none is left.
bool WaitForMyThreadsToEnd(int timeoutMs);
// The worker routine: runs the task `arg` and every task its queue hands over after it.
void* RunningThread(void* arg);
