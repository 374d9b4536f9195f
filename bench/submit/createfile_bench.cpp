// createfile_bench.cpp - how fast producers can queue tasks through parvex.so.
//
// Each case runs for a fixed time in 1 or 2 forked producer processes, in a fresh temporary tree
// with its own IPC keys. The baseline writes the same content to TMP and renames it into the
// queue, which is the least any producer must do; createFile adds the task counter under the
// semaphore, the priority lookup and its log lines (six per call, each with its own open, entry
// and close of the system log). Baseline and createFile runs alternate, several rounds; the
// figures are the medians of each side and of the ratios of adjacent runs.
//
// The log's share is shown under three settings: the log calls stubbed out (the library's own
// cost), no system-log daemon (each entry then costs a socket, a failed connect and a close),
// and a daemon that takes every entry. A daemon already listening on /dev/log serves the last;
// otherwise the benchmark lends one, a small process that reads and drops the entries, in a
// mount namespace of its own with a private /dev (so nothing on the machine changes). Likewise a
// listening daemon is hidden from the no-daemon runs by an empty private /dev. Both need root
// (CAP_SYS_ADMIN); without it the setting that needs them is reported as not measured.
//
// Usage: createfile_bench [seconds per run (1)] [rounds (3)]
// KORVEN_BENCH_PARVEX names another parvex.so to measure (an older build, for a before and after).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Removes the files one run left, so that every run starts on empty directories.
void emptyRunDirectories() {
    for (const char* sub : {"/base", "/var/taskqueue", "/tmp"}) {
        const std::string dir = g_root + sub;
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (struct dirent* entry = readdir(d))
                if (entry->d_name[0] != '.') names.push_back(entry->d_name);
            closedir(d);
        }
        for (const std::string& name : names) unlink((dir + "/" + name).c_str());
    }
}

// Where the producers' log entries go.
enum class LogSetting { Stubbed, NoDaemon, Daemon };

// Whether a process on this machine takes entries at /dev/log.
bool logDaemonListens() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    bool listens = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return listens;
}

// Gives this (single-threaded) process and its children an empty private /dev, so that the
// machine's /dev/log is out of sight. Empty `why` on success.
std::string privateDev() {
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace (") + strerror(errno) + ")";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=64k") != 0)
        return std::string("no private /dev (") + strerror(errno) + ")";
    return "";
}

// A process that takes every entry sent to /dev/log (in this process's view) and drops it: the
// least a log daemon does; it ends with the process that lends it. Its pid, or -1 with `why` set.
// `unrelated` is a descriptor the listener must not hold open.
pid_t lendListener(int unrelated, std::string& why) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod("/dev/log", 0666) != 0) {
        why = std::string("no listener on /dev/log (") + strerror(errno) + ")";
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(unrelated);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char entry[8192];
        for (;;)
            if (recv(fd, entry, sizeof entry, 0) < 0 && errno != EINTR) _exit(0);
    }
    close(fd);
    return pid;
}

