// taskprocess.cpp - vfork (or fork, or a birth in the task's cgroup), the death signal, and exec
// of a shell task's wrapper.
//
// Between the fork and exec the child of a threaded process may only make async-signal-safe
// calls: everything it needs (the /bin/sh vector, the environment of a user it runs as) is built
// before. The child shares the daemon's memory (vfork) unless it takes another user's identity:
// copying the daemon's page tables for every task costs more than the task's own start, while the
// C library changes ids for every thread of a process whose memory the caller shares, so that
// child gets a copy of its own (fork). Signals stay blocked until the child has put back the
// default handlers, so that no handler of the daemon ever runs in the child.
//
// A script is started one way: runscript.h holds the /bin/sh vector, the exit codes of a script
// that cannot start and the wait; this unit adds the steps a task needs between fork and exec.
#include "taskprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "attemptrecord.h"
#include "procgroup.h"
#include "runas.h"
#include "runscript.h"
#include "taskcgroup.h"

namespace korven {
namespace {

// The child's steps beyond starting the wrapper: it writes its group's record to the attempt
// record's descriptor and then closes its end of a pipe to tell the parent. The parent of a real
// vfork resumes only at the exec anyway, but a fork does not wait, and neither does the vfork of
// a sanitizer's build, which makes it a fork.
struct ChildSteps {
    int groupRecordFd = -1;
    int recordedPipe = -1;
    int pipeReadEnd = -1;   // the parent's end, closed first
    int birthFd = -1;       // the directory of the cgroup the child is born in
    char* const* envp = nullptr;
    const char* bootId = nullptr;   // the parent's copy (BootId())
    int dirFd = -1;   // becomes kTaskDirFd, open across exec
    const char* cgroup = nullptr;        // the task's control group, a path in the hierarchy
    const char* cgroupProcs = nullptr;   // its cgroup.procs file, when the child must move in itself
};

// Descriptor `fd` becomes /dev/null, opened with `flags`.
void NullOn(int fd, int flags) {
    int null = open("/dev/null", flags);
    if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
    }
}

// Descriptors `first` to `last` are closed.
void CloseRange(unsigned first, unsigned last) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, 0u) == 0) return;
#endif
    struct rlimit limit;
    const bool known = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    const rlim_t top = known ? limit.rlim_cur : 65536;
    for (rlim_t fd = first; fd < top && fd <= last; ++fd) close(static_cast<int>(fd));
}

// Every descriptor from 3 up is closed but kTaskDirFd when `keepDir`: none of the daemon's
// reaches another user's task.
void CloseFrom3(bool keepDir) {
    if (!keepDir) return CloseRange(3, ~0u);
    CloseRange(3, kTaskDirFd - 1);
    CloseRange(kTaskDirFd + 1, ~0u);
}

// The directory `dirFd` becomes kTaskDirFd, open across exec; false when it cannot.
bool PlaceTaskDir(int dirFd) {
    if (dirFd != kTaskDirFd) return dup2(dirFd, kTaskDirFd) == kTaskDirFd;   // the copy is open across exec
    return fcntl(kTaskDirFd, F_SETFD, 0) == 0;
}

// What a task of another user gets instead of the daemon's process context, as cron and at give
// it: no terminal and a session of its own, nothing of the daemon's output or descriptors, its
// home (or /) as working directory, and a umask that keeps its new files its own.
void LeaveDaemonContext(const RunAsUser& as, bool keepDir) {
    NullOn(STDOUT_FILENO, O_WRONLY);
    NullOn(STDERR_FILENO, O_WRONLY);
    CloseFrom3(keepDir);
    if (chdir(as.home.c_str()) != 0 && chdir("/") != 0) _exit(126);
    umask(077);
}

