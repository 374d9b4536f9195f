// run_process.h - starts a real program with a given environment and collects its output.
#ifndef RUN_PROCESS_H
#define RUN_PROCESS_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qvtest_support.h"

extern char** environ;

struct ProcessResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Starts `args` in `cwd` with the current environment plus `extraEnv` ("NAME=value"), output
// into `outFile` and `errFile`; returns the pid.
inline pid_t startProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                          const std::string& cwd, const std::string& outFile, const std::string& errFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extraEnv) replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Runs `args` to its end.
inline ProcessResult runProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                                const qvtest::TempDir& dir) {
    pid_t pid = startProcess(args, extraEnv, dir.path(), dir / "stdout", dir / "stderr");
    ProcessResult r;
    r.exitCode = qvtest::reap(pid);
    r.out = qvtest::readFile(dir / "stdout");
    r.err = qvtest::readFile(dir / "stderr");
    return r;
}

#endif
