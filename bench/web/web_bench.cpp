// web_bench - korvweb's overview (GET /api/overview: every queue's counts, its running attempts
// and the rates of the last minute and hour) on a queue with N waiting files in its root and a
// journal of about M megabytes as korvend writes it (a totals line every 64 KiB), the last attempts
// within the last hour:
//   1. the median time of the overview's answer, the figure with the goal of 200 ms, against the
//      least any reader of those figures must do, measured in the same run: listing the queue's
//      directories (names counted, nothing else) and reading the journal's last 256 KiB; and
//      korvctl status --json on the same tree for comparison;
//   2. korvweb's resident size, the goal 30 MB: its peak (VmHWM) and what it keeps once the
//      answers are given (VmRSS a second after the last);
//   3. the daemon's throughput with 20 live views open (each following a task that waits behind
//      the others, so each looks at the queue and the journal every second; a live view needs the
//      token) against none: K quick shell tasks, from korvend's start to the journal's K-th end
//      (the ratio should be 1). K=0 leaves this part out.
//
// Usage: web_bench [N=100000] [M=20] [K=300]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>

#include "../korvctlrun.h"
#include "journal.h"
#include "journalreader.h"
#include "journaltotals.h"
#include "testutil.h"

using testutil::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// The ends in the journals of `dir` of tasks whose file names hold `mark`.
int EndsOf(const std::string& dir, const std::string& mark) {
    int ends = 0;
    for (const std::string& name : testutil::ListDir(dir)) {
        const std::string text = testutil::ReadFile(dir + "/" + name);
        for (size_t at = text.find(" end "); at != std::string::npos; at = text.find(" end ", at + 1)) {
            const size_t line = text.find('\n', at);
            if (text.substr(at, line == std::string::npos ? std::string::npos : line - at).find(mark) != std::string::npos)
                ++ends;
        }
    }
    return ends;
}

// Seconds korvend takes for `k` quick shell tasks, with `views` live views of korvweb open on tasks
// that wait behind them.
double DrainSeconds(int k, int views) {
    TempDir dir;
    const std::string q = dir / "q";
    for (const char* sub : {"", "/.scheduled", "/.retry", "/.failed"}) mkdir((q + sub).c_str(), 0755);
    mkdir((dir / "home").c_str(), 0755);
    testutil::WriteFile(dir / "home" / "runshellcmd.sh", testutil::ReadFile(std::string(DIST_DIR) + "/runshellcmd.sh"),
                        0755);
    testutil::WriteFile(dir / "k.rc", "QUEUE_MAIN=\"q 4 4\"\nJOURNAL_DIR=\"journal\"\n");
    const std::vector<std::string> env =
        testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + (dir / "home"), "KORVEND_CONFIG=" + (dir / "k.rc"),
                           "KORVEND_TASK_OUTPUT=" + (dir / "output"), "VAR"});
    char name[160];
    for (int i = 0; i < k; ++i) {
        snprintf(name, sizeof name, "/0010.20240101120000.quick%d.sh", i);
        testutil::WriteFile(q + name, "exit 0\n");
    }
    for (int i = 0; i < views; ++i) {
        snprintf(name, sizeof name, "/0999.20240101120000.watched%d.sh", i);
        testutil::WriteFile(q + name, "echo watched\n");
    }
    testutil::Process web;
    std::vector<std::thread> viewers;
    std::atomic<bool> done{false};
    if (views > 0) {
        web.Start({KORVWEB_BIN, "-c", dir / "k.rc", "--listen", "127.0.0.1:0", "--token-file", dir / "token"}, env,
                  dir / "web.out", dir / "web.err");
        testutil::WaitFor([&] { return testutil::ReadFile(dir / "web.out").find("token in") != std::string::npos; });
        const std::string out = testutil::ReadFile(dir / "web.out");
        const int port = atoi(out.c_str() + out.find(':', out.find("127.0.0.1")) + 1);
        std::string token = testutil::ReadFile(dir / "token");
        if (!token.empty() && token.back() == '\n') token.pop_back();
        for (int i = 0; i < views; ++i)
            viewers.emplace_back([&, i, port, token] {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(300, 0);
                const std::string path = "/api/queues/MAIN/tasks/0999.20240101120000.watched" + std::to_string(i) +
                                         ".sh/output";
                client.Get(path.c_str(), {{"Authorization", "Bearer " + token}},
                           [&](const char*, size_t) { return !done.load(); });
            });
        std::this_thread::sleep_for(std::chrono::seconds(2));   // every view open and looking
    }
    testutil::Process daemon;
    const auto start = Clock::now();
    daemon.Start({KORVEND_BIN, "-c", dir / "k.rc"}, env, dir / "out", dir / "err", dir.path());
    testutil::WaitFor([&] { return EndsOf(dir / "journal", "quick") >= k; }, 600000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    daemon.Signal(SIGTERM);
    daemon.Wait(60000);
    web.Signal(SIGTERM);
    for (std::thread& viewer : viewers) viewer.join();
    web.Wait(20000);
    return seconds;
}

