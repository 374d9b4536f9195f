// korvend.cpp - the daemon's entry, signals, main loop and stop.
//
// Start-up builds every queue from the configuration file (startup.cpp), then the main loop scans each queue
// every 5 seconds (and, with SCAN_ON_CHANGE="1", also when a file arrives in its root) until a
// signal asks for a stop. A hard stop waits for every running task; a
// soft stop waits at most a shared budget and, when that runs out, takes the stop back.
#include "korvend.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "clock.h"
#include "configline.h"
#include "configreader.h"
#include "culprit.h"
#include "failurehook.h"
#include "procgroup.h"
#include "control.h"
#include "javacall.h"
#include "journal.h"
#include "mythread.h"
#include "peercheck.h"
#include "queuelockfile.h"
#include "queueorder.h"
#include "runas.h"
#include "taskoutput.h"
#include "statedir.h"
#include "scanwake.h"
#include "scheduler.h"
#include "sdnotify.h"
#include "startup.h"
#include "somanager.h"
#include "operlog.h"
#include "queuedirs.h"
#include "task.h"
#include "taskcgroup.h"

bool g_isProfile = false;
std::atomic<bool> g_isTerminated{false};
std::atomic<bool> g_isSoftStopped{false};
int MaxFailedRetry = 60;
int g_nJavaPort = 0;
int g_nJavaReplyTimeout = 0;
char g_strJavaServer[] = "127.0.0.1";
long long g_nMaxTaskFileSize = kDefaultMaxTaskFileSize;
int g_nKillGraceSec = korven::kDefaultKillGraceSec;
bool g_bEndTaskChildren = false;

namespace {

constexpr int kDefaultJavaPort = 5555;
constexpr unsigned kDefaultSoftStopSeconds = 5;
constexpr int kScanPauseMs = 5000;
constexpr int kStopCheckMs = 20;
constexpr int kThreadEndWaitMs = 2000;   // a worker past its last task leaves in microseconds
constexpr int kControlCheckMs = 1000;   // holds, cancels and time limits are looked at this often
constexpr unsigned kStopWatchMs = 100;  // a stop looks this often whether a task it waits for ended
constexpr int kWakeSpacingMs = 100;     // SCAN_ON_CHANGE: a queue is scanned at most this often
// The system log's socket: without it (no syslog daemon) the operator log is also written to stderr.
const char* const kSyslogSocket = "/dev/log";

std::atomic<int> g_segvCount{0};
std::atomic<int> g_stopSignals{0};   // stop signals received: a stop that waits answers a further one
static_assert(std::atomic<int>::is_always_lock_free, "the SIGSEGV counter is written by a handler");

const char kUsage[] =
    "\nUsage:\n\n  korvend [-d] [-c <config file>] [-s <timeout>] [-p <port>] [-h] \n"
    "   -d                : debug mode\n"
    "   -s <timeout>      : timeout for soft stop in seconds; default is 2 secs\n"
    "   -c <config file>  : use this config file instead of the default one\n"
    "   -p <port>         : use this port for running the java sceduler instead of\n"
    "                       the config file setting\n"
    "   -h                : print this message\n";

// ---------------------------------------------------------------------------------------------
// Output

int reportError(int withUsage, int exitCode, const char* format, ...) __attribute__((format(printf, 3, 4)));

int reportError(int withUsage, int exitCode, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    if (withUsage) fputs(kUsage, stderr);
    return exitCode;
}

void usage() { fputs(kUsage, stderr); }

// ctime() text for now; it ends in its own newline.
std::string Now() {
    time_t now = time(nullptr);
    char text[64];
    if (!ctime_r(&now, text)) return "\n";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Signals

void signalHandler(int signalNumber) {
    g_isTerminated = true;
    if (signalNumber != SIGSEGV) g_stopSignals.fetch_add(1);
    if (signalNumber == SIGSEGV && g_segvCount.fetch_add(1) >= 4) raise(SIGKILL);
}

// SIGSEGV: a fault of a task's thread names its task first; then the stop rule as for SIGTERM.
void segvHandler(int signalNumber, siginfo_t* info, void*) {
    if (korven::SelfInflicted(info)) korven::RecordCulprit();
    signalHandler(signalNumber);
}

void signalSoftStopHandler(int) {
    g_isTerminated = true;
    g_isSoftStopped = true;
}

void InstallHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

// The number status lines give the queue at place `index` of the table.
int QueueNumber(int index) {
    return QueueNumberAt(index);
}

using Clock = std::chrono::steady_clock;

// One scan of a queue, the timed one and a woken one alike.
void ScanQueue(CScheduler* queue) {
    queue->ApplyControls();   // first: the first scan meets requests made while no daemon ran
    queue->CheckAndAddNewTasks();
}

// A queue that had a file arrive is scanned, unless its last scan was less than kWakeSpacingMs
// ago: then it stays marked until that much time has passed.
void ScanWokenQueues(CScheduler** queues, int count, ScanWake& wake, std::vector<Clock::time_point>& lastScan) {
    for (int i = 0; i < count && !g_isTerminated; ++i) {
        const size_t at = static_cast<size_t>(i);
        if (!wake.Woken(at) || Clock::now() - lastScan[at] < std::chrono::milliseconds(kWakeSpacingMs)) continue;
        wake.Clear(at);
        ScanQueue(queues[i]);
        lastScan[at] = Clock::now();
    }
}

// The pause between scans, cut short when a stop is asked for; the queues' controls are applied
// every second of it, and a woken queue is scanned within it.
void PauseBetweenScans(CScheduler** queues, int count, ScanWake& wake, std::vector<Clock::time_point>& lastScan) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kScanPauseMs);
    Clock::time_point controls = Clock::now() + std::chrono::milliseconds(kControlCheckMs);
    while (!g_isTerminated && Clock::now() < end) {
        wake.Wait(kStopCheckMs);
        ScanWokenQueues(queues, count, wake, lastScan);
        if (Clock::now() >= controls) {
            for (int i = 0; i < count; ++i) queues[i]->ApplyControls();
            controls += std::chrono::milliseconds(kControlCheckMs);
        }
    }
}

