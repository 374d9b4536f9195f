// createfile_bench.cpp - how fast producers can queue tasks through parvex.so.
//
// Each case runs for a fixed time in 1 or 2 forked producer processes, in a fresh temporary tree
// with its own IPC keys. The baseline writes the same content to TMP and renames it into the
// queue, which is the least any producer must do; createFile adds the task counter under the
// semaphore, the priority lookup and its log lines (one open, entry and close of the system log
// each, about seven per call). Usage: createfile_bench [seconds per run]
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The benchmark interposes the system-log calls that parvex.so makes, so that it can show the
// library's own cost apart from the log's: with g_quietLog set they do nothing, otherwise they
// forward to the C library.
static bool g_quietLog = false;

template <typename Fn>
static Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

extern "C" {
void openlog(const char* ident, int option, int facility) {
    static auto real = next<void (*)(const char*, int, int)>("openlog");
    if (!g_quietLog) real(ident, option, facility);
}
void closelog() {
    static auto real = next<void (*)()>("closelog");
    if (!g_quietLog) real();
}
void vsyslog(int priority, const char* format, va_list ap) {
    static auto real = next<void (*)(int, const char*, va_list)>("vsyslog");
    if (!g_quietLog) real(priority, format, ap);
}
void __vsyslog_chk(int priority, int, const char* format, va_list ap) { vsyslog(priority, format, ap); }
void syslog(int priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}
void __syslog_chk(int priority, int, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}
}

