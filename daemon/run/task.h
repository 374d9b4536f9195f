// task.h - one task object per accepted task file, and the detail of its running attempt.
//
// Run() makes one attempt and returns the task result: 0 done, below 0 failed for good,
// above 0 try again after that many seconds. A runner finds its file in its queue's .scheduled
// and a Java task its slot's connection through its queue; before each attempt the worker's queue
// hands both over ready, with the file opened and checked. The retry number is its name's.
// Runners only read the task file; moving it is the queue's business.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "runscript.h"
#include "taskcgroup.h"

class FileParser;
class CScheduler;
class JavaCall;
struct MyThread;
struct RunAsUser;

class CTask {
public:
    explicit CTask(FileParser* parser);   // takes ownership of the parser
    virtual ~CTask();
    virtual int32_t Run() = 0;

    FileParser* m_pParser;
    // The record of the worker thread that runs the task: stored under the queue's mutex when
    // the task is started or handed over, taken back by that worker (which may reach that point
    // first and then waits for it) and passed on with its next task.
    std::atomic<MyThread*> m_pThread;
    CScheduler* m_pScheduler;   // the queue the task belongs to; its worker reports there
    int32_t m_nSlot;            // the run slot of a started task; a Java task's connection

    // Given by the queue before each attempt and dropped after it (CScheduler::PrepareRun), so
    // that a queue's many waiting tasks carry nothing for it: the file's path in .scheduled (null
    // when its name cannot be composed), for a Java task its slot's connection (no other task
    // uses it while this one holds the slot), and for a plug-in or Java task the file itself,
    // opened and checked by the queue, read through this descriptor (-1: none). A runner given
    // none of them asks its queue for the path and the connection, and opens the path.
    std::unique_ptr<char[]> m_strPath;
    JavaCall* m_pJavaCall;
    int m_nFileFd = -1;
    // Gives the task a copy of `path` (null: none), `javaCall` and the open file `fd` (-1: none;
    // owned by the task from here), closing any file held before.
    void SetRunInputs(const char* path, JavaCall* javaCall, int fd = -1);
    // Attempts begun under the file's present name that never ended, as the queue's attempt
    // record has them, and the file's inode there; both under the record's mutex.
    int m_nAttempts = 0;
    ino_t m_nInode = 0;
    // Operator control over a running attempt (control.h): the shell script's process group and
    // control group (taskcgroup.h; empty where it has none), why the queue stops the attempt
    // (StopReason), when it began (ms, 0 while not running).
    // The fields below the atomics belong to the main thread's control pass, under the queue's mutex.
    korven::ChildGroup m_group;
    korven::RunningCgroup m_cgroup;
    std::atomic<int> m_nStop{0};
    std::atomic<int64_t> m_nStartMs{0};
    bool m_bTermSent = false;         // its group has had SIGTERM
    bool m_bOverLimitTold = false;    // a plug-in or Java task over its limit, told once
    std::string m_strStopBy;          // who cancelled it, for its output file's last line
    // Set before an attempt when the file failed its last look (CScheduler::MayRun): the
    // attempt is not made and the file stays where it is.
    bool m_bUntrusted = false;
};

// Runs the wrapper script runshellcmd.sh under KORVEND_HOME with the task file's path.
class ShellTask : public CTask {
public:
    using CTask::CTask;
    int32_t Run() override;

private:
    // The wait status, or -1; with `as` the wrapper runs as that user (runas.h).
    // With `dirFd` the wrapper finds that directory as korven::kTaskDirFd (taskprocess.h).
    int RunWrapper(char* const argv[], const RunAsUser* as, int dirFd);
    // The result of an attempt whose file did not open (`fd` -1, errno set) or is no regular file.
    int32_t NotOpened(const char* path, int fd);
};

// Hands the file's command line to the plug-in that its first word names.
class SoTask : public CTask {
public:
    using CTask::CTask;
    int32_t Run() override;
};

// Sends the file's one line, prefixed by the retry number, to the Java task server.
class JavaTask : public CTask {
public:
    using CTask::CTask;
    int32_t Run() override;
};

// The task object for a parsed name: SoTask, JavaTask, or ShellTask for every other type.
CTask* CreateTask(FileParser* parser);

// Maps the wait status of the wrapper script to a task result (exit-code table).
int32_t ShellStatusToResult(int status);

// What the running attempt of this thread ended with, beyond its result: the wrapper's exit
// code, the plug-in's answer, the Java server's reply. The runners fill it; the worker that ran
// the attempt hands it to the journal. One per thread, since a worker runs one task at a time.
struct AttemptDetail {
    int64_t startMs = -1;   // wall clock at the start (ms since the epoch), -1 unknown
    char text[96] = "";     // the journal's detail field, such as "exit=3"
};
AttemptDetail& CurrentAttempt();
void NoteAttempt(const char* format, ...) __attribute__((format(printf, 1, 2)));
