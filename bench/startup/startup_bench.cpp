// startup_bench - how soon korvend starts the first task of a backlog waiting in the queue root:
// the time from the daemon's exec to the first task's start, with N files in the root, beside
// the bare work no scan can skip (read the directory, parse every name, order the names the way
// the queue orders tasks), measured in the same run on the same directory. Before that, the
// scan's own read-parse-order step (ReadRoot) against a bare listing of the same directory,
// alternating (goal: within 1.2 times the listing).
//
// Usage: startup_bench [--read-step] [N...]   (default 1000 100000; add 1000000 for the large
// backlog, which takes a minute or two to create and remove). Sizes up to 100000 run three rounds
// each, best of each side; larger sizes one round. --read-step measures the scan's read step
// against the listing only.
//
// KORVEN_BENCH_KORVEND names another korvend binary to measure (an older build, for a before and
// after in one run).
//
// One file of each backlog is more urgent than all others; the benchmark checks that it is the
// first to run. Tasks are plug-in tasks whose first run records the monotonic clock.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fileparser.h"
#include "korvend.h"
#include "scan.h"
#include "testutil.h"

using testutil::TempDir;
using testutil::WriteFile;

namespace {

using Clock = std::chrono::steady_clock;

long long MonotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// n task files: priorities 10 to 59 and stamps over one day, so that ordering has work to do;
// one file in the middle of the creation order is the most urgent of all.
void FillQueue(const std::string& queue, const std::string& stamps, int n) {
    mkdir(queue.c_str(), 0755);
    char name[128], content[512];
    for (int i = 0; i < n; ++i) {
        const bool urgent = i == n / 2;
        snprintf(name, sizeof name, "%s/%04d.20240101%02d%02d%02d.J%d.S1.T20240101120000-%d.R0001.so", queue.c_str(),
                 urgent ? 1 : 10 + i % 50, (i / 3600) % 24, (i / 60) % 60, i % 60, 100000 + i, i);
        int len = snprintf(content, sizeof content, "%s %s %s\n", STAMPPLUGIN_PATH, stamps.c_str(),
                           urgent ? "urgent" : "other");
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, content, static_cast<size_t>(len)) != len) {
            fprintf(stderr, "startup_bench: cannot write %s\n", name);
            exit(1);
        }
        close(fd);
    }
}

// The bare work before any file can be chosen: list the root, parse each name, order them
// (priority, time stamp, retry number, name, type: the queue's order). Returns milliseconds.
double BaselineMs(const std::string& queue, int n) {
    struct Key {
        long long priority, time, retry;
        std::string name;
        int type;
    };
    const auto start = Clock::now();
    std::vector<Key> keys;
    keys.reserve(static_cast<size_t>(n));
    if (DIR* d = opendir(queue.c_str())) {
        while (struct dirent* entry = readdir(d)) {
            if (entry->d_name[0] == '.') continue;
            FileParser parser(entry->d_name);
            if (!parser.m_bValid) continue;
            keys.push_back({parser.m_nPriority, static_cast<long long>(parser.m_tTime), parser.m_nRetry,
                            parser.m_strName ? parser.m_strName : "", parser.m_eType});
        }
        closedir(d);
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return std::tie(a.priority, a.time, a.retry, a.name, a.type) < std::tie(b.priority, b.time, b.retry, b.name, b.type);
    });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (static_cast<int>(keys.size()) != n) fprintf(stderr, "startup_bench: the baseline saw %zu names\n", keys.size());
    return ms;
}

