// korvend.cpp - the daemon's start-up, configuration file, signals, main loop and stop.
//
// Start-up builds every queue from the configuration file, then the main loop scans each queue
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
int g_nQueuesServedElsewhere = 0;   // queues the last readConfigFile left to another daemon
int g_nQueuesUnlocked = 0;          // queues it left unserved because their lock failed
bool g_bScanOnChange = false;       // SCAN_ON_CHANGE="1": a file arriving in a queue root wakes its scan
// The number of each queue of the last readConfigFile, by its place in the queue table: its place
// among the queue lines, which a line left out (a directory named twice, served elsewhere) keeps.
std::vector<int> g_queueNumbers;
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
// The outcome journals

// One journal per queue in `directory`, which is created (last component only) when missing.
// Without it the daemon runs without journals, and says why once. `names` are the queues' names, and
// `allNames` those of every queue line (a name on several lines names no journal).
void OpenJournals(CScheduler** queues, const std::vector<std::string>& names, const std::vector<std::string>& allNames,
                  int count, const std::string& directory, int maxKb) {
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        operatorWarning("Journal directory %s cannot be created: %s; no outcome journal is kept",
                        directory.c_str(), strerror(errno));
        return;
    }
    // Lines of a journal in a directory that others may write could be forged or replaced.
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) {
        operatorWarning("Journal directory %s cannot be used: %s; no outcome journal is kept", directory.c_str(),
                        strerror(errno));
        return;
    }
    const std::string distrust = JournalDistrust(st, true, geteuid());
    if (!distrust.empty()) {
        operatorWarning("Journal directory %s %s; no outcome journal is kept", directory.c_str(), distrust.c_str());
        return;
    }
    off_t maxBytes = maxKb > 0 ? static_cast<off_t>(maxKb) * 1024 : kDefaultJournalMaxBytes;
    for (int i = 0; i < count; ++i) {
        const std::string& name = names[static_cast<size_t>(i)];
        const bool shared = std::count(allNames.begin(), allNames.end(), name) > 1;
        const std::string path = directory + "/" + JournalFileName(name, queues[i]->GetPath(), shared);
        AdoptOlderJournal(directory + "/" + JournalFileNameOfDirectory(queues[i]->GetPath()), path);
        auto journal = std::make_unique<Journal>(path, maxBytes, queues[i]->GetPath());
        if (!journal->IsOpen()) {
            const int error = errno;
            if (!journal->Distrust().empty())
                operatorWarning("Journal %s %s; queue %s keeps no outcome journal", journal->Path().c_str(),
                                journal->Distrust().c_str(), queues[i]->GetPath());
            else
                operatorWarning("Journal %s cannot be opened: %s; queue %s keeps no outcome journal",
                                journal->Path().c_str(), strerror(error), queues[i]->GetPath());
            continue;
        }
        queues[i]->SetJournal(std::move(journal));
    }
}

// The hook's limits from korvend.rc; what is not given keeps its default. Runners are threads, so
// their number is capped.
FailureHookLimits FailureHookLimitsOf(const ConfigValues& config) {
    constexpr int kMaxHookRunners = 64;
    FailureHookLimits limits;
    if (config.onFailureTimeLimitSec > 0)
        limits.timeLimitMs = config.onFailureTimeLimitSec > INT_MAX / 1000 ? INT_MAX : config.onFailureTimeLimitSec * 1000;
    if (config.onFailureMaxRunning > 0) limits.maxRunning = std::min(config.onFailureMaxRunning, kMaxHookRunners);
    if (config.onFailureMaxWaiting > 0) limits.maxWaiting = static_cast<size_t>(config.onFailureMaxWaiting);
    return limits;
}

// Java tasks go only to a server run by root, korvend's own user or the user JAVA_SERVER_USER
// names; a refused server is told to the operators.
void RequireTrustedJavaServer(const std::string& user) {
    uid_t extra = kNoJavaServerUser;
    if (!user.empty()) {
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
            extra = found->pw_uid;
        else
            stderrLine("JAVA_SERVER_USER %s is not a user; the setting counts as not given", user.c_str());
    }
    RequireJavaServerOwner(extra, [](const char* line) { errorLog("%s", line); });
}