// What a stop waits for: the running tasks of every queue, by queue name and file name.
struct WaitedTask {
    std::string queue;
    std::string file;
    int64_t startMs;
};

std::vector<WaitedTask> TasksRunningNow(CScheduler** queues, int count) {
    std::vector<WaitedTask> running;
    for (int i = 0; i < count; ++i) {
        const std::string queue = queues[i]->GetName().empty() ? queues[i]->GetPath() : queues[i]->GetName();
        for (const auto& task : queues[i]->RunningTasks()) running.push_back({queue, task.first, task.second});
    }
    return running;
}

// A line about the stop for the operators, and on the terminal the daemon was started from.
void StopNote(const std::string& text) {
    if (isatty(STDERR_FILENO)) operatorWarning("%s", text.c_str());
    else errorLog("%s", text.c_str());
}

// Says which tasks a stop waits for and how to end them: once as it begins, and again
// (`again`) when a further stop signal comes, which changes nothing.
void TellStopWaits(const std::vector<WaitedTask>& waited, bool again = false) {
    if (waited.empty()) return;
    const int64_t now = korven::NowMs();
    std::string list;
    for (const WaitedTask& task : waited) {
        list += (list.empty() ? "" : ", ") + task.queue + " " + task.file;
        if (task.startMs > 0 && now >= task.startMs) list += " (running " + std::to_string((now - task.startMs) / 1000) + " s)";
    }
    const WaitedTask& first = waited.front();
    StopNote(std::string(again ? "Stopping: still waiting for " : "Stopping: waiting for ") +
             std::to_string(waited.size()) + " running task" + (waited.size() == 1 ? "" : "s") + " to end: " + list +
             (again ? "; a further stop signal does not end them" : "") + "; end one with: korvctl cancel " +
             first.queue + " " + (waited.size() == 1 ? first.file : std::string("<task>")));
}

// One line for each task of `waited` that no longer runs; those are taken out.
void TellEnded(std::vector<WaitedTask>& waited, CScheduler** queues, int count) {
    if (waited.empty()) return;
    const std::vector<WaitedTask> now = TasksRunningNow(queues, count);
    for (size_t i = 0; i < waited.size();) {
        const bool runs = std::any_of(now.begin(), now.end(), [&](const WaitedTask& t) {
            return t.queue == waited[i].queue && t.file == waited[i].file;
        });
        if (runs) {
            ++i;
            continue;
        }
        const WaitedTask ended = waited[i];
        waited.erase(waited.begin() + static_cast<long>(i));
        StopNote("Stopping: task " + ended.file + " of queue " + ended.queue + " has ended; " +
                 std::to_string(waited.size()) + " still running");
    }
}

