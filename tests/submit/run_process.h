// run_process.h - runs a real program to its end with a given environment and collects its output.
#ifndef RUN_PROCESS_H
#define RUN_PROCESS_H

#include <string>
#include <vector>

#include "qvtest_support.h"

struct ProcessResult {
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs `args` in `dir` with this process's environment changed by `extraEnv` (see EnvWith);
// its output goes to files in `dir`.
inline ProcessResult runProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                                const qvtest::TempDir& dir) {
    testutil::Process process;
    process.Start(args, testutil::EnvWith(extraEnv), dir / "stdout", dir / "stderr", dir.path());
    const int status = process.Wait(60000);
    ProcessResult r;
    r.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = qvtest::readFile(dir / "stdout");
    r.err = qvtest::readFile(dir / "stderr");
    return r;
}

#endif