// OPERATOR_GROUP: its members may hold, release and cancel through the daemon's own directories.
void SetOperatorGroup(const std::string& name) {
    g_nOperatorGroup = static_cast<gid_t>(-1);
    if (name.empty()) return;
    struct group entry;
    struct group* found = nullptr;
    char buffer[16384];
    if (getgrnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        g_nOperatorGroup = found->gr_gid;
    else
        fprintf(stderr, "OPERATOR_GROUP %s is not a group; the setting counts as not given\n", name.c_str());
}

// Settings with which every shell task fails: the daemon still starts (a later fix of the
// environment needs a restart anyway), but says so at once instead of task after task.
void WarnAboutSetup() {
    const char* home = getenv("KORVEND_HOME");
    if (!home || !*home) {
        operatorWarning("KORVEND_HOME is not set: shell tasks cannot run and are retried every 30 minutes");
        return;
    }
    std::string script = std::string(home) + "/runshellcmd.sh";
    if (access(script.c_str(), X_OK) != 0)
        operatorWarning("%s %s: shell tasks will fail", script.c_str(),
                        errno == ENOENT ? "does not exist" : "is not executable");
}

// ---------------------------------------------------------------------------------------------
// One daemon per queue directory

struct ClaimedDirectory {
    dev_t dev;
    ino_t ino;
    std::string path;
};

enum class Claim { Ours, Unknown, SameAsEarlier, ServedElsewhere, LockFailed };

// Takes the queue directory for this process: an exclusive flock on the queue's lock file, which
// dies with the process. A directory already claimed by an earlier QUEUE line (the same device
// and inode, however spelt) is one queue. A directory that cannot be opened is built all the same
// (an inert queue). A lock that cannot be taken for any reason but another holder leaves the
// queue unserved (`other` says why). The lock's descriptor is closed on exec, so no script keeps it.
Claim ClaimDirectory(const std::string& directory, std::vector<ClaimedDirectory>& claimed, int& lockFd,
                     int& directoryLockFd, std::string& other) {
    lockFd = -1;
    directoryLockFd = -1;
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) return Claim::Unknown;
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Claim::Unknown;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return Claim::Unknown;
    }
    for (const ClaimedDirectory& earlier : claimed) {
        if (earlier.dev == st.st_dev && earlier.ino == st.st_ino) {
            close(fd);
            other = earlier.path;
            return Claim::SameAsEarlier;
        }
    }
    // The daemon's own directory holds the lock; one that is not the daemon's leaves the queue
    // unserved. Files an earlier release kept in the queue directory are taken over first.
    struct stat state;
    std::string why;
    int stateFd = OpenStateDirectory(fd, directory, geteuid(), state, why);
    if (stateFd < 0 && !why.empty()) {
        close(fd);
        other = why;
        return Claim::LockFailed;
    }
    QueueLockResult lock = TakeQueueLock(fd, stateFd, directory);
    if (lock.outcome == QueueLock::Taken && stateFd >= 0) AdoptEarlierState(fd, stateFd, directory, geteuid());
    if (stateFd >= 0) close(stateFd);
    close(fd);
    if (lock.outcome == QueueLock::HeldByOther) {
        other = lock.holder;
        return Claim::ServedElsewhere;
    }
    if (lock.outcome == QueueLock::Failed) {
        other = lock.reason;
        return Claim::LockFailed;
    }
    claimed.push_back({st.st_dev, st.st_ino, directory});
    lockFd = lock.fd;
    directoryLockFd = lock.directoryFd;
    return Claim::Ours;
}

// Says on standard error why a line read builds no queue; false for a queue line that may.
bool ReportRefusedLine(const ConfigEntry& entry) {
    switch (entry.kind) {
        case ConfigEntry::Kind::DirectoryTooLong:
            stderrLine("Queue directory longer than %d characters ignored: %.40s...", kMaxQueueDirectoryLength,
                    entry.line.c_str());
            return true;
        case ConfigEntry::Kind::BadJavaPort:
            stderrLine("JAVA_SERVER_PORT %d is not a port (1-65535); the setting counts as not given",
                    entry.value);
            return true;
        case ConfigEntry::Kind::Queue:
            if (!entry.queue.pathTooLong) return false;
            stderrLine("Queue directory too long, ignored: %.40s...", entry.queue.directory.c_str());
            return true;
    }
    return true;
}