struct Figures {
    double mine = 0, base = 0, ratio = 0;   // medians: calls/s, calls/s, ratio of adjacent runs
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The figures of one setting for 1 and 2 producers, measured in a child process that applies
// the setting; false with `why` when it cannot be applied here.
bool measureSetting(LogSetting setting, double seconds, int rounds,
                    const std::function<long(Clock::time_point)>& createLoop, Figures out[2], std::string& why,
                    std::string& label) {
    const bool listens = logDaemonListens();
    label = setting == LogSetting::Stubbed ? "stubbed"
            : setting == LogSetting::NoDaemon ? "no daemon"
            : listens ? "daemon (machine's)" : "daemon (lent)";
    struct Reply {
        bool ok;
        Figures figures[2];
        char why[160];
    } reply = {};
    int fds[2];
    if (pipe(fds) != 0) return false;
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::string problem;
        pid_t listener = -1;
        if ((setting == LogSetting::NoDaemon && listens) || (setting == LogSetting::Daemon && !listens)) {
            problem = privateDev();
            if (problem.empty() && setting == LogSetting::Daemon) listener = lendListener(fds[1], problem);
        }
        reply.ok = problem.empty();
        snprintf(reply.why, sizeof reply.why, "%s", problem.c_str());
        g_quietLog = setting == LogSetting::Stubbed;
        for (int p = 0; reply.ok && p < 2; ++p) {
            std::vector<double> mine, base, ratio;
            for (int r = 0; r < rounds; ++r) {
                base.push_back(rate(p + 1, seconds, baseline));
                emptyRunDirectories();
                mine.push_back(rate(p + 1, seconds, createLoop));
                emptyRunDirectories();
                ratio.push_back(mine.back() / base.back());
            }
            reply.figures[p] = {median(mine), median(base), median(ratio)};
        }
        if (listener > 0) {
            kill(listener, SIGKILL);
            waitpid(listener, nullptr, 0);
        }
        ssize_t n = write(fds[1], &reply, sizeof reply);
        _exit(n == sizeof reply ? 0 : 1);
    }
    close(fds[1]);
    bool got = read(fds[0], &reply, sizeof reply) == sizeof reply;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    if (!got) {
        why = "the measuring process failed";
        return false;
    }
    why = reply.why;
    out[0] = reply.figures[0];
    out[1] = reply.figures[1];
    return reply.ok;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 3;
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

    const char* other = getenv("KORVEN_BENCH_PARVEX");
    void* handle = dlopen(other && *other ? other : PARVEX_SO, RTLD_LAZY);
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

    struct Row {
        std::string label;
        int procs;
        Figures f;
    };
    std::vector<Row> rows;  // the real-log figures, for the summary table of bench/run
    printf("createFile with a given job identifier vs. write to TMP + rename\n");
    const bool listens = logDaemonListens();
    printf("(%.1f s per run, medians of %d alternating rounds; a system-log daemon %s on /dev/log)\n", seconds,
           rounds, listens ? "listens" : "does not listen");
    printf("%-10s %-19s %13s %12s %7s %9s %9s\n", "producers", "system log", "createFile/s", "baseline/s", "ratio",
           "us/call", "us/base");
    for (LogSetting setting : {LogSetting::Stubbed, LogSetting::NoDaemon, LogSetting::Daemon}) {
        Figures figures[2];
        std::string why, label;
        if (!measureSetting(setting, seconds, rounds, createLoop, figures, why, label)) {
            printf("%-10s %-19s not measured: %s\n", "1, 2", label.c_str(), why.c_str());
            continue;
        }
        for (int p = 0; p < 2; ++p) {
            const Figures& f = figures[p];
            // Time per call as one producer sees it.
            printf("%-10d %-19s %13.0f %12.0f %7.2f %9.1f %9.1f\n", p + 1, label.c_str(), f.mine, f.base, f.ratio,
                   1e6 * (p + 1) / f.mine, 1e6 * (p + 1) / f.base);
            if (setting != LogSetting::Stubbed) rows.push_back({label, p + 1, f});
        }
    }
    printf("\ngenerateJobID (job counter under the lock file; a busy lock costs a 10-989 ms pause)\n");
    printf("%-12s %14s\n", "producers", "calls/s");
    for (int procs : {1, 2}) printf("%-12d %14.1f\n", procs, rate(procs, seconds, generateLoop));
    for (const Row& r : rows) {
        // The machine's own log, as it is, keeps the row's plain name, which earlier builds gave their
        // only row (bench/compare pairs rows by name); the setting made for the run is named.
        const bool asItIs = r.label == (listens ? "daemon (machine's)" : "no daemon");
        std::string label = "createFile, " + std::to_string(r.procs) + (r.procs == 1 ? " producer" : " producers") +
                            (asItIs ? "" : ", log " + r.label);
        printf("| %-34s | %12.0f /s | %12.0f /s | %6.2f | >= 0.5 |\n", label.c_str(), r.f.mine, r.f.base, r.f.ratio);
    }

    dlclose(handle);
    int shm = shmget(key, 0, 0);
    if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    int sem = semget(key + 1, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
    removeTree(g_root);
    return 0;
}