// A bare listing of the root: every entry's name read, nothing else. Milliseconds.
double ListingMs(const std::string& queue, int n) {
    const auto start = Clock::now();
    int names = 0;
    if (DIR* d = opendir(queue.c_str())) {
        while (struct dirent* entry = readdir(d)) names += entry->d_name[0] != '.';
        closedir(d);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (names != n) fprintf(stderr, "startup_bench: the listing saw %d names\n", names);
    return ms;
}

// The daemon's own step before it can choose a file: read the root, parse, order. Milliseconds.
double ReadParseOrderMs(const std::string& queue, int n) {
    const auto start = Clock::now();
    size_t names = 0;
    int fd = open(queue.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        NameStore store;
        names = ReadRoot(fd, store).size();
        close(fd);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (static_cast<int>(names) != n) fprintf(stderr, "startup_bench: the scan read %zu names\n", names);
    return ms;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The scan's read-parse-order step against a bare listing of the same directory, alternating,
// with the directory in the page cache for both. Medians of each side and of the ratios.
void ReadStepAgainstListing(const std::string& queue, int n) {
    constexpr int kRounds = 7;
    std::vector<double> listing, scan, ratio;
    ListingMs(queue, n);   // warm both the cache and the code
    ReadParseOrderMs(queue, n);
    for (int round = 0; round < kRounds; ++round) {
        listing.push_back(ListingMs(queue, n));
        scan.push_back(ReadParseOrderMs(queue, n));
        ratio.push_back(scan.back() / listing.back());
    }
    printf("reading, parsing and ordering %d names in the scan: %.1f ms; a bare listing %.1f ms; ratio %.2f "
           "(medians of %d alternating rounds)\n", n, Median(scan), Median(listing), Median(ratio), kRounds);
    printf("| %-34s | %12.1f ms | %12.1f ms | %6.2f | <= 1.2 |\n",
           ("scan read-parse-order of " + std::to_string(n)).c_str(), Median(scan), Median(listing), Median(ratio));
}

// Starts korvend on the queue and returns the milliseconds from its exec to its first task's
// start; stops it at once afterwards. Checks that the first task was the urgent one.
double DaemonMs(const TempDir& dir, const std::string& queue, const std::string& stamps) {
    unlink(stamps.c_str());
    // One run slot: with more, the second task's thread may reach its plug-in first.
    WriteFile(dir / "korvend.rc", "QUEUE_A=\"" + queue + " 1 1\"\n");
    const char* other = getenv("KORVEN_BENCH_KORVEND");
    const std::string binary = other && *other ? other : KORVEND_BIN;
    testutil::Process daemon;
    const long long start = MonotonicNs();
    daemon.Start({binary, "-c", dir / "korvend.rc"}, testutil::EnvWith({"HOME=" + dir.path()}), dir / "out",
                 dir / "err");
    const bool ran = testutil::WaitFor([&] { return testutil::ReadFile(stamps).find('\n') != std::string::npos; },
                                       30 * 60 * 1000);
    daemon.Signal(SIGTERM);
    if (daemon.Wait(10 * 60 * 1000) != 0 || !ran) {
        fprintf(stderr, "startup_bench: the daemon did not run a task and stop cleanly\n%s%s",
                testutil::ReadFile(dir / "out").c_str(), testutil::ReadFile(dir / "err").c_str());
        exit(1);
    }
    long long at = 0;
    char tag[64] = "";
    if (sscanf(testutil::ReadFile(stamps).c_str(), "%lld %63s", &at, tag) != 2) {
        fprintf(stderr, "startup_bench: unreadable stamp file\n");
        exit(1);
    }
    if (strcmp(tag, "urgent") != 0) fprintf(stderr, "startup_bench: the first task to run was not the most urgent\n");
    return static_cast<double>(at - start) / 1e6;
}

// Puts every task file back into the root under its first name, for the next round.
void Restore(const std::string& queue, const std::string& stamps, int n) {
    for (const char* sub : {"/.scheduled", "/.retry", "/.failed"}) {
        std::string from = queue + sub;
        if (DIR* d = opendir(from.c_str())) {
            std::vector<std::string> names;
            while (struct dirent* entry = readdir(d))
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            closedir(d);
            for (const auto& name : names) unlink((from + "/" + name).c_str());
        }
    }
    // Simpler and as fast as renaming back: the files are small; make the missing ones again.
    if (DIR* d = opendir(queue.c_str())) {
        while (struct dirent* entry = readdir(d))
            if (entry->d_name[0] != '.') unlink((queue + "/" + entry->d_name).c_str());
        closedir(d);
    }
    unlink((queue + "/.korvend/attempts").c_str());
    FillQueue(queue, stamps, n);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);   // each size's figures as soon as they are measured
    std::vector<int> sizes;
    const bool readStepOnly = argc > 1 && strcmp(argv[1], "--read-step") == 0;
    for (int i = readStepOnly ? 2 : 1; i < argc; ++i) sizes.push_back(atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 100000};
    for (int n : sizes) {
        TempDir dir;
        const std::string queue = dir / "q", stamps = dir / "first-task";
        FillQueue(queue, stamps, n);
        sync();
        ReadStepAgainstListing(queue, n);
        if (readStepOnly) continue;
        const int rounds = n <= 100000 ? 3 : 1;
        double baseline = 1e18, daemon = 1e18;
        for (int round = 0; round < rounds; ++round) {
            if (round > 0) Restore(queue, stamps, n);
            baseline = std::min(baseline, BaselineMs(queue, n));
            daemon = std::min(daemon, DaemonMs(dir, queue, stamps));
        }
        printf("first task of %d files in the root: %.1f ms after the daemon's start; reading, parsing and "
               "ordering the names alone %.1f ms (goal: first task within 50 ms)\n", n, daemon, baseline);
        printf("| %-34s | %12.1f ms | %12.1f ms | %6.2f | <= 50 ms |\n",
               ("first task of " + std::to_string(n) + " in the root").c_str(), daemon, baseline, daemon / baseline);
    }
    return 0;
}
