// runas.cpp - shell tasks run as their file's owner (see runas.h).
#include "runas.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The user database entry of `uid`; false when there is none.
bool LookUpUser(uid_t uid, RunAsUser& who) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    struct passwd entry, *found = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found) return false;
    who.uid = found->pw_uid;
    who.gid = found->pw_gid;
    who.name = found->pw_name;
    who.home = found->pw_dir ? found->pw_dir : "/";
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    while (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) == -1) {
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    who.groups = std::move(groups);
    return true;
}

// The daemon's environment with the user's HOME, LOGNAME and USER.
std::vector<std::string> UserEnvironment(const RunAsUser& who) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, "HOME=", 5) != 0 && strncmp(*e, "LOGNAME=", 8) != 0 && strncmp(*e, "USER=", 5) != 0)
            env.emplace_back(*e);
    env.push_back("HOME=" + who.home);
    env.push_back("LOGNAME=" + who.name);
    env.push_back("USER=" + who.name);
    return env;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void BecomeUserAndExec(char* const argv[], char* const shellArgv[], char* const envp[],
                                    const RunAsUser& who) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        dup2(null, STDIN_FILENO);
        close(null);
    }
    struct sigaction defaults;
    memset(&defaults, 0, sizeof defaults);
    defaults.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0 ||
        getuid() != who.uid || geteuid() != who.uid)
        _exit(126);
    execve(argv[0], argv, envp);
    if (errno == ENOEXEC) execve("/bin/sh", shellArgv, envp);
    _exit(errno == ENOENT || errno == ENOTDIR ? 127 : 126);
}

}  // namespace

bool OwnerRunsOwnShellTasks(uid_t owner, uid_t daemonUser) {
    if (daemonUser != 0 || owner == 0) return false;
    RunAsUser who;
    return LookUpUser(owner, who) && who.uid != 0;
}

RunAsDecision DecideRunAs(const char* path, uid_t daemonUser, RunAsUser& who, std::string& why) {
    struct stat file;
    if (daemonUser != 0 || lstat(path, &file) != 0) return RunAsDecision::Daemon;   // a missing file fails as before
    if (file.st_uid == 0 || file.st_uid == daemonUser) return RunAsDecision::Daemon;
    if (!LookUpUser(file.st_uid, who)) {
        why = "belongs to user " + std::to_string(file.st_uid) + ", who is not a user (any more)";
        return RunAsDecision::Refused;
    }
    if (who.uid == 0) {
        why = "belongs to user " + who.name + ", which is root";
        return RunAsDecision::Refused;
    }
    who.asOwner = true;
    return RunAsDecision::Owner;
}

int RunScriptAsUserAndWait(char* const argv[], const RunAsUser& who) {
    // Everything the child needs is made here: between fork and exec it may not allocate.
    std::vector<std::string> env = UserEnvironment(who);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<char*> shellArgv{const_cast<char*>("/bin/sh")};
    for (char* const* arg = argv; *arg; ++arg) shellArgv.push_back(*arg);
    shellArgv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) BecomeUserAndExec(argv, shellArgv.data(), envp.data(), who);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}
