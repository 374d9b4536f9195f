// plugin_bench - plug-in tasks per second through korvend, from its start until the queue is
// empty, against a baseline doing only the file work one task needs (read the directory, rename
// the file into .scheduled, read it, delete it), measured in the same run.
//
// Usage: plugin_bench [N] [slots]   (default 50000 tasks, 4 run slots; three alternating rounds,
// best of each). The plug-in answers 0 at once, so the daemon's own cost is what is measured.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

using testutil::TempDir;
using testutil::WriteFile;

namespace {

// The outcome journal is on, as in the installed configuration; KORVEN_BENCH_JOURNAL=0 turns it
// off, to measure what it costs.
std::string JournalLine(const std::string& directory) {
    const char* setting = getenv("KORVEN_BENCH_JOURNAL");
    return setting && std::string(setting) == "0" ? "" : "JOURNAL_DIR=\"" + directory + "\"\n";
}

using Clock = std::chrono::steady_clock;

std::string TaskName(int i) {
    char name[64];
    snprintf(name, sizeof name, "0010.20240101120000.t%06d.so", i);
    return name;
}

void FillQueue(const std::string& queue, int n) {
    mkdir(queue.c_str(), 0755);
    const std::string content = std::string(BENCHPLUGIN_PATH) + " --job t\n";
    for (int i = 0; i < n; ++i) WriteFile(queue + "/" + TaskName(i), content);
}

// True when the directory holds no entry other than those starting with a dot; stops at the
// first one, so polling a large directory stays cheap.
bool NoTaskFiles(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    bool empty = true;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

double DaemonRate(int n, int slots) {
    TempDir dir;
    const std::string queue = dir / "q";
    FillQueue(queue, n);
    WriteFile(dir / "korvend.rc",
              "QUEUE_A=\"" + queue + " " + std::to_string(slots) + " " + std::to_string(slots) + "\"\n" +
                  JournalLine(dir / "journal"));
    sync();   // the files' write-back should not land in either measurement

    testutil::Process daemon;
    const auto start = Clock::now();
    daemon.Start({KORVEND_BIN, "-c", dir / "korvend.rc"}, testutil::EnvWith({"HOME=" + dir.path()}),
                 dir / "out", dir / "err");
    bool done = false;
    for (auto deadline = start + std::chrono::minutes(10); Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (NoTaskFiles(queue) && NoTaskFiles(queue + "/.scheduled")) {
            done = true;
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    daemon.Signal(SIGTERM);
    daemon.Wait();
    if (!done || !NoTaskFiles(queue + "/.failed") || !NoTaskFiles(queue + "/.retry")) {
        fprintf(stderr, "plugin_bench: the daemon did not run every task to success\n%s",
                testutil::ReadFile(dir / "out").c_str());
        exit(1);
    }
    return n / seconds;
}

// One task's file work without the daemon: list the directory, rename each file into .scheduled
// under its canonical name, read it, delete it.
double BaselineRate(int n) {
    TempDir dir;
    const std::string queue = dir / "q";
    FillQueue(queue, n);
    const std::string scheduled = queue + "/.scheduled";
    mkdir(scheduled.c_str(), 0755);
    sync();

    const auto start = Clock::now();
    std::vector<std::string> names;
    if (DIR* d = opendir(queue.c_str())) {
        while (struct dirent* entry = readdir(d)) {
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    char buffer[4096];
    long bytes = 0;
    for (const auto& name : names) {
        std::string canonical = name;
        canonical.insert(canonical.find('.', 5), "_0");
        const std::string target = scheduled + "/" + canonical;
        if (rename((queue + "/" + name).c_str(), target.c_str()) != 0) continue;
        const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) bytes += got;
            close(fd);
        }
        unlink(target.c_str());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes == 0) fprintf(stderr, "plugin_bench: the baseline read nothing\n");
    return n / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 50000;
    const int slots = argc > 2 ? atoi(argv[2]) : 4;
    // Alternate the two and keep each one's best round, so a busy moment hurts neither side alone.
    double baseline = 0, daemon = 0;
    for (int round = 0; round < 3; ++round) {
        baseline = std::max(baseline, BaselineRate(n));
        daemon = std::max(daemon, DaemonRate(n, slots));
    }
    printf("plug-in tasks (%d, %d slots): korvend %.0f /s, baseline %.0f /s, ratio %.2f (goal >= 0.6)\n",
           n, slots, daemon, baseline, daemon / baseline);
    printf("| %-34s | %12.0f /s | %12.0f /s | %6.2f | >= 0.6 |\n",
           ("plug-in tasks returning 0, " + std::to_string(slots) + " slots").c_str(), daemon, baseline,
           daemon / baseline);
    return 0;
}
