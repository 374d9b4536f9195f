// runscript.h - starting an outside script as a shell line would have, but without a shell.
//
// The script receives its argument vector as it stands (nothing is expanded or run), default
// signal dispositions and an empty signal mask; a script without an interpreter line is run by
// /bin/sh, as the shell does. Header-only, so that an object module using it stays one object
// file (pelikonmsg is linked by plug-ins).
#pragma once

#include <cerrno>
#include <csignal>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace korven {

// Spawn attributes for the rules above, released on every path.
class ScriptSpawnAttributes {
public:
    ScriptSpawnAttributes() {
        posix_spawnattr_init(&m_attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&m_attr, &none);
        posix_spawnattr_setsigdefault(&m_attr, &all);
        posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~ScriptSpawnAttributes() { posix_spawnattr_destroy(&m_attr); }
    // A new process group, led by the script.
    void SetOwnGroup() {
        short flags = 0;
        posix_spawnattr_getflags(&m_attr, &flags);
        posix_spawnattr_setpgroup(&m_attr, 0);
        posix_spawnattr_setflags(&m_attr, flags | POSIX_SPAWN_SETPGROUP);
    }
    ScriptSpawnAttributes(const ScriptSpawnAttributes&) = delete;
    ScriptSpawnAttributes& operator=(const ScriptSpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

// The process group of a running script, for whoever must stop it from another thread: set
// while the script runs, cleared before the script is reaped, so that a signal never reaches a
// group whose number has been given to someone else.
class ChildGroup {
public:
    void Set(pid_t leader) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_leader = leader;
    }
    // Sends `signalNumber` to the whole group and returns its number; 0 when no script runs.
    pid_t Signal(int signalNumber) {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_leader > 0 && kill(-m_leader, signalNumber) == 0 ? m_leader : 0;
    }

private:
    std::mutex m_lock;
    pid_t m_leader = 0;
};

// The argument vector that runs a script without an interpreter line: /bin/sh, then argv
// (null-terminated), as the shell runs one.
inline std::vector<char*> WithShell(char* const argv[]) {
    std::vector<char*> withShell{const_cast<char*>("/bin/sh")};
    for (char* const* arg = argv; *arg; ++arg) withShell.push_back(*arg);
    withShell.push_back(nullptr);
    return withShell;
}

// The exit code a shell gives a script that could not be started for `error`: 127 when it is
// missing, 126 when it cannot be executed; -1 for a failure of the system rather than the script.
inline int ScriptStartExitCode(int error) {
    if (error == ENOENT || error == ENOTDIR) return 127;
    return error == EACCES || error == EPERM || error == EISDIR ? 126 : -1;
}

// Waits for the script `pid`; its wait status, or -1.
inline int WaitForScript(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// Starts argv[0] with argv (null-terminated) under `attributes` and `actions`; a script without
// an interpreter line is run by /bin/sh. Returns 0 with `pid` set, or the errno value that kept
// it from starting (ENOENT: missing, EACCES: not executable, ...).
inline int StartScript(char* const argv[], const posix_spawn_file_actions_t* actions,
                       const ScriptSpawnAttributes& attributes, pid_t& pid) {
    int rc = posix_spawn(&pid, argv[0], actions, attributes.get(), argv, environ);
    if (rc == ENOEXEC) {
        std::vector<char*> withShell = WithShell(argv);
        rc = posix_spawn(&pid, "/bin/sh", actions, attributes.get(), withShell.data(), environ);
    }
    return rc;
}

// Runs argv[0] with argv (null-terminated) and waits for it. Returns the wait status as system()
// would have reported it: a script that is missing exits with 127, one that cannot be executed
// with 126; -1 when no process could be started or waited for.
inline int RunScriptAndWait(char* const argv[]) {
    ScriptSpawnAttributes attributes;
    pid_t pid;
    const int rc = StartScript(argv, nullptr, attributes, pid);
    if (rc != 0) return ScriptStartExitCode(rc) < 0 ? -1 : ScriptStartExitCode(rc) << 8;
    return WaitForScript(pid);
}

}  // namespace korven
