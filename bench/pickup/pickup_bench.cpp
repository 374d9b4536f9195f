// pickup_bench - how soon a submitted task starts: the time from a task file's rename into the
// queue root (as a producer submits) to the start of its task, median over N submissions, with
// SCAN_ON_CHANGE="1" and with the timed scan alone (the baseline), measured in the same run.
//
// Usage: pickup_bench [N]   (default 10 submissions a side)
//
// Each submission comes at a random moment of the daemon's 5-second scan cycle (a pause drawn
// evenly from 0 to 5 s before it), so the baseline's median is near half a cycle. Tasks are
// plug-in tasks that record the monotonic clock when they start. KORVEN_BENCH_KORVEND names
// another korvend binary to measure.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

using testutil::TempDir;
using testutil::WriteFile;

namespace {

constexpr int kCycleMs = 5000;

long long MonotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void Fail(const TempDir& dir, const char* what) {
    fprintf(stderr, "pickup_bench: %s\n%s%s", what, testutil::ReadFile(dir / "out").c_str(),
            testutil::ReadFile(dir / "err").c_str());
    exit(1);
}

// Runs korvend with `settings` and submits `n` tasks one after another; returns the latency of
// each in milliseconds.
std::vector<double> Latencies(const std::string& settings, int n, std::mt19937& random) {
    TempDir dir;
    const std::string queue = dir / "q", stage = dir / "stage";
    mkdir(queue.c_str(), 0755);
    mkdir(stage.c_str(), 0755);
    WriteFile(dir / "korvend.rc", "QUEUE_A=\"" + queue + " 1 1\"\n" + settings);
    const char* other = getenv("KORVEN_BENCH_KORVEND");
    testutil::Process daemon;
    daemon.Start({other && *other ? other : KORVEND_BIN, "-c", dir / "korvend.rc"},
                 testutil::EnvWith({"HOME=" + dir.path()}), dir / "out", dir / "err");
    if (!testutil::WaitFor([&] { return testutil::ReadFile(dir / "out").find("Korvend started") != std::string::npos; }))
        Fail(dir, "the daemon did not start");
    std::uniform_int_distribution<int> pause(0, kCycleMs - 1);
    std::vector<double> latencies;
    for (int i = 0; i < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        char name[128];
        snprintf(name, sizeof name, "0010.20240101120000.J%d.S1.T20240101120000-%d.R0000.so", 100 + i, i);
        const std::string stamp = dir / ("stamp" + std::to_string(i));
        WriteFile(stage + "/" + name, std::string(STAMPPLUGIN_PATH) + " " + stamp + " task\n");
        const long long submitted = MonotonicNs();
        if (rename((stage + "/" + name).c_str(), (queue + "/" + name).c_str()) != 0) Fail(dir, "rename failed");
        if (!testutil::WaitFor([&] { return testutil::ReadFile(stamp).find('\n') != std::string::npos; }, 4 * kCycleMs))
            Fail(dir, "a submitted task did not start");
        long long started = 0;
        if (sscanf(testutil::ReadFile(stamp).c_str(), "%lld", &started) != 1) Fail(dir, "unreadable stamp file");
        latencies.push_back(static_cast<double>(started - submitted) / 1e6);
    }
    daemon.Signal(SIGTERM);
    if (daemon.Wait(60000) != 0) Fail(dir, "the daemon did not stop cleanly");
    return latencies;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    std::mt19937 random(static_cast<unsigned>(MonotonicNs()));
    const double woken = Median(Latencies("SCAN_ON_CHANGE=\"1\"\n", n, random));
    const double timed = Median(Latencies("", n, random));
    printf("submit-to-start latency, median of %d: %.1f ms with SCAN_ON_CHANGE=\"1\", %.1f ms with the timed scan "
           "alone; ratio %.4f (goal: within 100 ms with the setting)\n",
           n, woken, timed, woken / timed);
    printf("| %-34s | %12.1f ms | %12.1f ms | %6.4f | <= 100 ms |\n", "submit-to-start, SCAN_ON_CHANGE", woken, timed,
           woken / timed);
    return 0;
}
