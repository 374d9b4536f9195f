// task.cpp - the task kinds and the detail of the running attempt.
//
// Every runner reads its file in its queue's .scheduled and expresses every outcome as a result;
// none throws. A task without a queue fails for good. The shell runner starts the wrapper script with an argument
// vector, never through a shell line: the task-file name is outside input.
#include "task.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <popt.h>

#include "closers.h"
#include "control.h"
#include "culprit.h"
#include "fileparser.h"
#include "javacall.h"
#include "journal.h"
#include "korvend.h"
#include "operlog.h"
#include "procgroup.h"
#include "queuefiles.h"
#include "runas.h"
#include "taskoutput.h"
#include "scheduler.h"
#include "taskcgroup.h"
#include "taskprocess.h"
#include "somanager.h"

CTask::CTask(FileParser* parser)
    : m_pParser(parser), m_pThread(nullptr), m_pScheduler(nullptr), m_nSlot(-1), m_pJavaCall(nullptr) {}

void CTask::SetRunInputs(const char* path, JavaCall* javaCall, int fd) {
    m_strPath.reset(path ? strcpy(new char[strlen(path) + 1], path) : nullptr);
    m_pJavaCall = javaCall;
    if (m_nFileFd >= 0) close(m_nFileFd);
    m_nFileFd = fd;
}

CTask::~CTask() {
    if (m_nFileFd >= 0) close(m_nFileFd);
    delete m_pParser;
    m_pParser = nullptr;
}

namespace {

// The task file's path in .scheduled: the one handed over for the attempt, or else the queue's
// name for it (null when the name cannot be composed).
class ScheduledPath {
public:
    explicit ScheduledPath(CTask& task)
        : m_owned(task.m_strPath ? nullptr : task.m_pScheduler->GetFullFileName(task.m_pParser, DIR_SCHEDULED)),
          m_path(task.m_strPath ? task.m_strPath.get() : m_owned.get()) {}
    char* get() const { return m_path; }

private:
    std::unique_ptr<char[]> m_owned;
    char* m_path;
};

}  // namespace

CTask* CreateTask(FileParser* parser) {
    switch (parser->m_eType) {
        case TASK_SO: return new SoTask(parser);
        case TASK_CLASS: return new JavaTask(parser);
        default: return new ShellTask(parser);
    }
}

// ---------------------------------------------------------------------------------------------
// Shell tasks

int32_t ShellStatusToResult(int status) {
    int s = status >= 256 ? status >> 8 : status;
    if (s >= 125) return -1;
    if (s >= 111) return (s - 110) * 86400;
    if (s >= 91) return (s - 90) * 3600;
    if (s >= 1) return s * 60;
    return s;
}

// Runs the wrapper in its own process group, and in a cgroup of its own where the daemon may make
// them (taskcgroup.h), recorded in the queue's attempt record while it may run (a later start ends
// what a death of the daemon left behind). The task ends with the wrapper: only that pid is waited
// for, never the group. What the wrapper leaves running is left alone, as system() leaves a
// command's background children, unless the site ends task children; a cancelled or timed-out
// task's processes are ended whole, its cgroup's with its group's.
int ShellTask::RunWrapper(char* const argv[], const RunAsUser* as, int dirFd) {
    AttemptRecord* record = m_pScheduler ? &m_pScheduler->Attempts() : nullptr;
    const std::string cgroup = korven::MakeTaskCgroup();
    const char* into = cgroup.empty() ? nullptr : cgroup.c_str();
    const pid_t pid = record ? record->StartRecordedGroup(
                                   [&](int fd) { return korven::StartTaskProcess(argv, as, fd, dirFd, into); }, cgroup)
                             : korven::StartTaskProcess(argv, as, -1, dirFd, into);
    if (pid < 0) {
        korven::ReleaseTaskCgroup(cgroup);
        return -1;
    }
    // A cancel or a time limit signals the group while the wrapper runs: until the wrapper is
    // reaped its number cannot pass to another group. The cgroup passes to a next task only
    // empty, and never once a stop has claimed it.
    m_cgroup.Set(cgroup);
    m_group.Set(pid);
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
    m_group.Set(0);
    int status = korven::WaitTaskProcess(pid);
    const bool claimedByStop = m_cgroup.Clear();
    if (g_bEndTaskChildren || m_nStop != kStopNone || claimedByStop)
        korven::EndTaskProcesses(pid, cgroup, g_nKillGraceSec);
    else
        korven::ReturnTaskCgroup(cgroup);
    if (record) record->RecordGroupEnded(pid);
    return status;
}

