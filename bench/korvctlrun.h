// korvctlrun.h - one timed run of korvctl for the benchmarks that measure its commands: wall time,
// processor time (the cost on a machine shared with other work) and peak resident size.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

struct KorvctlTimes {
    double wallMs = 0, cpuMs = 0;
    long maxRssKb = 0;
};

// Runs args[0] (korvctl) with `args`, HOME and KORVEND_CONFIG set, its output discarded; a failed
// run ends the benchmark `bench` with a line on standard error.
inline KorvctlTimes RunKorvctl(const std::vector<std::string>& args, const std::string& home,
                               const std::string& config, const char* bench) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("HOME", home.c_str(), 1);
        setenv("KORVEND_CONFIG", config.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(122);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    KorvctlTimes t;
    t.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    t.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    t.maxRssKb = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s: korvctl %s failed\n", bench, args.size() > 1 ? args[1].c_str() : "");
        exit(1);
    }
    return t;
}