namespace {

using Clock = std::chrono::steady_clock;
using CreateFn = int (*)(const char*, const char*, const char*, const char*, const char*, const char*, const char*, int);
using GenerateFn = char* (*)();

const char kCommand[] = "/opt/app/bin/nightly-report --customer 4711 --format pdf";
const char kJobInfo[] = "report for customer 4711";

std::string g_root;

void mkdirs(const std::vector<std::string>& dirs) {
    for (const auto& d : dirs) mkdir((g_root + "/" + d).c_str(), 0755);
}

void removeTree(const std::string& path) {
    nftw(path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// Runs `body` (which counts its calls until the deadline) in `procs` processes at once and
// returns the total calls per second.
double rate(int procs, double seconds, const std::function<long(Clock::time_point)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<pid_t> children;
    for (int p = 0; p < procs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            srand(static_cast<unsigned>(getpid()));
            long calls = body(deadline);
            ssize_t n = write(fds[1], &calls, sizeof calls);
            _exit(n == sizeof calls ? 0 : 1);
        }
        children.push_back(pid);
    }
    long total = 0;
    for (int p = 0; p < procs; ++p) {
        long calls = 0;
        if (read(fds[0], &calls, sizeof calls) == sizeof calls) total += calls;
    }
    for (pid_t c : children) waitpid(c, nullptr, 0);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    close(fds[0]);
    close(fds[1]);
    return total / elapsed;
}

long baseline(Clock::time_point deadline) {
    const std::string tmp = g_root + "/tmp/", queue = g_root + "/base/";
    std::string content = std::string(kCommand) + "\n" + kJobInfo + "\n";
    long calls = 0;
    char name[256];
    while (Clock::now() < deadline) {
        snprintf(name, sizeof name, "0100.20240101120000.J1.S0.T20240101120000-%d-%ld.R0000.sh", getpid(), calls);
        std::string from = tmp + name, to = queue + name;
        int fd = open(from.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size()) || close(fd) != 0 ||
            rename(from.c_str(), to.c_str()) != 0) {
            perror("baseline");
            _exit(2);
        }
        ++calls;
    }
    return calls;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    char tmpl[] = "/tmp/korvbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_root = tmpl;
    mkdirs({"data", "data/korvend", "var", "var/taskqueue", "tmp", "conf", "home", "locks", "base"});
    FILE* prio = fopen((g_root + "/home/priorities.cfg").c_str(), "w");
    fputs("normal=100\n", prio);
    fclose(prio);
    int key = 0x4b000000 | (getpid() & 0xffffff);
    setenv("DATA", (g_root + "/data").c_str(), 1);
    setenv("VAR", (g_root + "/var").c_str(), 1);
    setenv("TMP", (g_root + "/tmp").c_str(), 1);
    setenv("CONF", (g_root + "/conf").c_str(), 1);
    setenv("KORVEND_HOME", (g_root + "/home").c_str(), 1);
    setenv("LOCK_VAR", (g_root + "/locks").c_str(), 1);
    setenv("SHARED_KORVEND_TASKID", std::to_string(key).c_str(), 1);
    setenv("SEMAPHORE_KORVEND_TASKID", std::to_string(key + 1).c_str(), 1);

    void* handle = dlopen(PARVEX_SO, RTLD_LAZY);
    if (!handle) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<CreateFn>(dlsym(handle, "createFile"));
    auto generate = reinterpret_cast<GenerateFn>(dlsym(handle, "generateJobID"));
    if (create("normal", kCommand, nullptr, nullptr, "J1", nullptr, kJobInfo, 0) != 0) {
        fprintf(stderr, "createFile failed; see the system log\n");
        return 1;
    }

    auto createLoop = [&](Clock::time_point deadline) {
        long calls = 0;
        while (Clock::now() < deadline) {
            if (create("normal", kCommand, nullptr, nullptr, "J1", nullptr, kJobInfo, 0) != 0) _exit(3);
            ++calls;
        }
        return calls;
    };
    auto generateLoop = [&](Clock::time_point deadline) {
        long calls = 0;
        while (Clock::now() < deadline) {
            char* id = generate();
            if (!id) _exit(4);
            delete[] id;
            ++calls;
        }
        return calls;
    };

    // Other work on the machine disturbs single runs: each figure is the best of three, and the
    // baseline and createFile runs alternate so both meet the same conditions.
    const int kRounds = 3;
    struct Row {
        int procs;
        double mine, base;
    };
    std::vector<Row> rows;  // the real-log figures, for the summary table of bench/run
    printf("createFile with a given job identifier vs. write to TMP + rename\n");
    printf("(%.1f s per run, best of %d; system log socket /dev/log %s)\n", seconds, kRounds,
           access("/dev/log", W_OK) == 0 ? "present" : "absent");
    printf("%-12s %-10s %14s %14s %8s\n", "producers", "log calls", "createFile/s", "baseline/s", "ratio");
    for (int procs : {1, 2}) {
        for (bool quiet : {false, true}) {
            double base = 0, mine = 0;
            for (int r = 0; r < kRounds; ++r) {
                base = std::max(base, rate(procs, seconds, baseline));
                g_quietLog = quiet;
                mine = std::max(mine, rate(procs, seconds, createLoop));
                g_quietLog = false;
            }
            printf("%-12d %-10s %14.0f %14.0f %8.2f\n", procs, quiet ? "stubbed" : "real", mine, base, mine / base);
            if (!quiet) rows.push_back({procs, mine, base});
        }
    }
    printf("\ngenerateJobID (job counter under the lock file; a busy lock costs a 10-989 ms pause)\n");
    printf("%-12s %14s\n", "producers", "calls/s");
    for (int procs : {1, 2}) printf("%-12d %14.1f\n", procs, rate(procs, seconds, generateLoop));
    for (const Row& r : rows) {
        std::string label = "createFile, " + std::to_string(r.procs) + (r.procs == 1 ? " producer" : " producers");
        printf("| %-34s | %12.0f /s | %12.0f /s | %6.2f | >= 0.5 |\n", label.c_str(), r.mine, r.base, r.mine / r.base);
    }

    dlclose(handle);
    int shm = shmget(key, 0, 0);
    if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    int sem = semget(key + 1, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
    removeTree(g_root);
    return 0;
}
