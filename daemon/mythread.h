// mythread.h - the record of one detached worker thread.
//
// BeginMyThread creates the record and the thread; the thread frees its own record when its
// routine returns. Nothing joins a worker thread: the daemon's end waits until every thread
// made here has counted itself out (WaitForMyThreadsToEnd), so that none still runs while the
// process tears down.
#pragma once

#include <pthread.h>

typedef void* (*MyThreadRoutine)(void*);

struct MyThread {
    pthread_t m_thread;
    pthread_attr_t m_attr;
    MyThreadRoutine m_pfnRoutine;
    void* m_pArg;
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