// Its tasks still run safely (the daemon holds .scheduled open and never trusts its path then),
// but the operator is told of the layout, whose members may disturb each other's queue.
void WarnOfSwappableSubdirectories(const std::string& directory) {
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !SubdirectoriesSwappable(st)) return;
    errorLog("Queue directory %s may be written by its group or other users without the sticky bit (mode %04o): "
             "they can swap the queue's subdirectories; mode 3770 is the model",
             directory.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

// Builds the queue of a queue line, creating its directories and taking its lock; null when an
// earlier line or another korvend serves the directory already (said on standard error).
CScheduler* BuildQueue(const ConfiguredQueue& queue, std::vector<ClaimedDirectory>& claimed) {
    int lockFd = -1, directoryLockFd = -1;
    std::string other;
    Claim claim = ClaimDirectory(queue.directory, claimed, lockFd, directoryLockFd, other);
    if (claim == Claim::SameAsEarlier) {
        stderrLine("Queue directory %s is the directory %s of an earlier QUEUE line; one queue serves both",
                queue.directory.c_str(), other.c_str());
        return nullptr;
    }
    if (claim == Claim::ServedElsewhere) {
        stderrLine("Queue directory %s is served by another korvend (%s); not served here",
                queue.directory.c_str(), other.c_str());
        errorLog("Queue directory %s is served by another korvend (%s); not served here", queue.directory.c_str(),
                 other.c_str());
        ++g_nQueuesServedElsewhere;
        return nullptr;
    }
    if (claim == Claim::LockFailed) {
        stderrLine("Queue directory %s cannot be locked against a second korvend (%s); not served",
                queue.directory.c_str(), other.c_str());
        errorLog("Queue directory %s cannot be locked against a second korvend (%s); not served",
                 queue.directory.c_str(), other.c_str());
        ++g_nQueuesUnlocked;
        return nullptr;
    }
    CScheduler* built = new CScheduler(queue.directory.c_str(), queue.slots, queue.maxLowPriority, kOrdinaryPriority);
    if (lockFd >= 0) built->HoldDirectoryLock(lockFd, directoryLockFd);
    WarnOfSwappableSubdirectories(queue.directory);
    return built;
}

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
    return static_cast<size_t>(index) < g_queueNumbers.size() ? g_queueNumbers[static_cast<size_t>(index)] : index;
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
    ScanWake wake(static_cast<size_t>(count), g_bScanOnChange);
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

int readConfigFile(CScheduler** queues, int* count, const char* path) {
    const char* home = getenv("HOME");
    ConfigValues config;
    ConfigRead read = ReadConfig(path, home ? home : "", config);
    if (read == ConfigRead::CannotOpen) return 1;
    if (read != ConfigRead::Ok) return 2;
    // What korvend reads otherwise than meant is told, and changes nothing of what follows.
    for (const ConfigProblem& problem : config.problems) operatorWarning("%s", ProblemLine(path, problem).c_str());

    // Before the queues: loading a queue ends the task groups an earlier run left behind.
    g_nKillGraceSec = config.killGraceSec >= 0 ? config.killGraceSec : korven::kDefaultKillGraceSec;
    g_bEndTaskChildren = config.endTaskChildren;
    korven::UseTaskCgroups(config.taskCgroups);
    g_bScanOnChange = config.scanOnChange;
    SetOperatorGroup(config.operatorGroup);   // before the queues make their own directories
    PrepareOutputDirectory();
    int built = 0;
    std::vector<ClaimedDirectory> claimed;
    std::vector<std::string> names, allNames;
    for (const ConfiguredQueue& configured : QueuesOf(config)) allNames.push_back(configured.name);
    g_nQueuesServedElsewhere = 0;
    g_nQueuesUnlocked = 0;
    g_queueNumbers.clear();
    // One hook, with its runner threads, for every queue of this configuration.
    std::shared_ptr<FailureHook> hook;
    if (!config.onFailure.empty()) hook = std::make_shared<FailureHook>(config.onFailure, FailureHookLimitsOf(config));
    for (const ConfigEntry& entry : config.entries) {
        if (ReportRefusedLine(entry)) continue;
        CScheduler* queue = BuildQueue(entry.queue, claimed);
        if (!queue) continue;
        queue->SetTimeLimit(TimeLimitOf(config, entry.queue.name));
        queue->SetMaxAttempts(MaxAttemptsOf(config, entry.queue.name, MaxFailedRetry));
        queue->SetTimeLimitRetry(config.timeLimitRetry);
        queue->SetFailureHook(hook, entry.queue.name);
        queues[built++] = queue;
        names.push_back(entry.queue.name);
        g_queueNumbers.push_back(entry.queue.number);
    }

    if (config.javaPortGiven) g_nJavaPort = config.javaPort;
    if (config.maxTaskFileSize > 0) g_nMaxTaskFileSize = config.maxTaskFileSize;
    g_nJavaReplyTimeout = config.javaReplyTimeout;
    RETRY_PARAM& retry = g_SoManager.GetRetryParam();
    retry = RetryParamFrom(config, retry);
    RequireTrustedJavaServer(config.javaServerUser);
    if (!config.journalDir.empty() && built > 0) OpenJournals(queues, names, allNames, built, config.journalDir, config.journalMaxKb);
    *count = built;
    return 0;
}

namespace {

// The reason a start-up ends after reading the configuration, written at once (ahead of the held
// details), and its exit code; 0 when the configuration serves a queue.
int StartupFailure(int readResult, int count, const char* configPath) {
    if (readResult != 0)
        return reportError(1, 2, "An error occured while reading and parsing config file (%s)", configPath);
    if (count == 0 && g_nQueuesUnlocked > 0)
        return reportError(0, 2, "No queue left to serve: no queue of %s could be locked or served", configPath);
    if (count == 0 && g_nQueuesServedElsewhere > 0)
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
