// journal_bench - korvctl history --last 20, metrics and top --once on a queue whose outcome
// journal holds M megabytes, written the way the daemon writes it (one file, totals lines in it),
// each next to the same command on a journal of 100 KB: the goals are 150 ms for history and
// 100 ms for metrics on 20 MB, and figures that do not grow with the journal. top --once reads the
// journal's last 15 minutes (here ten attempts a second), so it grows with the queue's pace only.
// The journal also gets the name made from its directory, so that an older korvctl can be measured
// on the same files.
//
// Usage: journal_bench [M=20] [korvctl binary to measure instead of the one built here]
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
#include "testutil.h"

using testutil::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

using Times = KorvctlTimes;

Times Run(const std::vector<std::string>& args, const std::string& home, const std::string& config) {
    return RunKorvctl(args, home, config, "journal_bench");
}

// The median of seven runs, by wall time.
Times Median(const std::vector<std::string>& args, const std::string& home, const std::string& config) {
    std::vector<Times> times;
    for (int i = 0; i < 7; ++i) times.push_back(Run(args, home, config));
    std::sort(times.begin(), times.end(), [](const Times& a, const Times& b) { return a.wallMs < b.wallMs; });
    return times[times.size() / 2];
}

// A home with one queue and a journal of about `bytes`, the newest attempts ending now.
struct Home {
    TempDir dir;
    std::string config = dir / "k.rc";
    size_t journalBytes = 0;

    explicit Home(size_t bytes) {
        std::string q = dir / "q";
        mkdir(q.c_str(), 0755);
        for (const char* sub : {"/.scheduled", "/.retry", "/.failed"}) mkdir((q + sub).c_str(), 0755);
        mkdir((dir / "journal").c_str(), 0755);
        testutil::WriteFile(config, "QUEUE_MAIN=\"" + q + " 8 4\"\nJOURNAL_DIR=\"journal\"\n");
        const std::string path = dir / "journal" / "MAIN.journal";
        Journal journal(path, static_cast<off_t>(bytes) * 2, q);
        const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
        const int attempts = static_cast<int>(bytes / 330);
        for (int i = 0; i < attempts; ++i) {
            std::string head = " queue=" + q + " pid=4242 slot=" + std::to_string(i % 8) +
                               " kind=sh retry=0 file=0050.20240101120000_0.J" + std::to_string(i) + ".S1.T2024-" +
                               std::to_string(i) + ".R0001.sh";
            int64_t at = now - static_cast<int64_t>(attempts - i) * 100;
            journal.Append(JournalTime(at) + " start" + head);
            journal.Append(JournalTime(at + 20) + " end" + head + " result=0 exit=" +
                           (i % 10 ? "0 ms=20 to=done" : "3 ms=20 to=retry due=2024-01-01T12:03:00.000Z"));
        }
        struct stat st;
        if (stat(path.c_str(), &st) == 0) journalBytes = static_cast<size_t>(st.st_size);
        // Under the name made from the directory too, where a korvctl of an earlier layout looks.
        link(path.c_str(), (dir / "journal" / JournalFileNameOfDirectory(q)).c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? atof(argv[1]) : 20;
    const std::string korvctl = argc > 2 ? argv[2] : KORVCTL_BIN;
    if (!getenv("TZ")) setenv("TZ", ":/etc/localtime", 1);
    Home large(static_cast<size_t>(megabytes * 1024 * 1024));
    Home small(100 * 1024);
    struct Command {
        const char* what;
        std::vector<std::string> args;
        const char* goal;
    };
    const Command kCommands[] = {
        {"history --last 20", {korvctl, "history", "MAIN", "--last", "20"}, "<= 150 ms"},
        {"metrics", {korvctl, "metrics"}, "<= 100 ms"},
        {"top --once", {korvctl, "top", "--once"}, "the last 15 minutes"},
    };
    char size[32];
    snprintf(size, sizeof size, "%.0f MB", large.journalBytes / 1048576.0);
    for (const Command& c : kCommands) {
        Times big = Median(c.args, large.dir.path(), large.config);
        Times base = Median(c.args, small.dir.path(), small.config);
        printf("| %-34s | %12.0f ms | %12.0f ms | %6.2f | %s |\n",
               (std::string("korvctl ") + c.what + ", " + size + " journal").c_str(), big.wallMs, base.wallMs,
               big.wallMs / base.wallMs, c.goal);
        printf("korvctl %s: %.0f ms (%.0f ms processor time, %ld KB resident) on a journal of %zu bytes; "
               "%.0f ms (%ld KB resident) on one of %zu bytes\n",
               c.what, big.wallMs, big.cpuMs, big.maxRssKb, large.journalBytes, base.wallMs, base.maxRssKb,
               small.journalBytes);
    }
    return 0;
}