// A figure of /proc/<pid>/status in kB: "VmRSS" (resident now) or "VmHWM" (the peak).
long StatusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return atol(line.c_str() + field.size() + 1);
    return -1;
}

// The least a reader of the overview's figures does: the names of the queue's four directories
// counted, and the journal's last 256 KiB read. Returns the names counted.
long BareReading(const std::string& q, const std::string& journalPath) {
    long names = 0;
    for (const char* sub : {"", "/.scheduled", "/.retry", "/.failed"}) {
        DIR* dir = opendir((q + sub).c_str());
        if (!dir) continue;
        while (struct dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++names;
        closedir(dir);
    }
    int fd = open(journalPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        static char tail[256 * 1024];
        struct stat st;
        if (fstat(fd, &st) == 0 && pread(fd, tail, sizeof tail, std::max<off_t>(0, st.st_size - off_t{sizeof tail})) < 0)
            names = -1;
        close(fd);
    }
    return names;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? atoi(argv[1]) : 100000;
    const int megabytes = argc > 2 ? atoi(argv[2]) : 20;
    const int quick = argc > 3 ? atoi(argv[3]) : 300;
    TempDir dir;
    const std::string q = dir / "q", journalDir = dir / "journal", config = dir / "k.rc";
    mkdir(q.c_str(), 0755);
    for (const char* sub : {"/.scheduled", "/.retry", "/.failed"}) mkdir((q + sub).c_str(), 0755);
    mkdir(journalDir.c_str(), 0755);
    testutil::WriteFile(config, "QUEUE_MAIN=\"" + q + " 2 1\"\nJOURNAL_DIR=\"journal\"\n");
    char name[160];
    for (int i = 0; i < n; ++i) {
        snprintf(name, sizeof name, "%s/0050.20240101120000.J%d.S1.T20240101120000-%d.R0001.sh", q.c_str(),
                 100000 + i, i);
        int fd = open(name, O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) close(fd);
    }
    // Attempts up to now, ten a second, until the journal has its size.
    std::string journal;
    const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
    std::vector<std::string> lines;
    for (int i = 0; journal.size() < static_cast<size_t>(megabytes) << 20; ++i) {
        const std::string head = " queue=" + q + " pid=4242 slot=" + std::to_string(i % 8) +
                                 " kind=sh retry=0 file=0050.20240101120000_0.J" + std::to_string(i) +
                                 ".S1.T20240101120000-" + std::to_string(i) + ".R0001.sh";
        journal += head + head + std::string(100, ' ');   // sized first (start and end), written below in time order
        lines.push_back(head);
    }
    journal.clear();
    const int64_t count = static_cast<int64_t>(lines.size());
    JournalTotals totals;
    size_t lastTotals = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t at = now - (count - i) * 100;
        for (const std::string& line :
             {JournalTime(at) + " start" + lines[static_cast<size_t>(i)],
              JournalTime(at + 20) + " end" + lines[static_cast<size_t>(i)] + " result=0 exit=" +
                  (i % 10 ? "0 ms=20 to=done" : "3 ms=20 to=retry")}) {
            journal += line + "\n";
            totals.Apply(line);
        }
        // As korvend writes them: a totals line after at most 64 KiB of other lines.
        if (journal.size() - lastTotals >= static_cast<size_t>(kTotalsEveryBytes) - 512) {
            journal += JournalTime(at + 20) + " " + TotalsLineBody(totals, q, 4242) + "\n";
            lastTotals = journal.size();
        }
    }
    const std::string journalPath = JournalPathFor(journalDir, q);
    testutil::WriteFile(journalPath, journal);

    testutil::Process web;
    web.Start({KORVWEB_BIN, "-c", config, "--listen", "127.0.0.1:0", "--read-only"},
              testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_CONFIG=" + config}), dir / "web.out", dir / "web.err");
    if (!testutil::WaitFor([&] { return testutil::ReadFile(dir / "web.out").find("read-only") != std::string::npos; },
                           60000)) {
        fprintf(stderr, "web_bench: korvweb did not start: %s\n", testutil::ReadFile(dir / "web.err").c_str());
        return 1;
    }
    const std::string out = testutil::ReadFile(dir / "web.out");
    const int port = atoi(out.c_str() + out.find(':', out.find("127.0.0.1")) + 1);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    std::vector<double> answers, bare;
    size_t bytes = 0;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        auto res = client.Get("/api/overview");
        answers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200 || res->body.find("\"count\":" + std::to_string(n)) == std::string::npos) {
            fprintf(stderr, "web_bench: the overview failed or did not count %d waiting files\n", n);
            return 1;
        }
        bytes = res->body.size();
        start = Clock::now();
        if (BareReading(q, journalPath) < n) {
            fprintf(stderr, "web_bench: the bare listing did not find %d names\n", n);
            return 1;
        }
        bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double overviewMs = Median(answers), bareMs = Median(bare);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long afterKb = StatusKb(web.pid(), "VmRSS"), peakKb = StatusKb(web.pid(), "VmHWM");

    std::vector<double> status;
    for (int round = 0; round < 5; ++round)
        status.push_back(RunKorvctl({KORVCTL_BIN, "status", "--json"}, dir.path(), config, "web_bench").wallMs);
    const double statusMs = Median(status);

    printf("| %-34s | %12.0f ms | %12.1f ms | %6.2f | <= 200 ms |\n",
           ("web overview, " + std::to_string(n) + " waiting").c_str(), overviewMs, bareMs, overviewMs / bareMs);
    printf("| %-34s | %12.1f MB | %12.1f MB | %6.2f | <= 30 MB  |\n", "web resident after / peak", afterKb / 1024.0,
           peakKb / 1024.0, static_cast<double>(afterKb) / peakKb);
    printf("korvweb: GET /api/overview %.0f ms (median of 7, the first %.0f ms; %zu bytes) with %d waiting files and a journal of "
           "%zu bytes (%lld attempts); the bare reading (names of the four directories counted, the journal's last "
           "256 KiB read) %.1f ms, ratio %.2f; korvctl status --json on the same tree %.0f ms; korvweb resident "
           "%.1f MB after the answers, peak %.1f MB (goal <= 30 MB)\n",
           overviewMs, answers.front(), bytes, n, journal.size(), static_cast<long long>(count), bareMs, overviewMs / bareMs, statusMs,
           afterKb / 1024.0, peakKb / 1024.0);
    // The queue's page of its first 100 waiting tasks: a page, whatever the queue holds.
    std::vector<double> pages;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        auto res = client.Get("/api/queues/MAIN/tasks?state=new&limit=100");
        pages.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200 || res->body.find("\"total\":" + std::to_string(n)) == std::string::npos) {
            fprintf(stderr, "web_bench: the queue's page failed or did not count %d waiting files\n", n);
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    printf("korvweb: GET /api/queues/MAIN/tasks?state=new&limit=100 %.0f ms (median of 3); resident %.1f MB after, "
           "peak %.1f MB\n", Median(pages), StatusKb(web.pid(), "VmRSS") / 1024.0, StatusKb(web.pid(), "VmHWM") / 1024.0);
    web.Signal(SIGTERM);
    web.Wait(20000);
    if (quick <= 0) return 0;

    const double alone = DrainSeconds(quick, 0), watched = DrainSeconds(quick, 20);
    printf("| %-34s | %12.2f s  | %12.2f s  | %6.2f | ~1        |\n", "daemon, 20 live views open", watched, alone,
           watched / alone);
    printf("korvend: %d quick shell tasks in %.2f s with 20 live views of korvweb open, %.2f s without\n", quick,
           watched, alone);
    return 0;
}