// A stop waits for the running tasks; cancels and time limits still act meanwhile, so that an
// operator can end a task that keeps the stop waiting. What it waits for is told once, and each
// task that ends as it does.
void WaitForRunningTasks(CScheduler** queues, int count) {
    std::vector<WaitedTask> waited = TasksRunningNow(queues, count);
    TellStopWaits(waited);
    int signals = g_stopSignals;
    auto lastControls = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        for (;;) {
            unsigned budget = kStopWatchMs;
            const bool ended = queues[i]->waitForThreads(budget);
            TellEnded(waited, queues, count);
            if (ended) break;
            if (g_stopSignals != signals) {
                signals = g_stopSignals;
                TellStopWaits(waited, true);
            }
            if (std::chrono::steady_clock::now() - lastControls < std::chrono::milliseconds(kControlCheckMs)) continue;
            lastControls = std::chrono::steady_clock::now();
            for (int k = 0; k < count; ++k) queues[k]->ApplyControls();
        }
    }
}

// Runs until a stop completes. A soft stop that runs out of budget clears both flags and
// returns to scanning.
void MainLoop(CScheduler** queues, int count, unsigned softStopSeconds) {
    ScanWake wake(static_cast<size_t>(count), ScanOnChangeWanted());
    std::vector<Clock::time_point> lastScan(static_cast<size_t>(count));
    for (;;) {
        while (!g_isTerminated) {
            for (int i = 0; i < count; ++i) {
                const size_t at = static_cast<size_t>(i);
                // Watched before the scan: a file that arrives during it wakes the next one.
                wake.Watch(at, queues[i]->GetPath());
                wake.Clear(at);
                ScanQueue(queues[i]);
                lastScan[at] = Clock::now();
            }
            PruneTaskOutputs(Clock::now());
            PauseBetweenScans(queues, count, wake, lastScan);
        }
        if (!g_isSoftStopped) {
            NotifyServiceManager("STOPPING=1");
            WaitForRunningTasks(queues, count);
            return;
        }
        printf("%s Korvend has been soft stopped (timeout is %u000 msec)\n", Now().c_str(), softStopSeconds);
        fflush(stdout);
        unsigned budget = softStopSeconds * 1000;
        bool allStopped = true;
        for (int i = 0; i < count && allStopped; ++i) {
            if (queues[i]->waitForThreads(budget)) {
                printf("%s Queue[%d] is OK (%u); continue\n", Now().c_str(), QueueNumber(i), budget);
            } else {
                printf("%s Soft stop failed (%d/%u); continue\n", Now().c_str(), QueueNumber(i), budget);
                allStopped = false;
            }
            fflush(stdout);
        }
        if (allStopped) return;
        g_isTerminated = false;
        g_isSoftStopped = false;
    }
}

}  // namespace

namespace {

// The reason a start-up ends after reading the configuration, written at once (ahead of the held
// details), and its exit code; 0 when the configuration serves a queue.
int StartupFailure(int readResult, int count, const char* configPath) {
    if (readResult != 0)
        return reportError(1, 2, "An error occured while reading and parsing config file (%s)", configPath);
    if (count == 0 && QueuesUnlocked() > 0)
        return reportError(0, 2, "No queue left to serve: no queue of %s could be locked or served", configPath);
    if (count == 0 && QueuesServedElsewhere() > 0)
        return reportError(0, 2, "No queue left to serve: another korvend serves every queue of %s", configPath);
    if (count == 0) return reportError(1, 2, "Error in config file (%s)", configPath);
    return 0;
}

}  // namespace

