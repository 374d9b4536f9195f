// stub_scheduler.cpp - a queue that only remembers its construction, for fuzzing the
// configuration reader: the real queue creates directories anywhere a QUEUE_ line names.
#include <cstring>
#include <unistd.h>

#include "scheduler.h"

CScheduler::CScheduler(const char* path, int slots, int maxLowPriority, int priorityThreshold)
    : m_pRunningTasks(nullptr),
      m_pJavaCalls(nullptr),
      m_strPath(nullptr),
      m_nPathLen(0),
      m_strJavaServer(nullptr),
      m_nJavaPort(-1),
      m_nSlots(slots),
      m_nMaxLowPriority(maxLowPriority),
      m_nPriorityThreshold(priorityThreshold),
      m_nRunning(0) {
    m_nPathLen = static_cast<int>(strlen(path));
    m_strPath = new char[m_nPathLen + 1];
    memcpy(m_strPath, path, m_nPathLen + 1);
}

CScheduler::~CScheduler() {
    delete[] m_strPath;
    if (m_nLockFd >= 0) close(m_nLockFd);
}
void CScheduler::HoldDirectoryLock(int fd) {
    if (m_nLockFd >= 0) close(m_nLockFd);
    m_nLockFd = fd;
}
void CScheduler::CheckAndAddNewTasks() {}
void CScheduler::SetJavaServer(char*, int) {}
void CScheduler::waitForThreads() {}
bool CScheduler::waitForThreads(unsigned int&) { return true; }

// The operator log stays quiet: a fuzzer's inputs would flood the system log.
void errorLog(const char*, ...) {}
void operatorWarning(const char*, ...) {}
void SetOperatorLogToStderr(bool) {}
