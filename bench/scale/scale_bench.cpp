// scale_bench - a queue at scale, in-process on the real CScheduler:
//   1. one scan of N new files in the queue root, against reading the directory and renaming
//      each file (ratio goal >= 0.7);
//   2. a backlog of M pending tasks in .scheduled with 0 run slots: start-up time, resident
//      memory per pending task (goal <= 300 bytes), and one scan with nothing new next to the
//      same scan on an empty queue;
//   3. R tasks waiting in .retry with future due times: one scan next to an empty queue's.
//
// Usage: scale_bench [N=100000] [M=1000000] [R=100000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <unistd.h>

#include "korvend.h"
#include "scheduler.h"
#include "testutil.h"

using testutil::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Heap bytes in use; unlike the resident size it does not hide reuse of memory freed earlier.
long HeapBytes() { return static_cast<long>(mallinfo2().uordblks); }

long ResidentBytes() {
    long pages = 0, resident = 0;
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// Empty task files with names as parvex writes them.
void MakeFiles(const std::string& dir, int n, const char* stamp, const char* retry) {
    mkdir(dir.c_str(), 0755);
    char name[160];
    for (int i = 0; i < n; ++i) {
        snprintf(name, sizeof name, "%s/0050.%s%s.J%d.S1.T20240101120000-%d.R0001.sh", dir.c_str(), stamp, retry,
                 100000 + i, i);
        int fd = open(name, O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) close(fd);
    }
}

double ScanSeconds(CScheduler& queue) {
    auto start = Clock::now();
    queue.CheckAndAddNewTasks();
    return Seconds(start);
}

double BestOf(int rounds, double (*f)(CScheduler&), CScheduler& queue) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) best = std::min(best, f(queue));
    return best;
}

void NewFilesScan(int n) {
    double daemon, baseline;
    {
        TempDir dir;
        std::string q = dir / "q";
        MakeFiles(q, n, "20240101120000", "");
        CScheduler queue(q.c_str(), 0, 0, 20);
        daemon = n / ScanSeconds(queue);
    }
    {
        TempDir dir;
        std::string q = dir / "q";
        MakeFiles(q, n, "20240101120000", "");
        std::string scheduled = q + "/.scheduled/";
        mkdir(scheduled.c_str(), 0755);
        auto start = Clock::now();
        DIR* stream = opendir(q.c_str());
        while (struct dirent* entry = readdir(stream)) {
            if (entry->d_name[0] == '.') continue;
            rename((q + "/" + entry->d_name).c_str(), (scheduled + entry->d_name).c_str());
        }
        closedir(stream);
        baseline = n / Seconds(start);
    }
    printf("| %-34s | %12.0f /s | %12.0f /s | %6.2f | >= 0.7 |\n", "scan of new files in the root", daemon, baseline,
           daemon / baseline);
}

void Backlog(int m, int r) {
    double emptyScan;
    {
        TempDir dir;
        CScheduler empty((dir / "q").c_str(), 0, 0, 20);
        emptyScan = BestOf(5, ScanSeconds, empty);
    }
    {
        TempDir dir;
        std::string q = dir / "q";
        mkdir(q.c_str(), 0755);
        MakeFiles(q + "/.scheduled", m, "20240101120000", "_0");
        long heapBefore = HeapBytes(), residentBefore = ResidentBytes();
        auto start = Clock::now();
        CScheduler queue(q.c_str(), 0, 0, 20);
        double startup = Seconds(start);
        long perTask = (HeapBytes() - heapBefore) / std::max(1, m);
        long residentPerTask = (ResidentBytes() - residentBefore) / std::max(1, m);
        double scan = BestOf(5, ScanSeconds, queue);
        printf("backlog of %d pending tasks: start-up %.2f s, %ld heap bytes per task (goal <= 300), "
               "resident growth %ld bytes per task\n", m, startup, perTask, residentPerTask);
        printf("scan with nothing new: %.1f us with the backlog, %.1f us on an empty queue\n", scan * 1e6,
               emptyScan * 1e6);
    }
    {
        TempDir dir;
        std::string q = dir / "q";
        mkdir(q.c_str(), 0755);
        MakeFiles(q + "/.retry", r, "29990101120000", "_1");
        CScheduler queue(q.c_str(), 0, 0, 20);
        double scan = BestOf(5, ScanSeconds, queue);
        printf("scan with %d future retries: %.1f us (empty queue: %.1f us)\n", r, scan * 1e6, emptyScan * 1e6);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 100000;
    int m = argc > 2 ? atoi(argv[2]) : 1000000;
    int r = argc > 3 ? atoi(argv[3]) : 100000;
    NewFilesScan(n);
    Backlog(m, r);
    return 0;
}