int korvendMain(int argc, char** argv) {
    // Under a service manager both streams are pipes: each line must reach the reader when it is
    // written, not when a buffer fills or the daemon stops.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    setvbuf(stderr, nullptr, _IOLBF, 0);
    // A status line written to a pipe whose reader has gone must fail, not end the daemon and
    // with it the running tasks. Scripts started later get the default disposition back.
    InstallHandler(SIGPIPE, SIG_IGN);
    puts("Orlanvo korvend v2.0\n");
    if (!getenv("HOME")) return reportError(1, 1, "MISSING ENVIRONMENT VARIABLE");

    MaxFailedRetry = AttemptLimitFromEnvironment();

    g_segvCount = 0;
    unsigned softStopSeconds = kDefaultSoftStopSeconds;
    int optionPort = 0;
    const char* configPath = "korvend.rc";
    int option;
    while ((option = getopt(argc, argv, "dc:s:p:h")) != -1) {
        switch (option) {
            case 'd': g_isProfile = true; break;
            case 'c': configPath = optarg; break;
            case 's': softStopSeconds = static_cast<unsigned>(strtol(optarg, nullptr, 10)); break;
            case 'p': {
                // 0 (or no number at all) counts as not given; any other value must be a port.
                errno = 0;
                long port = strtol(optarg, nullptr, 10);
                if (errno == ERANGE || (port != 0 && !IsPort(port))) return reportError(1, 1, "Bad argument list");
                optionPort = static_cast<int>(port);
                break;
            }
            case 'h': usage(); return 0;
            default: return reportError(1, 1, "Bad argument list");
        }
    }

    // What start-up says on standard error until the configuration is judged is held back: a
    // configuration that serves nothing is told first by its reason and the usage text, and the
    // details of its lines follow them.
    HoldStderrLines();
    // Without a syslog socket every operator message would be lost.
    if (access(kSyslogSocket, F_OK) != 0) {
        SetOperatorLogToStderr(true);
        stderrLine("korvend: %s does not exist (no syslog daemon); operator messages go to standard error too",
                   kSyslogSocket);
    }
    CScheduler* queues[kMaxQueues];
    int count = 0;
    const int readResult = readConfigFile(queues, &count, configPath);
    const int failure = StartupFailure(readResult, count, configPath);
    ReleaseStderrLines();
    if (failure != 0) return failure;

    g_nJavaPort = optionPort != 0 ? optionPort : g_nJavaPort != 0 ? g_nJavaPort : kDefaultJavaPort;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer sets up a thread's signal state at its first blocking call and loses a
    // signal that arrives meanwhile; that call is made here, before anyone may signal.
    const timespec noTime = {0, 0};
    nanosleep(&noTime, nullptr);
#endif
    // The handlers are in place before the started line: whoever reads that line may stop the
    // daemon at once, and the stop must let running tasks finish rather than kill the process.
    InstallHandler(SIGQUIT, signalHandler);
    InstallHandler(SIGTERM, signalHandler);
    InstallHandler(SIGINT, signalHandler);   // Ctrl-C in the foreground stops like SIGTERM
    // A closed terminal or a log-rotation script must not kill the daemon under its running
    // tasks (their files would run again at the next start while the first copies still run).
    InstallHandler(SIGHUP, signalHandler);
    {
        struct sigaction action = {};
        action.sa_sigaction = segvHandler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, nullptr);
    }
    korven::InstallFaultHandlers();
    korven::GuardExitFromTasks();
    InstallHandler(SIGUSR1, signalSoftStopHandler);
    printf("%s Korvend started%s\n", Now().c_str(), g_isProfile ? " DEBUG mode" : "");
    fflush(stdout);
    NotifyServiceManager("READY=1");
    WarnAboutSetup();
    for (int i = 0; i < count; ++i) queues[i]->SetJavaServer(g_strJavaServer, g_nJavaPort);
    SetJavaReplyTimeout(g_nJavaReplyTimeout);   // 0: the default

    MainLoop(queues, count, softStopSeconds);

    for (int i = 0; i < count; ++i) delete queues[i];
    // A worker that has filed its last task may still be on its way out; the process must not
    // tear down its libraries and statics under it.
    WaitForMyThreadsToEnd(kThreadEndWaitMs);
    korven::RemoveIdleCgroups();
    korven::RemoveEmptiedCgroups();   // those still in use go at a later start, once empty
    printf("%s Korvend stopped\n", Now().c_str());
    fflush(stdout);
    return 0;
}
