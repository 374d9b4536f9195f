// taskprocess.cpp - fork, the death signal, and exec of a shell task's wrapper.
//
// Between fork and exec the child of a threaded process may only make async-signal-safe calls:
// everything it needs (the /bin/sh vector) is built before the fork.
#include "taskprocess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace korven {
namespace {

[[noreturn]] void ExecInChild(pid_t daemon, char* const argv[], char* const withShell[]) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The daemon may have died before the setting took hold: then nobody would ever kill us.
    if (getppid() != daemon) _exit(126);
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0 && in != STDIN_FILENO) {
        dup2(in, STDIN_FILENO);
        close(in);
    }
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, environ);
    if (errno == ENOEXEC) execve("/bin/sh", withShell, environ);
    _exit(errno == ENOENT || errno == ENOTDIR ? 127 : 126);
}

}  // namespace

pid_t StartTaskProcess(char* const argv[]) {
    std::vector<char*> withShell{const_cast<char*>("/bin/sh")};
    for (char* const* arg = argv; *arg; ++arg) withShell.push_back(*arg);
    withShell.push_back(nullptr);
    const pid_t daemon = getpid();
    pid_t pid = fork();
    if (pid == 0) ExecInChild(daemon, argv, withShell.data());
    if (pid < 0) return -1;
    setpgid(pid, pid);   // also here, so that the group exists when fork returns (EACCES after exec)
    return pid;
}

int WaitTaskProcess(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace korven