[[noreturn]] void ExecInChild(pid_t daemon, char* const argv[], char* const withShell[], const RunAsUser* as,
                              const ChildSteps& steps, bool born) {
    // Into its cgroup first, while it has the daemon's rights to move itself; should that fail,
    // the task runs in its process group alone, and its record names no cgroup.
    if (steps.pipeReadEnd >= 0) close(steps.pipeReadEnd);
    const bool joined = born || (steps.cgroupProcs && JoinCgroup(steps.cgroupProcs));
    // The user's identity before the death signal: a change of ids clears that signal.
    if (as && !TakeUserIdentity(*as)) _exit(126);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The daemon may have died before the setting took hold: then nobody would ever kill us.
    if (getppid() != daemon) _exit(126);
    // Another user's task leaves the daemon's session (and so its terminal); its group is the
    // session's.
    if (!as) setpgid(0, 0);
    else if (setsid() < 0) _exit(126);
    // From here a death of the daemon leaves the group to the next start, which ends it.
    if (steps.groupRecordFd >= 0)
        AttemptRecord::WriteGroupFromChild(steps.groupRecordFd, joined ? steps.cgroup : nullptr, steps.bootId);
    if (steps.recordedPipe >= 0) close(steps.recordedPipe);
    NullOn(STDIN_FILENO, O_RDONLY);
    // Without its directory the wrapper would not find the file it is given: nothing runs.
    if (steps.dirFd >= 0 && !PlaceTaskDir(steps.dirFd)) _exit(126);
    if (as) LeaveDaemonContext(*as, steps.dirFd >= 0);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, steps.envp);
    if (errno == ENOEXEC) execve("/bin/sh", withShell, steps.envp);
    _exit(ScriptStartExitCode(errno) == 127 ? 127 : 126);
}

// Waits until the child closed the pipe's write end (or exec or death closed it for it).
void AwaitRecorded(int readEnd) {
    char byte;
    while (read(readEnd, &byte, 1) < 0 && errno == EINTR) {}
    close(readEnd);
}

// The directory of the cgroup that a task's child is to be born in, opened; -1 when it has none.
int OpenCgroupForBirth(const char* cgroup) {
    return cgroup ? open(CgroupFile(cgroup).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
}

}  // namespace

pid_t StartTaskProcess(char* const argv[], const RunAsUser* as, int groupRecordFd, int dirFd, const char* cgroup) {
    std::vector<char*> withShell = WithShell(argv);
    std::vector<std::string> userEnv;
    std::vector<char*> envp;
    if (as) {
        userEnv = UserEnvironment(*as);
        for (std::string& e : userEnv) envp.push_back(&e[0]);
        envp.push_back(nullptr);
    }
    ChildSteps steps;
    steps.groupRecordFd = groupRecordFd;
    if (groupRecordFd >= 0 && !BootId().empty()) steps.bootId = BootId().c_str();
    steps.dirFd = dirFd;
    const std::string procs = cgroup ? CgroupFile(cgroup, "cgroup.procs") : "";
    if (!procs.empty()) {
        steps.cgroup = cgroup;
        steps.cgroupProcs = procs.c_str();
    }
    // The parent waits until the child has its group: recorded, or (another user's task) made by
    // its setsid, which fails once the parent has made it a group's leader.
    int recorded[2] = {-1, -1};
    if ((groupRecordFd >= 0 || as) && pipe2(recorded, O_CLOEXEC) == 0) steps.recordedPipe = recorded[1];
    if (as && steps.recordedPipe < 0) return -1;
    const pid_t daemon = getpid();
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    steps.pipeReadEnd = recorded[0];
    steps.envp = as ? envp.data() : environ;
    // A task of the daemon's user is born in its cgroup where it can be (taskcgroup.h).
    steps.birthFd = as ? -1 : OpenCgroupForBirth(steps.cgroup);
    struct clone_args birth = VforkIntoCgroupArgs(steps.birthFd);
    pid_t pid = steps.birthFd >= 0 ? VFORK_INTO_CGROUP(birth) : -1;
    if (pid == 0) ExecInChild(daemon, argv, withShell.data(), as, steps, true);
    if (pid < 0) {
        pid = as ? fork() : vfork();
        if (pid == 0) ExecInChild(daemon, argv, withShell.data(), as, steps, false);
    }
    if (steps.birthFd >= 0) close(steps.birthFd);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (recorded[1] >= 0) close(recorded[1]);
    if (recorded[0] >= 0) {
        if (pid > 0) AwaitRecorded(recorded[0]);
        else close(recorded[0]);
    }
    if (pid < 0) return -1;
    // Also here, so that the group exists when fork returns (EACCES after exec); a child of
    // another user made its session, and its group with it, before the pipe told us.
    if (!as) setpgid(pid, pid);
    return pid;
}

int WaitTaskProcess(pid_t pid) { return WaitForScript(pid); }

}  // namespace korven