// How long a shell task waits when the user database cannot say whose rights it runs with.
constexpr int32_t kUserLookupRetrySec = 300;
// How long one waits whose file is there but cannot be opened now.
constexpr int32_t kUnopenedRetrySec = 60;

// A task file that is not a regular file it could open in .scheduled (`fd`, -1: none): never run.
// One that is missing, cannot be read or is no regular file fails for good unrun, as the wrapper
// fails a file it cannot read; any other failure is tried again later.
int32_t ShellTask::NotOpened(const char* path, int fd) {
    const int error = fd >= 0 ? 0 : errno;
    if (fd >= 0 || error == ENOENT || error == EACCES || error == ELOOP || error == ENOTDIR) {
        errorLog("Task file %s %s; it is failed for good unrun", path,
                 fd >= 0 ? "is no regular file" : "cannot be opened in .scheduled");
        NoteAttempt("error=unreadable");
        return -1;
    }
    errorLog("Task file %s cannot be opened in .scheduled: %s; it is tried again in %d seconds", path,
             strerror(error), kUnopenedRetrySec);
    NoteAttempt("error=unopened");
    return kUnopenedRetrySec;
}

int32_t ShellTask::Run() {
    if (!m_pScheduler) return -1;
    const ScheduledPath path(*this);
    if (!path.get()) return -1;
    const char* home = getenv("KORVEND_HOME");
    if (!home) {
        NoteAttempt("error=no-KORVEND_HOME");
        return 1800;
    }

    // Whose rights it runs with is told by the file opened in the .scheduled held open; a file
    // that cannot be opened there does not run at all.
    struct stat file;
    const int scheduledFd = m_pScheduler->ScheduledFd();
    FdCloser held{std::exchange(m_nFileFd, -1)};
    if (held.fd < 0 && scheduledFd >= 0)
        held.fd = openat(scheduledFd, BaseName(path.get()), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (held.fd < 0 || fstat(held.fd, &file) != 0 || !S_ISREG(file.st_mode)) return NotOpened(path.get(), held.fd);

    std::string script = std::string(home) + "/runshellcmd.sh";
    std::string retry = std::to_string(m_pParser ? m_pParser->m_nRetry : 0);
    // Where its group or other users may swap .scheduled, its path may lead to a file of theirs
    // by the time the wrapper reads it: the wrapper then reaches the file through the held
    // directory itself. Elsewhere it is given the path, as long as that leads to the file.
    struct stat named;
    const bool throughHeld = m_pScheduler->SubdirectoriesMaySwap() || lstat(path.get(), &named) != 0 ||
                             named.st_dev != file.st_dev || named.st_ino != file.st_ino;
    std::string given = throughHeld ? "/dev/fd/" + std::to_string(korven::kTaskDirFd) + "/" + BaseName(path.get())
                                    : std::string(path.get());
    char* argv[] = {&script[0], const_cast<char*>("-s"), const_cast<char*>("-r"), &retry[0],
                    const_cast<char*>("-R"), const_cast<char*>("-f"), &given[0], nullptr};
    RunAsUser who;
    std::string why;
    switch (DecideRunAs(file, m_pScheduler->GetPath(), geteuid(), who, why)) {
        case RunAsDecision::Refused:
            errorLog("Task file %s %s; it is failed for good unrun", path.get(), why.c_str());
            NoteAttempt("error=no-user");
            return -1;
        case RunAsDecision::TryLater:
            // Whose task it is cannot be told now: not run, and never failed for that.
            errorLog("Task file %s %s; it is tried again in %d seconds", path.get(), why.c_str(),
                     kUserLookupRetrySec);
            NoteAttempt("error=user-lookup");
            return kUserLookupRetrySec;
        case RunAsDecision::Daemon:
        case RunAsDecision::Owner: break;
    }
    if (who.asOwner) PrepareOwnerOutput(who, BaseName(path.get()));
    else PrepareSharedOutput(file.st_uid, BaseName(path.get()));
    int status = RunWrapper(argv, who.asOwner ? &who : nullptr, throughHeld ? scheduledFd : -1);
    // The journal names the user a task ran as when it is not the daemon's.
    const std::string user = who.asOwner ? " user=" + JournalEscape(who.name) : "";
    if (status == -1) NoteAttempt("error=spawn%s", user.c_str());
    else if (WIFSIGNALED(status)) NoteAttempt("signal=%d%s", WTERMSIG(status), user.c_str());
    else NoteAttempt("exit=%d%s", WEXITSTATUS(status), user.c_str());
    return ShellStatusToResult(status);
}

// ---------------------------------------------------------------------------------------------
// Plug-in tasks

namespace {

enum class FileRead { Ok, Unreadable, TooLarge, Failed };

// Reads a plug-in or Java task file whole. Plug-in and Java task files are one command line, and
// the daemon never reads a larger file than the limit into memory: one above it is refused
// unread, and reading stops should it grow past the limit after the check. Task files are small:
// the first read usually takes the whole file, and only a file that fills it is measured before
// more of it is read. `held` is the file already open (-1: opened here from `path`); it is closed.
FileRead ReadTaskFile(const char* path, int held, std::string& text) {
    FdCloser file{held >= 0 ? held : open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return FileRead::Unreadable;
    char first[4096];
    ssize_t got;
    do {
        got = read(file.fd, first, sizeof first);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return FileRead::Failed;
    const bool whole = static_cast<size_t>(got) < sizeof first;   // a short read ends a regular file
    long long size = got;
    if (!whole) {
        struct stat info;
        if (fstat(file.fd, &info) != 0) return FileRead::Failed;
        size = std::max<long long>(info.st_size, got);
    }
    if (size > g_nMaxTaskFileSize) {
        errorLog("Task file %s holds %lld bytes, more than the %lld allowed; it is failed for good unread", path,
                 size, g_nMaxTaskFileSize);
        return FileRead::TooLarge;
    }
    text.assign(first, static_cast<size_t>(got));
    if (whole) return FileRead::Ok;
    // One byte more than the rest, so that a short read tells the end of the file.
    size_t want = static_cast<size_t>(size - got) + 1;
    size_t have = text.size();
    for (;;) {
        text.resize(have + want);
        got = read(file.fd, &text[have], want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FileRead::Failed;
        have += static_cast<size_t>(got);
        if (static_cast<long long>(have) > g_nMaxTaskFileSize) {
            errorLog("Task file %s grew past the %lld bytes allowed; it is failed for good", path, g_nMaxTaskFileSize);
            return FileRead::TooLarge;
        }
        if (static_cast<size_t>(got) < want) break;
        want = sizeof first;
    }
    text.resize(have);
    return FileRead::Ok;
}

}  // namespace

int32_t SoTask::Run() {
    if (!m_pScheduler) return -1;
    const ScheduledPath path(*this);
    if (!path.get()) return -1;
    // The whole file is one command line; the words become the plug-in's argument vector.
    std::string text;
    switch (ReadTaskFile(path.get(), std::exchange(m_nFileFd, -1), text)) {
        case FileRead::Ok: break;
        case FileRead::Unreadable: NoteAttempt("error=unreadable"); return -1;
        case FileRead::TooLarge: NoteAttempt("error=too-large"); return -1;
        case FileRead::Failed: return -1;
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();

    int argc = 0;
    const char** argv = nullptr;
    if (poptParseArgvString(text.c_str(), &argc, &argv) != 0) {
        NoteAttempt("error=command");
        return -1;
    }
    // popt allocates the vector and its words as one block.
    std::unique_ptr<const char*, void (*)(void*)> vector(argv, free);
    const int retry = m_pParser ? m_pParser->m_nRetry : 0;
    korven::SetTaskPlugin(argv[0]);
    int result = g_SoManager.Run(argv[0], argc, const_cast<char**>(argv), retry);
    NoteAttempt("plugin=%d", result);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Java tasks

namespace {

// A Java task server that does not answer is told to the operators once per outage, not once
// per attempt: every Java task retries, and a busy queue would flood the log.
std::atomic<bool> g_javaServerSilent{false};

void JavaServerAnswers(bool answers) {
    if (!answers && !g_javaServerSilent.exchange(true))
        errorLog("Java task server %s:%d does not answer; Java tasks are tried again until it does",
                 g_strJavaServer, g_nJavaPort);
    if (answers && g_javaServerSilent.exchange(false))
        errorLog("Java task server %s:%d answers again", g_strJavaServer, g_nJavaPort);
}

}  // namespace

int32_t JavaTask::Run() {
    void* self = this;
    if (g_isProfile) printf("Javatask[%p]::Run() BEGIN\n", self);
    if (!m_pScheduler) {
        if (g_isProfile) printf("Javatask[%p]::Run() : m_pScheduler is NULL -> return -1\n", self);
        return -1;
    }
    const int retry = m_pParser ? m_pParser->m_nRetry : 0;
    char retryText[16];
    snprintf(retryText, sizeof retryText, "%d", retry);
    const ScheduledPath scheduled(*this);
    const char* path = scheduled.get();
    if (!path) {
        if (g_isProfile) printf("Javatask[%p]::Run() File is NULL -> return -1\n", self);
        return -1;
    }
    if (g_isProfile) printf("Javatask[%p]::Run() File: %s; Retry: %s \n", self, path, retryText);

    // The slot's own connection: no other task uses it while this one holds the slot.
    JavaCall* call = m_pJavaCall ? m_pJavaCall : m_pScheduler->GetJavaCall(m_nSlot);
    if (!call) {
        if (g_isProfile) printf("Javatask[%p]::Run() JavaCall[%d] is NULL -> return -1\n", self, m_nSlot);
        return -1;
    }

    errno = 0;
    std::string text;
    const FileRead read = ReadTaskFile(path, std::exchange(m_nFileFd, -1), text);
    if (read != FileRead::Ok) {
        int error = errno;
        if (g_isProfile && read == FileRead::Unreadable)
            printf("Javatask[%p]::Run() Error opening %s [%d: %s] -> return -1\n", self, path, error,
                   strerror(error));
        return -1;
    }

    // "<retry> <content>", a line feed unless the content ends with one.
    std::string line = std::string(retryText) + " " + text;
    if (text.empty() || text.back() != '\n') line += '\n';
    char* command = &line[0];
    char* content = command + strlen(retryText) + 1;
    const size_t length = text.empty() || text.back() != '\n' ? text.size() + 1 : text.size();
    if (g_isProfile) printf("Javatask[%p]::Run() Command read from Task file: %s\n", self, content);

    // One line only: a NUL inside it, or anything but line feeds after it, is refused for good.
    size_t end = 0;
    while (content[end] != '\n' && content[end] != '\0') ++end;
    if (content[end] == '\0') {
        errorLog("Java command processing anomaly: [%s]", path);
        NoteAttempt("error=refused");
        return -1;
    }
    size_t after = end + 1;
    while (after < length && content[after] == '\n') content[after++] = '\0';
    if (after < length) {
        errorLog("Java command contains new lines: [%s]", path);
        NoteAttempt("error=refused");
        return -1;
    }

    if (g_isProfile) printf("Javatask[%p]::Run() Command to be sent to java Caldrex: %s\n", self, command);
    char reply[256];
    if (call->SendCommand(command, reply, sizeof reply) != 0) {
        // The server was unreachable or did not answer: try again soon, later less often.
        int32_t delay = retry > 4 ? 300 : 30;
        NoteAttempt("noreply");
        JavaServerAnswers(false);
        if (g_isProfile)
            printf("Javatask[%p]::Run() sending command [%s] to java returned error -> return %d\n", self,
                   command, delay);
        return delay;
    }
    if (g_isProfile)
        printf("Javatask[%p]::Run() sending command [%s] to java returned 0 [%s]\n", self, command, reply);
    JavaServerAnswers(true);
    {
        std::string answer(reply, strnlen(reply, sizeof reply));
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
        NoteAttempt("reply=%.80s", JournalEscape(answer).c_str());
    }
    if (strncmp(reply, "OK ", 3) == 0 && strlen(reply + 3) > 1) {
        // The server's number is the task result; one out of range is held at the nearest limit.
        long long value = strtoll(reply + 3, nullptr, 10);
        int32_t result = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
        if (g_isProfile) printf("Javatask[%p]::Run() returns %d\n", self, result);
        return result;
    }
    if (g_isProfile) printf("Javatask[%p]::Run() response does not start with OK -> return -1\n", self);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The detail of the running attempt

AttemptDetail& CurrentAttempt() {
    thread_local AttemptDetail detail;
    return detail;
}

void NoteAttempt(const char* format, ...) {
    AttemptDetail& detail = CurrentAttempt();
    va_list args;
    va_start(args, format);
    vsnprintf(detail.text, sizeof detail.text, format, args);
    va_end(args);
}
