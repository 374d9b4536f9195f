// task.cpp - the task kinds and the operator log.
//
// Every runner reads its file in the queue's .scheduled directory and expresses every outcome
// as a result; none throws. The shell runner starts the wrapper script with an argument
// vector, never through a shell line: the task-file name is outside input.
#include "task.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "fileparser.h"
#include "korvend.h"
#include "scheduler.h"

extern char** environ;

CTask::CTask(FileParser* parser)
    : m_pParser(parser), m_pThread(nullptr), m_pScheduler(nullptr), m_nSlot(-1) {}

CTask::~CTask() {
    delete m_pParser;
    m_pParser = nullptr;
}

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

namespace {

// Attributes that give the child default signal dispositions and an empty signal mask.
class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&m_attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&m_attr, &none);
        posix_spawnattr_setsigdefault(&m_attr, &all);
        posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attr); }
    const posix_spawnattr_t* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

// Runs argv[0] with argv and waits for it. Returns the wait status as system() would have
// reported it: a script that is missing gives exit code 127, one that cannot be executed 126,
// and a script without an interpreter line is run by /bin/sh, as the shell does.
int RunAndWait(char* const argv[]) {
    SpawnAttributes attributes;
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], nullptr, attributes.get(), argv, environ);
    if (rc == ENOEXEC) {
        std::vector<char*> withShell{const_cast<char*>("/bin/sh")};
        for (char* const* arg = argv; *arg; ++arg) withShell.push_back(*arg);
        withShell.push_back(nullptr);
        rc = posix_spawn(&pid, "/bin/sh", nullptr, attributes.get(), withShell.data(), environ);
    }
    if (rc == ENOENT || rc == ENOTDIR) return 127 << 8;
    if (rc != 0) return rc == EACCES || rc == EPERM || rc == EISDIR ? 126 << 8 : -1;

    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

int32_t ShellTask::Run() {
    if (!m_pScheduler) return -1;
    std::unique_ptr<char[]> path(m_pScheduler->GetFullFileName(m_pParser, DIR_SCHEDULED));
    if (!path) return -1;
    const char* home = getenv("KORVEND_HOME");
    if (!home) return 1800;

    std::string script = std::string(home) + "/runshellcmd.sh";
    std::string retry = std::to_string(m_pParser ? m_pParser->m_nRetry : 0);
    char* argv[] = {&script[0], const_cast<char*>("-s"), const_cast<char*>("-r"), &retry[0],
                    const_cast<char*>("-R"), const_cast<char*>("-f"), path.get(), nullptr};
    return ShellStatusToResult(RunAndWait(argv));
}

// ---------------------------------------------------------------------------------------------
// Plug-in tasks

int32_t SoTask::Run() {
    // Plug-in tasks arrive with the plug-in registry.
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Java tasks

int32_t JavaTask::Run() {
    // Java tasks arrive with the Java client.
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Operator log

namespace {

int OperatorFacility() {
    static const struct { const char* name; int facility; } kFacilities[] = {
        {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
        {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
    };
    const char* value = getenv("LOG_OPER_FACILITY");
    if (value)
        for (const auto& f : kFacilities)
            if (strcmp(value, f.name) == 0) return f.facility;
    return LOG_LOCAL0;
}

std::mutex g_errorLogMutex;   // openlog/syslog/closelog of two calls must not interleave

}  // namespace

void errorLog(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_errorLogMutex);
    openlog("korvend", LOG_PID, OperatorFacility());
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
    closelog();
}
