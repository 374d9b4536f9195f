// testuser.h - a real user with a group of its own, made for one test and removed after it.
//
// The tests run as root; a test that needs a second party (a producer account, a user who took
// a port) makes one here and acts as it through setpriv. Names hold the process id and a counter,
// so tests running in parallel never meet; the account has no home and no login shell.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// Runs `argv` (a full path first) with its output discarded; its exit code, or -1.
inline int RunQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Runs an account tool until it succeeds: tools of parallel tests take turns at the lock of
// /etc/passwd and fail while another holds it.
inline bool RunAccountTool(const std::vector<std::string>& argv) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (RunQuietly(argv) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 10 * attempt));
    }
    return false;
}

// A group of its own for one test, removed after it.
class TestGroup {
public:
    TestGroup() {
        static int counter = 0;
        m_name = "kvt" + std::to_string(getpid()) + "g" + std::to_string(++counter);
        if (!RunAccountTool({"/usr/sbin/groupadd", m_name})) throw std::runtime_error("cannot make group " + m_name);
        struct group* entry = getgrnam(m_name.c_str());
        if (!entry) throw std::runtime_error("group " + m_name + " not found after groupadd");
        m_gid = entry->gr_gid;
    }
    ~TestGroup() { RunAccountTool({"/usr/sbin/groupdel", m_name}); }
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;

    const std::string& name() const { return m_name; }
    gid_t gid() const { return m_gid; }

private:
    std::string m_name;
    gid_t m_gid = 0;
};

// What a TestUser gets besides the defaults (no home, a private group of its own).
struct TestUserOptions {
    std::string home;                 // its home directory in the user database (not made)
    std::string primaryGroup;         // an existing group as primary group instead of its own
    std::vector<std::string> groups;  // supplementary groups
};

class TestUser {
public:
    explicit TestUser(const TestUserOptions& options = {}) {
        static int counter = 0;
        m_name = "kvt" + std::to_string(getpid()) + "u" + std::to_string(++counter);
        std::vector<std::string> argv{"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin"};
        if (options.primaryGroup.empty()) argv.push_back("-U");
        else argv.insert(argv.end(), {"-N", "-g", options.primaryGroup});
        if (!options.home.empty()) argv.insert(argv.end(), {"-d", options.home});
        if (!options.groups.empty()) {
            std::string list;
            for (const auto& g : options.groups) list += (list.empty() ? "" : ",") + g;
            argv.insert(argv.end(), {"-G", list});
        }
        argv.push_back(m_name);
        if (!RunAccountTool(argv)) throw std::runtime_error("cannot make user " + m_name);
        struct passwd* entry = getpwnam(m_name.c_str());
        if (!entry) throw std::runtime_error("user " + m_name + " not found after useradd");
        m_uid = entry->pw_uid;
        m_gid = entry->pw_gid;
    }
    ~TestUser() {
        RunAccountTool({"/usr/sbin/userdel", m_name});
        if (getgrnam(m_name.c_str())) RunAccountTool({"/usr/sbin/groupdel", m_name});
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& name() const { return m_name; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }

    // An argument vector that runs `command` (a full path first) as this user and group, with
    // no supplementary groups.
    std::vector<std::string> Run(const std::vector<std::string>& command) const {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                         "--regid=" + std::to_string(m_gid), "--clear-groups", "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }

private:
    std::string m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

}  // namespace testutil
