// stampplugin.cpp - a plug-in whose task records when it started: the first task to run creates
// FILE (argv[1]) and writes the monotonic clock in nanoseconds and its TAG (argv[2]); later tasks
// find FILE taken and only return 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "korvplugin.h"

namespace {

class StampTask : public SoPluginTask {
public:
    int Run(int argc, char** argv, int) override {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (argc < 3) return 0;
        int fd = open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return 0;
        char line[256];
        int len = snprintf(line, sizeof line, "%lld %s\n",
                           static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, argv[2]);
        if (len > 0 && write(fd, line, static_cast<size_t>(len)) != len) {
            // The benchmark reads the file; a short one shows up there as unreadable.
        }
        close(fd);
        return 0;
    }
    void Print(int, char**) override {}
    void Cleanup(int, char**) override {}
    int CalcRetrySec(int) override { return 0; }
    Pelikon* GetPelikonMessage(int, char**, int, int) override { return nullptr; }
};

}  // namespace

extern "C" SoPluginTask* initTask(const RETRY_PARAM*) { return new StampTask; }
extern "C" void destroyTask(SoPluginTask* task) { delete task; }
