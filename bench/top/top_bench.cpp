// top_bench - korvctl top on a queue with N pending files in its root and a journal of J attempts
// (about the size cap of a journal file):
//   1. a frame of the live view (in-process, the journal read before and grown by a busy second of
//      attempts since): the figure with the goal of 200 ms, next to korvctl status on the same tree;
//   2. korvctl top --once as a process, which reads the end of the journal, with and without it.
//
// Usage: top_bench [N=100000] [J=50000]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "journal.h"
#include "../korvctlrun.h"
#include "journalreader.h"
#include "testutil.h"
#include "topview.h"

using testutil::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

using Times = KorvctlTimes;

double CpuMs() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

Times Run(const std::vector<std::string>& args, const std::string& home, const std::string& config) {
    return RunKorvctl(args, home, config, "top_bench");
}

// The median of `rounds` runs, by wall time.
Times Median(int rounds, const std::vector<std::string>& args, const std::string& home, const std::string& config) {
    std::vector<Times> times;
    for (int i = 0; i < rounds; ++i) times.push_back(Run(args, home, config));
    std::sort(times.begin(), times.end(), [](const Times& a, const Times& b) { return a.wallMs < b.wallMs; });
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 100000;
    int j = argc > 2 ? atoi(argv[2]) : 50000;
    if (!getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);   // as korvctl top does
    TempDir dir;
    std::string q = dir / "q", journalDir = dir / "journal", config = dir / "k.rc";
    mkdir(q.c_str(), 0755);
    for (const char* sub : {"/.scheduled", "/.retry", "/.failed"}) mkdir((q + sub).c_str(), 0755);
    mkdir(journalDir.c_str(), 0755);
    testutil::WriteFile(config, "QUEUE_MAIN=\"" + q + " 2 1\"\nJOURNAL_DIR=\"journal\"\n");
    char name[160];
    for (int i = 0; i < n; ++i) {
        snprintf(name, sizeof name, "%s/0050.20240101120000.J%d.S1.T20240101120000-%d.R0001.sh", q.c_str(), 100000 + i, i);
        int fd = open(name, O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) close(fd);
    }
    // The last J attempts, one every second up to now, as the daemon writes them.
    std::string journal;
    int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
    for (int i = 0; i < j; ++i) {
        std::string head = " queue=" + q + " pid=4242 slot=" + std::to_string(i % 8) + " kind=sh retry=0 file=0050.20240101120000_0.J" +
                           std::to_string(i) + ".S1.T20240101120000-" + std::to_string(i) + ".R0001.sh";
        int64_t at = now - static_cast<int64_t>(j - i) * 1000;
        journal += JournalTime(at) + " start" + head + "\n";
        journal += JournalTime(at + 20) + " end" + head + " result=0 exit=" + (i % 10 ? "0 ms=20 to=done" : "3 ms=20 to=retry") +
                   "\n";
    }
    testutil::WriteFile(JournalPathFor(journalDir, q), journal);

    QueueConfig queue;
    queue.name = "MAIN";
    queue.directory = q;
    TopJournal live(JournalPathFor(journalDir, q));
    int64_t nowMs = static_cast<int64_t>(time(nullptr)) * 1000;
    std::string error;
    CollectTopQueue(queue, &live.Refresh(error), "", nowMs);
    std::vector<double> frames, frameCpu;
    for (int round = 0; round < 5; ++round) {
        std::string second;
        for (int i = 0; i < 50; ++i) {
            std::string head = " queue=" + q + " pid=4242 slot=1 kind=sh retry=0 file=0050.20240101120000_0.busy" +
                               std::to_string(round * 50 + i) + ".sh";
            second += JournalTime(nowMs) + " start" + head + "\n" + JournalTime(nowMs + 5) + " end" + head +
                      " result=0 exit=0 ms=5 to=done\n";
        }
        FILE* append = fopen(JournalPathFor(journalDir, q).c_str(), "a");
        fputs(second.c_str(), append);
        fclose(append);
        auto start = Clock::now();
        double cpuBefore = CpuMs();
        TopQueue frame = CollectTopQueue(queue, &live.Refresh(error), "", nowMs += 1000);
        frames.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        frameCpu.push_back(CpuMs() - cpuBefore);
        if (frame.states[0].count != n) {
            fprintf(stderr, "top_bench: counted %ld of %d pending files\n", frame.states[0].count, n);
            return 1;
        }
    }
    std::sort(frames.begin(), frames.end());
    double liveMs = frames[frames.size() / 2];
    std::sort(frameCpu.begin(), frameCpu.end());
    double liveCpuMs = frameCpu[frameCpu.size() / 2];

    Times top = Median(5, {KORVCTL_BIN, "top", "--once"}, dir.path(), config);
    Times status = Median(5, {KORVCTL_BIN, "status"}, dir.path(), config);
    testutil::WriteFile(config, "QUEUE_MAIN=\"" + q + " 2 1\"\n");
    Times topNoJournal = Median(5, {KORVCTL_BIN, "top", "--once"}, dir.path(), config);
    printf("| %-34s | %12.0f ms | %12.0f ms | %6.2f | <= 200 ms |\n",
           ("top frame, " + std::to_string(n) + " pending").c_str(), liveMs, status.wallMs, liveMs / status.wallMs);
    printf("korvctl top: a live frame %.0f ms (%.0f ms processor time) with %d pending files and a journal of %d "
           "attempts (%zu bytes); korvctl status on the same tree %.0f ms (%.0f ms processor time)\n",
           liveMs, liveCpuMs, n, j, journal.size(), status.wallMs, status.cpuMs);
    printf("korvctl top --once (a process reading the end of the journal): %.0f ms (%.0f ms processor time); "
           "without a journal %.0f ms (%.0f ms processor time)\n",
           top.wallMs, top.cpuMs, topNoJournal.wallMs, topNoJournal.cpuMs);
    return 0;
}
