// shell_bench - shell tasks per second through korvend (2 run slots) against a baseline that
// spawns the same wrapper with 2 in flight and does the same file moves, in the same run.
//
// Usage: shell_bench [N]   (default 2000 tasks; three alternating rounds, best of each)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <vector>

#include "testutil.h"

using testutil::ListDir;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

const char kWrapper[] = "#!/bin/sh\nexit 0\n";

std::string TaskName(int i) {
    char name[64];
    snprintf(name, sizeof name, "0010.20240101120000.t%06d.sh", i);
    return name;
}

void FillQueue(const std::string& queue, int n) {
    mkdir(queue.c_str(), 0755);
    for (int i = 0; i < n; ++i) WriteFile(queue + "/" + TaskName(i), "exit 0\n");
}

double DaemonRate(int n) {
    TempDir dir;
    std::string home = dir / "home";
    mkdir(home.c_str(), 0755);
    WriteFile(home + "/runshellcmd.sh", kWrapper, 0755);
    std::string queue = dir / "q";
    FillQueue(queue, n);
    WriteFile(dir / "korvend.rc", "QUEUE_A=\"" + queue + " 2 2\"\n");

    testutil::Process daemon;
    auto start = Clock::now();
    daemon.Start({KORVEND_BIN, "-c", dir / "korvend.rc"},
                 testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + home}), dir / "out", dir / "err");
    // Poll gently: the poller shares the machine with the daemon and its children.
    bool done = false;
    for (auto deadline = start + std::chrono::minutes(10); Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (ListDir(queue + "/.scheduled").empty() && ListDir(queue).size() == 3) {
            done = true;
            break;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    daemon.Signal(SIGTERM);
    daemon.Wait();
    if (!done) {
        fprintf(stderr, "shell_bench: the daemon did not empty the queue\n");
        exit(1);
    }
    return n / seconds;
}

// The same work without the daemon: move into .scheduled, run the wrapper, delete; 2 in flight.
double BaselineRate(int n) {
    TempDir dir;
    std::string wrapper = dir / "runshellcmd.sh";
    WriteFile(wrapper, kWrapper, 0755);
    std::string queue = dir / "q";
    FillQueue(queue, n);
    std::string scheduled = queue + "/.scheduled";
    mkdir(scheduled.c_str(), 0755);

    auto start = Clock::now();
    std::vector<std::string> names = ListDir(queue);
    std::vector<std::pair<pid_t, std::string>> inFlight;
    auto reapOne = [&] {
        int status;
        pid_t pid = wait(&status);
        for (size_t i = 0; i < inFlight.size(); ++i) {
            if (inFlight[i].first == pid) {
                unlink(inFlight[i].second.c_str());
                inFlight.erase(inFlight.begin() + i);
                break;
            }
        }
    };
    for (const auto& name : names) {
        if (name[0] == '.') continue;
        std::string target = scheduled + "/" + name;
        rename((queue + "/" + name).c_str(), target.c_str());
        if (inFlight.size() == 2) reapOne();
        std::string retry = "0";
        char* argv[] = {&wrapper[0], const_cast<char*>("-s"), const_cast<char*>("-r"), &retry[0],
                        const_cast<char*>("-R"), const_cast<char*>("-f"), &target[0], nullptr};
        pid_t pid;
        if (posix_spawn(&pid, wrapper.c_str(), nullptr, nullptr, argv, environ) == 0) inFlight.push_back({pid, target});
    }
    while (!inFlight.empty()) reapOne();
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 2000;
    // Alternate the two and keep each one's best round, so a busy moment hurts neither side alone.
    double baseline = 0, daemon = 0;
    for (int round = 0; round < 3; ++round) {
        baseline = std::max(baseline, BaselineRate(n));
        daemon = std::max(daemon, DaemonRate(n));
    }
    printf("| %-34s | %12.0f /s | %12.0f /s | %6.2f | >= 0.9 |\n", "shell tasks, 2 slots", daemon, baseline,
           daemon / baseline);
    return 0;
}
