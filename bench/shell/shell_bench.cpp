// shell_bench - shell tasks per second through korvend (2 run slots) against a baseline that
// spawns the same wrapper with 2 in flight and does the same file moves, in the same run; and
// next to a peer, task-spooler (`tsp`, 2 slots) draining the same wrapper jobs.
//
// The peer's queue is filled first while two jobs holding a lock occupy both slots; its time
// runs from the release of that lock until the last job has ended, so only the draining is
// compared (korvend's figure includes its start and its scan). Without `tsp` on the PATH the
// peer's row says so and the rest runs all the same.
//
// Usage: shell_bench [N]   (default 2000 tasks; three alternating rounds, best of each)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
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

// The outcome journal is on, as in the installed configuration; KORVEN_BENCH_JOURNAL=0 turns it
// off, to measure what it costs.
std::string JournalLine(const std::string& directory) {
    const char* setting = getenv("KORVEN_BENCH_JOURNAL");
    return setting && std::string(setting) == "0" ? "" : "JOURNAL_DIR=\"" + directory + "\"\n";
}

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

// Whether a queue directory holds no task files: only the daemon's own dot entries (the three
// subdirectories and the attempt record).
bool NoTaskFiles(const std::string& queue) {
    for (const auto& name : ListDir(queue))
        if (name[0] != '.') return false;
    return true;
}

double DaemonRate(int n) {
    TempDir dir;
    std::string home = dir / "home";
    mkdir(home.c_str(), 0755);
    WriteFile(home + "/runshellcmd.sh", kWrapper, 0755);
    std::string queue = dir / "q";
    FillQueue(queue, n);
    WriteFile(dir / "korvend.rc", "QUEUE_A=\"" + queue + " 2 2\"\n" + JournalLine(dir / "journal"));

    testutil::Process daemon;
    auto start = Clock::now();
    daemon.Start({KORVEND_BIN, "-c", dir / "korvend.rc"},
                 testutil::EnvWith({"HOME=" + dir.path(), "KORVEND_HOME=" + home}), dir / "out", dir / "err");
    // Poll gently: the poller shares the machine with the daemon and its children.
    bool done = false;
    for (auto deadline = start + std::chrono::minutes(10); Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (ListDir(queue + "/.scheduled").empty() && NoTaskFiles(queue)) {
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

// Runs `tsp` with `args` and the environment of this process (TS_SOCKET names the private
// server), its output discarded; returns its exit status, or -1 when it could not be run.
int Tsp(std::vector<std::string> args) {
    args.insert(args.begin(), "tsp");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);   // "queue full" at -B
    pid_t pid;
    int rc = posix_spawnp(&pid, "tsp", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool HaveTsp() {
    std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    for (size_t from = 0; from <= path.size();) {
        size_t colon = path.find(':', from);
        if (colon == std::string::npos) colon = path.size();
        if (access((path.substr(from, colon - from) + "/tsp").c_str(), X_OK) == 0) return true;
        from = colon + 1;
    }
    return false;
}

// task-spooler draining the same wrapper jobs with 2 slots: job output is not kept (-n), as
// korvend keeps none per task. Every waiting job holds a connection to its server, which takes
// about a thousand: jobs are queued without blocking (-B) until it refuses more, and `drained`
// receives how many it ran. Returns jobs per second, or 0 when the peer failed.
double TaskSpoolerRate(int n, int& drained) {
    TempDir dir;
    std::string wrapper = dir / "runshellcmd.sh";
    WriteFile(wrapper, kWrapper, 0755);
    std::string queue = dir / "q";
    FillQueue(queue, n);
    // A private server: its socket and any output files stay in the temporary directory.
    setenv("TS_SOCKET", (dir / "tsp.socket").c_str(), 1);
    setenv("TMPDIR", dir.path().c_str(), 1);
    std::string lock = dir / "release";
    int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    double rate = 0;
    drained = 0;
    if (held >= 0 && flock(held, LOCK_EX) == 0 && Tsp({"-S", "2"}) == 0) {
        bool queued = Tsp({"-n", "flock", "-s", lock, "true"}) == 0 && Tsp({"-n", "flock", "-s", lock, "true"}) == 0;
        int jobs = 0;
        for (; queued && jobs < n; ++jobs) {
            std::string file = queue + "/" + TaskName(jobs);
            int rc = Tsp({"-B", "-n", wrapper, "-s", "-r", "0", "-R", "-f", file});
            if (rc == 2) break;   // the server's queue is full
            queued = rc == 0;
        }
        // A fresh server numbers its jobs from 0: the two holders, then the jobs.
        auto start = Clock::now();
        flock(held, LOCK_UN);
        if (queued && jobs >= 2 && Tsp({"-w", std::to_string(jobs + 1)}) == 0 && Tsp({"-w", std::to_string(jobs)}) == 0) {
            rate = jobs / std::chrono::duration<double>(Clock::now() - start).count();
            drained = jobs;
        }
        Tsp({"-K"});
    }
    if (held >= 0) close(held);
    unsetenv("TS_SOCKET");
    unsetenv("TMPDIR");
    if (rate == 0) fprintf(stderr, "shell_bench: task-spooler did not run every job\n");
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 2000;
    // Alternate the two and keep each one's best round, so a busy moment hurts neither side alone.
    const bool peer = HaveTsp();
    double baseline = 0, daemon = 0, spooler = 0;
    std::vector<double> ratios;   // korvend against task-spooler, round by round
    int drained = 0;              // jobs task-spooler took of the n
    for (int round = 0; round < 3; ++round) {
        baseline = std::max(baseline, BaselineRate(n));
        double own = DaemonRate(n);
        daemon = std::max(daemon, own);
        if (peer) {
            double other = TaskSpoolerRate(n, drained);
            spooler = std::max(spooler, other);
            if (other > 0) ratios.push_back(own / other);
        }
    }
    printf("| %-34s | %12.0f /s | %12.0f /s | %6.2f | >= 0.9 |\n", "shell tasks, 2 slots", daemon, baseline,
           daemon / baseline);
    if (!peer) {
        printf("| %-34s | %12.0f /s | %15s | %6s | >= 2 |\n", "shell tasks against task-spooler", daemon,
               "tsp missing", "-");
        return 0;
    }
    if (ratios.empty()) return 1;
    std::sort(ratios.begin(), ratios.end());
    printf("shell tasks against task-spooler (2 slots, timed from the release of its filled queue): "
           "ratio per round");
    for (double r : ratios) printf(" %.2f", r);
    printf(", median %.2f\n", ratios[ratios.size() / 2]);
    if (drained < n)
        printf("task-spooler queues at most about 1,000 waiting jobs: it drained %d of the %d files a round\n",
               drained, n);
    printf("| %-34s | %12.0f /s | %12.0f /s | %5.2fx | >= 2x |\n", "shell tasks against task-spooler", daemon,
           spooler, daemon / spooler);
    return 0;
}
